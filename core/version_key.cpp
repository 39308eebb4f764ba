#include "version_key.h"

#include <cstdint>

namespace dralvo {

namespace {

// The key of a part (an upstream version or a revision) follows dpkg's
// comparison loop: each round is a run of non-digits, then a run of digits,
// and a string that has ended goes on as empty runs and zeros. A round is
// written as its non-digits' weights, the run's end, and the number, so that
// rounds compare as dpkg compares them:
//   '~'             1   (before the end of a run)
//   end of the part 2   (stands for empty rounds for ever)
//   end of a run    3
//   a letter        itself (0x41 to 0x7a)
//   anything else   0x7f, then itself (after every letter)
// The first round is always written, also when it is empty (a part of
// zeros, or none): after it a round never starts with a digit, so the end
// of the part meets a non-digit's weight or its own kind, never a number.
enum : char { tilde = 1, part_end = 2, run_end = 3, other = 0x7f };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A number as its count of digits (leading zeros dropped) and the digits:
// a longer number is the greater one. A count of 255 or more is 0xff and
// four bytes, high first.
char *write_number(const char *begin, const char *end, char *out)
{
    while (begin < end && *begin == '0')
        ++begin;
    const size_t digits = static_cast<size_t>(end - begin);
    if (digits < 0xff) {
        *out++ = static_cast<char>(digits);
    } else {
        *out++ = static_cast<char>(0xff);
        for (int shift = 24; shift >= 0; shift -= 8)
            *out++ = static_cast<char>((static_cast<uint64_t>(digits) >> shift) & 0xff);
    }
    for (const char *d = begin; d < end; ++d)
        *out++ = *d;
    return out;
}

// At most two bytes a byte, and six a round (its end and a count): within
// version_key_bound.
char *write_part(const char *p, const char *end, char *out)
{
    bool first = true;
    while (first || p < end) {
        first = false;
        for (; p < end && !is_digit(*p); ++p) {
            if (*p == '~') {
                *out++ = tilde;
            } else if (is_letter(*p)) {
                *out++ = *p;
            } else {
                *out++ = other;
                *out++ = *p;
            }
        }
        *out++ = run_end;
        const char *digits = p;
        while (p < end && is_digit(*p))
            ++p;
        out = write_number(digits, p, out);
    }
    *out++ = part_end;
    return out;
}

}  // namespace

char *write_version_key(const VersionParts &parts, char *out)
{
    // An epoch has at most ten digits (check_version's bound), and its
    // colon is in the version's size.
    char digits[20];
    char *const end = digits + sizeof digits;
    char *begin = end;
    for (int64_t e = parts.epoch; e > 0; e /= 10)
        *--begin = static_cast<char>('0' + e % 10);
    out = write_number(begin, end, out);
    out = write_part(parts.upstream, parts.upstream_end, out);
    return write_part(parts.revision, parts.revision_end, out);
}

}  // namespace dralvo
