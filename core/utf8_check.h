// UTF-8 validation for text mode: the offset of the first byte that does
// not begin a well-formed sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), checked the same way on every
// interpreter (2.7's own decoder lets surrogates through).
//
// ASCII, nearly all of an index, is passed eight bytes at a time.
#ifndef DRALVO_UTF8_CHECK_H
#define DRALVO_UTF8_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dralvo {

// The offset in [data, data + size) of the first byte of the first
// ill-formed sequence, or -1 when all of it is UTF-8.
inline int64_t first_invalid_utf8(const char *data, size_t size)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *const end = p + size;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The length of the sequence `c` starts, and the range its second
        // byte must fall in (which rules out overlongs, surrogates and
        // values past U+10FFFF).
        size_t length;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return p - reinterpret_cast<const unsigned char *>(data);
        }
        if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high)
            return p - reinterpret_cast<const unsigned char *>(data);
        for (size_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return p - reinterpret_cast<const unsigned char *>(data);
        p += length;
    }
    return -1;
}

}  // namespace dralvo

#endif
