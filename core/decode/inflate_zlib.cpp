// zlib's inflate, one gzip member at a time, header and trailer included.
#include <algorithm>
#include <new>

#include <zlib.h>

#include "decode/member_inflate.h"

namespace dralvo {
namespace decompress_detail {

namespace {

// zlib counts in 32-bit lengths: longer input goes to it in windows.
const size_t input_window = size_t(1) << 30;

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
        member_ = member;
        available_ = available;
        given_ = 0;
        z_.next_in = const_cast<Bytef *>(member);
        z_.avail_in = 0;
        return initialised_;
    }

    InflateStep step(char *out, size_t room) override
    {
        if (z_.avail_in == 0 && given_ < available_) {
            z_.next_in = const_cast<Bytef *>(member_ + given_);
            z_.avail_in = static_cast<uInt>(std::min(available_ - given_, input_window));
            given_ += z_.avail_in;
        }
        z_.next_out = reinterpret_cast<Bytef *>(out);
        z_.avail_out = static_cast<uInt>(std::min(room, input_window));
        const uInt offered = z_.avail_out;
        const int status = inflate(&z_, Z_NO_FLUSH);
        const size_t written = offered - z_.avail_out;
        switch (status) {
        case Z_STREAM_END:
            return {InflateStatus::member_end, written};
        case Z_OK:
        case Z_BUF_ERROR:
            // Room left and no input left: the member goes on past the end.
            if (z_.avail_in == 0 && given_ == available_ && z_.avail_out > 0)
                return {InflateStatus::truncated, written};
            return {InflateStatus::more, written};
        case Z_MEM_ERROR:
            return {InflateStatus::out_of_memory, written};
        default:
            return {InflateStatus::failed, written};
        }
    }

    size_t consumed() const override { return given_ - z_.avail_in; }
    const char *message() const override { return z_.msg ? z_.msg : "invalid data"; }

private:
    z_stream z_;
    bool initialised_ = false;
    const unsigned char *member_ = nullptr;
    size_t available_ = 0, given_ = 0;
};

}  // namespace

std::unique_ptr<MemberInflate> new_zlib_inflate()
{
    return std::unique_ptr<MemberInflate>(new (std::nothrow) ZlibInflate);
}

}  // namespace decompress_detail
}  // namespace dralvo
