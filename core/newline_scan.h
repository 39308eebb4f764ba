// Newline scanners for the reader: each finds the newlines of a buffer in
// order, one search after another, never reading a byte at or past the end
// it is given.
//
// Lines of an index are short (40 to 50 bytes on average), so a memchr call
// per line spends much of its time starting up. The wide scanner tests 64
// bytes at a time with vector compares and keep the block's newline mask:
// the next search, which starts right after the newline just found, is then
// mostly a bit scan. Only whole blocks are loaded; the bytes after the last
// whole block go to memchr, so an exact-size buffer is never over-read.
//
// The wide scanner needs AVX2, chosen at run time where the CPU has it
// (`cpu_has_avx2`); elsewhere the memchr scanner reads. An SSE2 scanner, 16
// bytes a compare, measured no faster than glibc's memchr (itself SSE2 or
// AVX2) and is not kept.
#ifndef DRALVO_NEWLINE_SCAN_H
#define DRALVO_NEWLINE_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DRALVO_WIDE_SCAN 1
#include <immintrin.h>
#else
#define DRALVO_WIDE_SCAN 0
#endif

namespace dralvo {

// One memchr per search: the reference the wide scanners must agree with.
struct MemchrNewlines {
    explicit MemchrNewlines(const char *) {}

    const char *find(const char *from, const char *end)
    {
        return static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    }
};

#if DRALVO_WIDE_SCAN

// Bit i of the result: p[i] is a newline, for i < 64.
struct Avx2Block {
    __attribute__((target("avx2"))) static uint64_t newlines(const char *p)
    {
        const __m256i nl = _mm256_set1_epi8('\n');
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        const uint32_t lo_mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, nl)));
        const uint32_t hi_mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, nl)));
        return static_cast<uint64_t>(hi_mask) << 32 | lo_mask;
    }
};

inline bool cpu_has_avx2()
{
    return __builtin_cpu_supports("avx2");
}

// A scanner over `Block`s of 64 bytes, made at the first byte to search.
// Searches must start at or after the byte that follows the newline found
// last, with the same end each time (as the reader's do within one stanza).
template <class Block>
class WideNewlines {
public:
    explicit WideNewlines(const char *start) : loaded_end_(start) {}

    const char *find(const char *from, const char *end)
    {
        if (from < loaded_end_) {
            // `pending` holds the newlines of [loaded_end_ - 64, loaded_end_).
            const ptrdiff_t skip = from - (loaded_end_ - width);
            pending_ &= ~uint64_t(0) << skip;
            if (pending_)
                return loaded_end_ - width + __builtin_ctzll(pending_);
            from = loaded_end_;
        }
        while (end - from >= width) {
            const uint64_t mask = Block::newlines(from);
            if (mask) {
                loaded_end_ = from + width;
                pending_ = mask;
                return from + __builtin_ctzll(mask);
            }
            from += width;
        }
        // Fewer than 64 bytes remain: bytewise, so nothing past `end` is read.
        return static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    }

private:
    static constexpr ptrdiff_t width = 64;
    const char *loaded_end_;   // end of the block in pending_; nothing loaded yet: the start
    uint64_t pending_ = 0;
};

#endif  // DRALVO_WIDE_SCAN

}  // namespace dralvo

#endif
