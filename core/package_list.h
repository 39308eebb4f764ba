// Package-List, the binary packages a Sources stanza (or .dsc) builds, one a
// line:
//
//   name type section priority *(key "=" value)     (split by blanks)
//
// The name is a package name (a letter or digit, then letters, digits and
// "+-."); type, section and priority are words; each extra is a key and a
// value, neither empty, the value left unsplit ("arch=amd64,i386",
// "profile=!nocheck"). Entries go to the caller's sink as byte ranges into
// the value; a malformed line stops the reading with its problem, offset and
// line (value_lines.h).
#ifndef DRALVO_PACKAGE_LIST_H
#define DRALVO_PACKAGE_LIST_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_range.h"
#include "value_lines.h"

namespace dralvo {

struct PackageListRanges {
    ByteRange name;
    ByteRange type;
    ByteRange section;
    ByteRange priority;
    ByteRange extras;   // from the first extra to the last: for_each_extra splits it
};

enum class PackageListError : uint8_t {
    none,
    sink_failed,
    empty_line,
    name_start,
    name_character,
    missing_type,
    missing_section,
    missing_priority,
    extra_without_equals,
    empty_extra_key,
    empty_extra_value,
};

struct PackageListResult {
    PackageListError error;
    ValuePosition where;
};

inline const char *package_list_error_text(PackageListError error)
{
    switch (error) {
    case PackageListError::none: return "No error";
    case PackageListError::sink_failed: return "Stopped by the caller";
    case PackageListError::empty_line: return "Empty line";
    case PackageListError::name_start: return "Package name must start with a letter or digit";
    case PackageListError::name_character: return "Invalid character in package name";
    case PackageListError::missing_type: return "Missing package type";
    case PackageListError::missing_section: return "Missing section";
    case PackageListError::missing_priority: return "Missing priority";
    case PackageListError::extra_without_equals: return "Extra field is not key=value";
    case PackageListError::empty_extra_key: return "Empty key in extra field";
    case PackageListError::empty_extra_value: return "Empty value in extra field";
    }
    return "Unknown error";
}

namespace package_list_detail {

inline bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool is_name_byte(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// The `=` of an extra word [p, q), or q when it has none.
inline const char *equals_of(const char *p, const char *q)
{
    const void *eq = std::memchr(p, '=', static_cast<size_t>(q - p));
    return eq ? static_cast<const char *>(eq) : q;
}

}  // namespace package_list_detail

// Reads the Package-List value [begin, end), calling
// sink(const PackageListRanges &) for each line in order; a sink that
// returns false stops the reading with sink_failed. On an error the sink has
// seen the lines before it: callers drop what they built. An empty or blank
// value is an empty list.
template <class Sink>
PackageListResult parse_package_list(const char *begin, const char *end, Sink &&sink)
{
    using namespace package_list_detail;
    ValueLines lines(begin, end);
    ByteRange line;
    auto fail = [&](PackageListError e, const char *p) { return PackageListResult{e, lines.at(p)}; };
    while (lines.next(line)) {
        PackageListRanges entry;
        const char *p = skip_blanks(line.begin, line.end);
        if (p == line.end)
            return fail(PackageListError::empty_line, line.begin);
        const char *q = word_end(p, line.end);
        if (!is_alnum(*p))
            return fail(PackageListError::name_start, p);
        for (const char *c = p + 1; c < q; ++c)
            if (!is_name_byte(*c))
                return fail(PackageListError::name_character, c);
        entry.name = {p, q};

        ByteRange *const words[] = {&entry.type, &entry.section, &entry.priority};
        const PackageListError missing[] = {PackageListError::missing_type,
                                            PackageListError::missing_section,
                                            PackageListError::missing_priority};
        for (int i = 0; i < 3; ++i) {
            p = skip_blanks(q, line.end);
            if (p == line.end)
                return fail(missing[i], p);
            q = word_end(p, line.end);
            *words[i] = {p, q};
        }

        p = skip_blanks(q, line.end);
        entry.extras = {p, p};
        while (p < line.end) {
            q = word_end(p, line.end);
            const char *eq = equals_of(p, q);
            if (eq == q)
                return fail(PackageListError::extra_without_equals, p);
            if (eq == p)
                return fail(PackageListError::empty_extra_key, p);
            if (eq + 1 == q)
                return fail(PackageListError::empty_extra_value, eq + 1);
            entry.extras.end = q;
            p = skip_blanks(q, line.end);
        }
        if (!sink(static_cast<const PackageListRanges &>(entry)))
            return fail(PackageListError::sink_failed, line.begin);
    }
    return {PackageListError::none, {0, 0}};
}

// Calls f(ByteRange key, ByteRange value) for each extra of an extras range
// that parse_package_list gave; the value is what follows the first "=".
template <class F>
void for_each_extra(ByteRange extras, F &&f)
{
    const char *p = skip_blanks(extras.begin, extras.end);
    while (p < extras.end) {
        const char *q = word_end(p, extras.end);
        const char *eq = package_list_detail::equals_of(p, q);
        f(ByteRange{p, eq}, ByteRange{eq + 1, q});
        p = skip_blanks(q, extras.end);
    }
}

}  // namespace dralvo

#endif
