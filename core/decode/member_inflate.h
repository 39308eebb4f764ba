// One gzip member's deflate data decoded into rooms the caller gives, by
// one of two libraries: zlib, which reads the member's header and trailer
// itself and names every fault; or the fast one (ISA-L's isal_inflate, where
// the build has it), which starts after a header read as sound
// (gzip_header.h), checks the CRC-32 and length in the trailer, and only
// says that the member failed: its caller decodes such a member again with
// zlib, for zlib's message and bytes.
#ifndef DRALVO_MEMBER_INFLATE_H
#define DRALVO_MEMBER_INFLATE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dralvo {
namespace decompress_detail {

enum class InflateStatus {
    more,            // the room is full, or the library wants another call
    member_end,      // the trailer is checked: member_size() is known
    truncated,       // the input ends inside the member
    failed,          // bad data: message() says what (zlib), or nothing (fast)
    out_of_memory,
};

struct InflateStep {
    InflateStatus status;
    size_t written;   // bytes written at `out`, valid content whatever the status
};

// A member's input and the rooms for its output, handed to a library that
// counts in 32 bits (both do): in windows of at most 1 GiB.
class InputWindows {
public:
    static constexpr size_t window = size_t(1) << 30;

    // The input [member + from, member + available).
    void start(const unsigned char *member, size_t available, size_t from)
    {
        member_ = member;
        available_ = available;
        given_ = from;
    }
    // Once the library has taken all it was given (`*length` 0): the next window.
    template <class Byte, class Length>
    void refill(Byte **next, Length *length)
    {
        if (*length != 0 || given_ == available_)
            return;
        *next = const_cast<Byte *>(member_ + given_);
        *length = static_cast<Length>(std::min(available_ - given_, window));
        given_ += *length;
    }
    // With `left` of the last window not taken:
    bool all_taken(size_t left) const { return left == 0 && given_ == available_; }
    size_t consumed(size_t left) const { return given_ - left; }
    static uint32_t room(size_t room) { return static_cast<uint32_t>(std::min(room, window)); }

private:
    const unsigned char *member_ = nullptr;
    size_t available_ = 0, given_ = 0;
};

class MemberInflate {
public:
    virtual ~MemberInflate() = default;
    MemberInflate() = default;
    MemberInflate(const MemberInflate &) = delete;
    MemberInflate &operator=(const MemberInflate &) = delete;

    // Starts on the member at [member, member + available), whose header is
    // `header_size` bytes (zlib reads the header again). False: no memory.
    virtual bool start(const unsigned char *member, size_t available, size_t header_size) = 0;
    // Decodes at most `room` bytes into `out`.
    virtual InflateStep step(char *out, size_t room) = 0;
    // The member's input so far: all of it, header and trailer included,
    // once step() gave member_end.
    virtual size_t consumed() const = 0;
    // The fault zlib names ("invalid block type"), else "".
    virtual const char *message() const { return ""; }
};

// zlib's inflate for one member at a time; null when out of memory.
std::unique_ptr<MemberInflate> new_zlib_inflate();
// Whether this build has ISA-L's inflate; then new_fast_inflate() gives
// one, or null when out of memory.
bool fast_inflate_built();
std::unique_ptr<MemberInflate> new_fast_inflate();

}  // namespace decompress_detail
}  // namespace dralvo

#endif
