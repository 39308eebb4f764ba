#include "version_compare.h"

#include <algorithm>
#include <cstring>

namespace dralvo {

namespace {

enum : uint8_t {
    digit = 1, letter = 2, upstream_ok = 4, revision_ok = 8, white = 16, no_epoch_ok = 32,
    colon_byte = 64, hyphen_byte = 128,
};

struct ByteTables {
    uint8_t cls[256];
    int16_t weight[256];   // dpkg's order of a non-digit byte
    constexpr ByteTables() : cls(), weight()
    {
        for (int c = 0; c < 256; ++c) {
            const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool is_digit = c >= '0' && c <= '9';
            if (is_digit)
                cls[c] |= digit | upstream_ok | revision_ok;
            if (is_letter)
                cls[c] |= letter | upstream_ok | revision_ok;
            // '~' before the end and digits (0), those before letters,
            // letters before everything else.
            weight[c] = static_cast<int16_t>(c == '~' ? -1 : is_digit ? 0 : is_letter ? c : c + 256);
        }
        for (const char *p = ".+~"; *p; ++p)
            cls[static_cast<uint8_t>(*p)] |= upstream_ok | revision_ok;
        // Valid in a version without an epoch: a revision's bytes and the hyphen.
        for (int c = 0; c < 256; ++c)
            if (cls[c] & revision_ok)
                cls[c] |= no_epoch_ok;
        cls[static_cast<uint8_t>(':')] |= upstream_ok | colon_byte;
        cls[static_cast<uint8_t>('-')] |= upstream_ok | hyphen_byte | no_epoch_ok;
        for (const char *p = " \t\n\r\v\f"; *p; ++p)
            cls[static_cast<uint8_t>(*p)] |= white;
    }
};

inline constexpr ByteTables tables{};

inline bool is(char c, uint8_t cls) { return tables.cls[static_cast<uint8_t>(c)] & cls; }
inline bool is_digit(char c) { return is(c, digit); }

const int64_t max_epoch = 2147483647;

typedef VersionParts Parts;

// Splits a checked version: the first colon ends the epoch, the last hyphen
// starts the revision.
Parts split(const char *begin, const char *end)
{
    Parts p{0, begin, end, end, end};
    const char *colon = static_cast<const char *>(std::memchr(begin, ':', end - begin));
    if (colon) {
        for (const char *d = begin; d < colon; ++d)
            p.epoch = p.epoch * 10 + (*d - '0');
        p.upstream = colon + 1;
    }
    for (const char *h = end; h > p.upstream; --h) {
        if (h[-1] == '-') {
            p.upstream_end = h - 1;
            p.revision = h;
            break;
        }
    }
    return p;
}

int weight(const char *p, const char *end)
{
    return p < end ? tables.weight[static_cast<uint8_t>(*p)] : 0;
}

// The length of the longest common prefix of two ranges; eight bytes at a
// time where both have them, which halves a comparison of similar versions.
size_t equal_prefix(const char *a, const char *a_end, const char *b, const char *b_end)
{
    const size_t n = std::min<size_t>(a_end - a, b_end - b);
    size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;   // the first byte in memory
    }
#endif
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Alternating runs of non-digits (by weight) and digits (by value).
int compare_part(const char *a, const char *a_end, const char *b, const char *b_end)
{
    // An equal prefix compares equal, up to a digit run that goes on past it.
    const char *const a_start = a;
    const size_t common = equal_prefix(a, a_end, b, b_end);
    a += common;
    b += common;
    while (a > a_start && is_digit(a[-1])) {
        --a;
        --b;
    }
    while (a < a_end || b < b_end) {
        while ((a < a_end && !is_digit(*a)) || (b < b_end && !is_digit(*b))) {
            const int ac = weight(a, a_end);
            const int bc = weight(b, b_end);
            if (ac != bc)
                return ac - bc;
            ++a;
            ++b;
        }
        while (a < a_end && *a == '0')
            ++a;
        while (b < b_end && *b == '0')
            ++b;
        int first_diff = 0;
        while (a < a_end && b < b_end && is_digit(*a) && is_digit(*b)) {
            if (!first_diff)
                first_diff = *a - *b;
            ++a;
            ++b;
        }
        if (a < a_end && is_digit(*a))
            return 1;
        if (b < b_end && is_digit(*b))
            return -1;
        if (first_diff)
            return first_diff;
    }
    return 0;
}

// The common version, without an epoch and of valid bytes only, checked and
// split in one pass that also keeps the last hyphen; false for anything else,
// which the full check then handles (and words the error of).
bool split_without_epoch(const char *begin, const char *end, Parts *parts)
{
    uint8_t all = 0xff;
    const char *hyphen = nullptr;
    for (const char *p = begin; p < end; ++p) {
        const uint8_t cls = tables.cls[static_cast<uint8_t>(*p)];
        all &= cls;
        hyphen = (cls & hyphen_byte) ? p : hyphen;
    }
    if (!(all & no_epoch_ok) || begin == end || !is_digit(*begin))
        return false;
    if (!hyphen) {
        *parts = {0, begin, end, end, end};
        return true;
    }
    if (hyphen == begin || hyphen + 1 == end)
        return false;
    *parts = {0, begin, hyphen, hyphen + 1, end};
    return true;
}

}  // namespace

VersionCheck check_version(const char *begin, const char *end, VersionParts *parts)
{
    Parts found;
    if (split_without_epoch(begin, end, &found)) {
        if (parts)
            *parts = found;
        return {VersionProblem::none, nullptr};
    }
    if (begin == end)
        return {VersionProblem::empty, end};
    // One pass without branches says whether every byte is one an upstream
    // version may hold and whether there is a colon or a hyphen; only then
    // are they looked for, and only a refused version takes the second pass
    // that finds its first bad byte.
    uint8_t all = 0xff, any = 0;
    for (const char *p = begin; p < end; ++p) {
        const uint8_t cls = tables.cls[static_cast<uint8_t>(*p)];
        all &= cls;
        any |= cls;
    }
    // Revisions are short: the last hyphen is found from the end.
    const char *hyphen = nullptr, *last_colon = nullptr;
    if (any & hyphen_byte)
        for (const char *p = end; !hyphen; --p)
            if (p[-1] == '-')
                hyphen = p - 1;
    if (any & colon_byte)
        for (const char *p = end; !last_colon; --p)
            if (p[-1] == ':')
                last_colon = p - 1;
    const char *bad = nullptr;
    if (!(all & upstream_ok)) {
        for (const char *p = begin; p < end && !bad; ++p) {
            const uint8_t cls = tables.cls[static_cast<uint8_t>(*p)];
            if (cls & white)
                return {VersionProblem::white_space, p};
            if (!(cls & upstream_ok))
                bad = p;
        }
        for (const char *p = bad; p < end; ++p)
            if (tables.cls[static_cast<uint8_t>(*p)] & white)
                return {VersionProblem::white_space, p};
    }
    const char *colon =
        last_colon ? static_cast<const char *>(std::memchr(begin, ':', last_colon - begin + 1))
                   : nullptr;
    const char *upstream = begin;
    int64_t epoch = 0;
    if (colon) {
        if (colon == begin)
            return {VersionProblem::empty_epoch, begin};
        for (const char *d = begin; d < colon; ++d)
            if (!is_digit(*d))
                return {VersionProblem::epoch_not_number, d};
        for (const char *d = begin; d < colon; ++d) {
            epoch = epoch * 10 + (*d - '0');
            if (epoch > max_epoch)
                return {VersionProblem::epoch_too_big, begin};
        }
        if (colon + 1 == end)
            return {VersionProblem::nothing_after_colon, end};
        upstream = colon + 1;
    }
    // A hyphen before the colon is in the epoch, refused above.
    if (hyphen && hyphen + 1 == end)
        return {VersionProblem::empty_revision, end};
    if ((hyphen ? hyphen : end) == upstream)
        return {VersionProblem::empty_upstream, upstream};
    if (!is_digit(*upstream))
        return {VersionProblem::no_leading_digit, upstream};
    if (bad)
        return {VersionProblem::invalid_character, bad};
    if (hyphen && last_colon > hyphen)
        return {VersionProblem::invalid_character, last_colon};   // no colon in a revision
    if (parts)
        *parts = {epoch, upstream, hyphen ? hyphen : end, hyphen ? hyphen + 1 : end, end};
    return {VersionProblem::none, nullptr};
}

const char *version_problem_text(VersionProblem problem)
{
    switch (problem) {
    case VersionProblem::none: break;
    case VersionProblem::empty: return "is empty";
    case VersionProblem::white_space: return "has white space";
    case VersionProblem::invalid_character: return "has an invalid character";
    case VersionProblem::empty_epoch: return "has an empty epoch";
    case VersionProblem::epoch_not_number: return "has an epoch that is not a number";
    case VersionProblem::epoch_too_big: return "has an epoch above 2147483647";
    case VersionProblem::nothing_after_colon: return "has nothing after the colon";
    case VersionProblem::empty_upstream: return "has an empty upstream version";
    case VersionProblem::empty_revision: return "has an empty revision";
    case VersionProblem::no_leading_digit: return "does not start with a digit";
    }
    return "is valid";
}

int compare_versions(const char *a_begin, const char *a_end, const char *b_begin,
                     const char *b_end)
{
    return compare_versions(split(a_begin, a_end), split(b_begin, b_end));
}

int compare_versions(const VersionParts &a, const VersionParts &b)
{
    if (a.epoch != b.epoch)
        return a.epoch < b.epoch ? -1 : 1;
    const int upstream = compare_part(a.upstream, a.upstream_end, b.upstream, b.upstream_end);
    if (upstream)
        return upstream;
    return compare_part(a.revision, a.revision_end, b.revision, b.revision_end);
}

}  // namespace dralvo
