// A gzip member's header (RFC 1952), read before its deflate data: how long
// it is, whether it passes the checks gzip makes (reserved flags clear, the
// header's own CRC), the bytes it carries outside the compressed stream
// (FEXTRA, FNAME, FCOMMENT) and bgzip's block size, which says where the
// next member starts without decoding this one.
#ifndef DRALVO_GZIP_HEADER_H
#define DRALVO_GZIP_HEADER_H

#include <cstddef>
#include <cstdint>

namespace dralvo {
namespace decompress_detail {

enum class GzipHeaderStatus {
    sound,      // inflate may start at `size`
    unsound,    // a reserved flag, another method, a CRC that does not match: zlib names it
    truncated,  // the input ends inside the header: zlib says so
};

// Bytes of the header that are no part of the compressed stream.
struct GzipHeaderField {
    size_t offset = 0, size = 0;   // from the member's first byte
    const char *name = "";         // as the refusal names it
};

struct GzipHeader {
    GzipHeaderStatus status = GzipHeaderStatus::truncated;
    size_t size = 0;   // when sound: the header's length, deflate data after it
    // FEXTRA, FNAME, FCOMMENT, as far as the input holds them.
    GzipHeaderField fields[3];
    unsigned field_count = 0;
    // bgzip's "BC" subfield: the whole member's size (BSIZE + 1), or 0.
    size_t bgzip_member_size = 0;
};

// Reads the header of the member at [member, member + available), which
// starts with gzip's magic.
GzipHeader read_gzip_header(const unsigned char *member, size_t available);

}  // namespace decompress_detail
}  // namespace dralvo

#endif
