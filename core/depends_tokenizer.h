// Depends tokenizer: reduces a dependency field value ("a (>= 1) | b, c") to
// the package names it mentions, in order, handing each to a caller's sink.
//
// No validation: one forward scan. Version constraints and qualifiers after a
// name are dropped; alternatives are listed like any other name.
#ifndef DRALVO_DEPENDS_TOKENIZER_H
#define DRALVO_DEPENDS_TOKENIZER_H

#include <cstdint>

namespace dralvo {

namespace depends_detail {

enum : uint8_t { terminator = 1, separator = 2, name_start = 4 };

struct DependsClasses {
    uint8_t of[256];
    constexpr DependsClasses() : of()
    {
        for (const char *p = " ,()|"; *p; ++p)
            of[static_cast<uint8_t>(*p)] |= terminator;
        of[static_cast<uint8_t>(',')] |= separator;
        of[static_cast<uint8_t>('|')] |= separator;
        for (int c = 'a'; c <= 'z'; ++c)
            of[c] |= name_start;
        for (int c = '0'; c <= '9'; ++c)
            of[c] |= name_start;
    }
};

inline constexpr DependsClasses classes{};

inline bool of_class(char c, uint8_t cls)
{
    return classes.of[static_cast<uint8_t>(c)] & cls;
}

}  // namespace depends_detail

// Only ASCII lower-case letters and digits start a package name.
inline bool is_pkgname_start(char c)
{
    return depends_detail::of_class(c, depends_detail::name_start);
}

// Tokenizes [begin, end), which must hold no NUL byte (the range stands for a
// NUL-terminated string whose NUL is at `end`). Calls `sink(tok_st, tok_end)`
// per token; a sink that returns false stops the scan and makes this return
// false. The first token starts at `begin` unfiltered, so it may be empty.
template <class Sink>
bool tokenize_depends(const char *begin, const char *end, Sink &&sink)
{
    using namespace depends_detail;
    const char *start = begin;
    while (start < end) {
        const char *tok_end = start;
        while (tok_end < end && !of_class(*tok_end, terminator))
            ++tok_end;
        if (!sink(start, tok_end))
            return false;
        if (tok_end == end)
            break;
        // Whatever follows a name up to the next comma or bar is dropped.
        start = tok_end;
        while (start < end && !of_class(*start, separator))
            ++start;
        if (start == end)
            break;
        while (start < end && !is_pkgname_start(*start))
            ++start;
    }
    return true;
}

}  // namespace dralvo

#endif
