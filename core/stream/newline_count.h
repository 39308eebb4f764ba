// Counting the newlines of a range, for the line numbers of errors in
// content that is read chunk by chunk: 16 bytes a compare where SSE2 is
// there (every x86-64), a byte at a time elsewhere.
#ifndef DRALVO_NEWLINE_COUNT_H
#define DRALVO_NEWLINE_COUNT_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dralvo {

inline uint64_t count_newlines(const char *begin, const char *end)
{
    uint64_t count = 0;
    const char *p = begin;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        count += __builtin_popcount(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newline)));
    }
#endif
    for (; p < end; ++p)
        count += *p == '\n';
    return count;
}

}  // namespace dralvo

#endif
