// Counting the newlines of a range, for the line numbers of errors in
// content that is read chunk by chunk. Where SSE2 is there (every x86-64):
// 16 bytes a compare, the matches summed per byte lane and folded into the
// total every 255 blocks, before a lane can overflow; no popcount, which
// x86-64's baseline has only as a slow library call. A byte at a time
// elsewhere, and for the tail.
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
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i lanes = zero;   // per byte: matches so far in this round, negated
        const size_t blocks = static_cast<size_t>(end - p) / 16;
        for (size_t i = 0, n = blocks < 255 ? blocks : 255; i < n; ++i, p += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, newline));   // a match is -1
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; p < end; ++p)
        count += *p == '\n';
    return count;
}

}  // namespace dralvo

#endif
