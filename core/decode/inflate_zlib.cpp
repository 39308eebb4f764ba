// zlib's inflate, one gzip member at a time, header and trailer included.
#include <algorithm>
#include <new>

#include <zlib.h>

#include "decode/member_inflate.h"

namespace dralvo {
namespace decompress_detail {

namespace {

class ZlibInflate final : public MemberInflate {
public:
    ZlibInflate() { std::fill(reinterpret_cast<char *>(&z_), reinterpret_cast<char *>(&z_ + 1), 0); }
    ~ZlibInflate() override
    {
        if (initialised_)
            inflateEnd(&z_);
    }

    bool start(const unsigned char *member, size_t available, size_t) override
    {
        // 16 + MAX_WBITS: the gzip wrapper, its header flags, CRC-32 and
        // length checked.
        if (!initialised_)
            initialised_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
        else
            inflateReset(&z_);
        input_.start(member, available, 0);
        z_.avail_in = 0;
        return initialised_;
    }

    InflateStep step(char *out, size_t room) override
    {
        input_.refill(&z_.next_in, &z_.avail_in);
        z_.next_out = reinterpret_cast<Bytef *>(out);
        z_.avail_out = InputWindows::room(room);
        const uInt offered = z_.avail_out;
        const int status = inflate(&z_, Z_NO_FLUSH);
        const size_t written = offered - z_.avail_out;
        switch (status) {
        case Z_STREAM_END:
            return {InflateStatus::member_end, written};
        case Z_OK:
        case Z_BUF_ERROR:
            // Room left and no input left: the member goes on past the end.
            if (input_.all_taken(z_.avail_in) && z_.avail_out > 0)
                return {InflateStatus::truncated, written};
            return {InflateStatus::more, written};
        case Z_MEM_ERROR:
            return {InflateStatus::out_of_memory, written};
        default:
            return {InflateStatus::failed, written};
        }
    }

    size_t consumed() const override { return input_.consumed(z_.avail_in); }
    const char *message() const override { return z_.msg ? z_.msg : "invalid data"; }

private:
    z_stream z_;
    bool initialised_ = false;
    InputWindows input_;
};

}  // namespace

std::unique_ptr<MemberInflate> new_zlib_inflate()
{
    return std::unique_ptr<MemberInflate>(new (std::nothrow) ZlibInflate);
}

}  // namespace decompress_detail
}  // namespace dralvo
