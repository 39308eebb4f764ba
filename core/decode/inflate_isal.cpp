// ISA-L's inflate (isal_inflate), twice zlib's speed, for a member whose
// header was read as sound: the deflate data, then the trailer's CRC-32 and
// length checked by the library. Built where CMake or setup.py found ISA-L
// (DRALVO_HAVE_ISAL); elsewhere this file gives none, and gzip is zlib's.
#include <new>

#include "decode/decompress.h"
#include "decode/member_inflate.h"

#if DRALVO_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include <cstdlib>
#endif

namespace dralvo {

namespace decompress_detail {

#if DRALVO_HAVE_ISAL

namespace {

struct FreeState {
    void operator()(inflate_state *s) const { std::free(s); }
};

class IsalInflate final : public MemberInflate {
public:
    explicit IsalInflate(inflate_state *state) : state_(state) { isal_inflate_init(state); }

    bool start(const unsigned char *member, size_t available, size_t header_size) override
    {
        isal_inflate_reset(state_.get());
        // The deflate data and the trailer after it, checked.
        state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
        input_.start(member, available, header_size);
        state_->avail_in = 0;
        return true;
    }

    InflateStep step(char *out, size_t room) override
    {
        inflate_state &s = *state_;
        input_.refill(&s.next_in, &s.avail_in);
        s.next_out = reinterpret_cast<uint8_t *>(out);
        s.avail_out = InputWindows::room(room);
        const uint32_t offered = s.avail_out;
        const int status = isal_inflate(&s);
        const size_t written = offered - s.avail_out;
        if (status < 0)
            return {InflateStatus::failed, written};
        if (s.block_state == ISAL_BLOCK_FINISH)
            return {InflateStatus::member_end, written};
        if (input_.all_taken(s.avail_in) && s.avail_out > 0)
            return {InflateStatus::truncated, written};
        return {InflateStatus::more, written};
    }

    size_t consumed() const override { return input_.consumed(state_->avail_in); }

private:
    std::unique_ptr<inflate_state, FreeState> state_;
    InputWindows input_;
};

}  // namespace

bool fast_inflate_built() { return true; }

std::unique_ptr<MemberInflate> new_fast_inflate()
{
    // The state holds the window and the tables (85 KiB): on the heap.
    inflate_state *state = static_cast<inflate_state *>(std::malloc(sizeof(inflate_state)));
    if (!state)
        return nullptr;
    MemberInflate *inflate = new (std::nothrow) IsalInflate(state);
    if (!inflate)
        std::free(state);
    return std::unique_ptr<MemberInflate>(inflate);
}

#else

bool fast_inflate_built() { return false; }

std::unique_ptr<MemberInflate> new_fast_inflate() { return nullptr; }

#endif

}  // namespace decompress_detail

#if DRALVO_HAVE_ISAL
const char *gzip_inflate_name() { return "isa-l"; }
#else
const char *gzip_inflate_name() { return "zlib"; }
#endif

}  // namespace dralvo
