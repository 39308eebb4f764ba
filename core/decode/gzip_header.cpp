#include "decode/gzip_header.h"

#include <cstring>
#include <initializer_list>

#include <zlib.h>

namespace dralvo {
namespace decompress_detail {

namespace {

enum : unsigned { fhcrc = 2, fextra = 4, fname = 8, fcomment = 16, reserved = 0xe0 };
const size_t fixed_part = 10;   // magic, method, flags, time, extra flags, OS
const unsigned char deflate_method = 8;

unsigned little16(const unsigned char *p) { return p[0] | unsigned(p[1]) << 8; }

// bgzip's block size, from the extra field's subfields: SI1 'B', SI2 'C',
// two bytes of BSIZE, the member's size less one.
size_t bgzip_size(const unsigned char *extra, size_t size)
{
    while (size >= 4) {
        const size_t length = little16(extra + 2);
        if (size - 4 < length)
            return 0;
        if (extra[0] == 'B' && extra[1] == 'C' && length == 2)
            return size_t(little16(extra + 4)) + 1;
        extra += 4 + length;
        size -= 4 + length;
    }
    return 0;
}

}  // namespace

GzipHeader read_gzip_header(const unsigned char *member, size_t available)
{
    GzipHeader h;
    if (available < fixed_part)
        return h;
    const unsigned flags = member[3];
    size_t pos = fixed_part;
    bool complete = true;
    if (flags & fextra) {
        if (available - pos < 2)
            return h;
        const size_t length = little16(member + pos);
        pos += 2;
        const size_t held = available - pos < length ? available - pos : length;
        h.fields[h.field_count++] = {pos, held, "a header's extra field"};
        if (held < length)
            return h;
        h.bgzip_member_size = bgzip_size(member + pos, length);
        pos += length;
    }
    for (unsigned field : {unsigned(fname), unsigned(fcomment)}) {
        if (!(flags & field))
            continue;
        const void *nul = std::memchr(member + pos, 0, available - pos);
        const size_t end = nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - member)
                               : available;
        h.fields[h.field_count++] = {pos, end - pos,
                                     field == fname ? "a header's file name" : "a header's comment"};
        if (!nul) {
            complete = false;
            break;
        }
        pos = end + 1;
    }
    if (!complete)
        return h;
    if (flags & fhcrc) {
        if (available - pos < 2)
            return h;
        const unsigned stored = little16(member + pos);
        const unsigned crc = crc32_z(0, member, pos) & 0xffff;
        pos += 2;
        if (crc != stored)
            h.status = GzipHeaderStatus::unsound;
    }
    if (h.status != GzipHeaderStatus::unsound)
        h.status = member[2] == deflate_method && !(flags & reserved) ? GzipHeaderStatus::sound
                                                                      : GzipHeaderStatus::unsound;
    h.size = pos;
    return h;
}

}  // namespace decompress_detail
}  // namespace dralvo
