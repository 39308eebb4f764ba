// Lenient reader: the stanzas of any deb822 file (Release, .dsc, .changes,
// debian/control, Sources, ...), framed as deb822(5) and python-debian frame
// them, with values as apt's TagSection gives them.
//
// - Stanzas are separated by any run of blank lines; a line of nothing but
//   white space (space, tab, CR, VT, FF) is blank. Blank lines before the
//   first stanza and after the last are skipped; the last stanza may end at
//   the end of the content, with or without a newline.
// - A line starting with '#' is a comment: it is skipped wherever it is,
//   also between the lines of one value.
// - CRLF line ends read as LF: no CR before a line end reaches a value.
//   A CR anywhere else is data.
// - A field line is split at the first colon of its own line; its name is
//   what comes before, without the white space before the colon, and its
//   value the rest, continuation lines (starting with a space or tab)
//   included as they are, with the white space at both ends of the whole
//   value removed.
// - One field per name, matched ignoring ASCII case (stanza_names.h): a
//   name met again is handed with its first spelling.
// - A stanza starting with a continuation line, and a field line without a
//   colon, are errors at that line.
//
// The reader works on a window of the content: offsets count bytes from the
// window's first byte, and `final` says whether the content ends at the
// window's end. A stanza that reaches the end of a window that is not final
// is `incomplete`: the caller brings more content and reads the same stanza
// again. Nothing here knows the interpreter, and no search passes the
// window's end.
#ifndef DRALVO_LENIENT_READER_H
#define DRALVO_LENIENT_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "cancel.h"
#include "index_reader.h"
#include "stanza_names.h"
#include "utf8_check.h"

namespace dralvo {

struct ContentWindow {
    const char *data;
    int64_t size;
    bool final;   // the content ends at data + size
};

// White space inside a line: what a blank line may hold, and what is
// trimmed off a value's ends (with the newlines between lines).
inline bool is_line_space(char c)
{
    // One test of a bit set, for the reader asks it of nearly every byte it
    // trims and of each line's first.
    constexpr uint64_t spaces = 1ull << ' ' | 1ull << '\t' | 1ull << '\r' | 1ull << '\v' | 1ull << '\f';
    const unsigned u = static_cast<unsigned char>(c);
    return u <= ' ' && (spaces >> u & 1);
}

// A line space or a newline: what the leading trim of a value skips.
inline bool is_space_or_newline(char c)
{
    return c == '\n' || is_line_space(c);
}

enum class LineKind { blank, comment, continuation, field };

// The kind of the line [line, line_end); line_end is its newline, or the
// content's end.
inline LineKind line_kind(const char *line, const char *line_end)
{
    if (line == line_end)
        return LineKind::blank;
    const char first = *line;
    if (first == '#')
        return LineKind::comment;
    if (!is_line_space(first))
        return LineKind::field;
    // Short: continuation lines are text after one space, blank lines are
    // usually empty.
    for (const char *p = line + 1; p < line_end; ++p)
        if (!is_line_space(*p))
            return is_blank(first) ? LineKind::continuation : LineKind::field;
    return LineKind::blank;
}

enum class LenientStatus {
    ok,             // a stanza's fields went to the sink; `next` follows its last line
    end,            // no stanza is left
    incomplete,     // the window ends inside the stanza (or before one): bring more
    leading_blank,  // the stanza at `line` starts with a continuation line
    no_colon,       // the field line at `line` has no colon
    sink_failed,    // the sink refused the field of the line at `line`
    cancelled,      // the cancel hook said stop, in the stanza at `line`
};

struct LenientResult {
    LenientStatus status;
    int64_t start;   // on ok: the stanza's first field line
    int64_t next;    // on ok: where the next stanza starts (see read_lenient_stanza)
    int64_t line;    // on failure: the offending line
};

// A field's value: [st, end) with its ends trimmed. `cleaned` says the range
// holds a CR before a line end or a comment line, which the value does not:
// copy it through clean_value. Otherwise the range is the value itself.
struct FieldValue {
    const char *st;
    const char *end;
    bool cleaned;
};

// Copies the value [st, end) to `out` (room for end - st bytes) without the
// CR of each CRLF and without its comment lines; gives the length written.
inline size_t clean_value(const char *st, const char *end, char *out)
{
    char *o = out;
    const char *p = st;
    bool line_start = false;   // the value starts inside its field line
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = nl ? nl : end;
        if (!(line_start && *p == '#')) {
            const char *text_end = line_end;
            if (nl && text_end > p && text_end[-1] == '\r')
                --text_end;
            std::memcpy(o, p, static_cast<size_t>(text_end - p));
            o += text_end - p;
            if (nl)
                *o++ = '\n';
        }
        p = nl ? nl + 1 : end;
        line_start = true;
    }
    return static_cast<size_t>(o - out);
}

// Text mode: the offset in [st, end) of the value's first byte that is not
// UTF-8, or -1. Only what the value holds is checked: the comment lines of
// a cleaned range are not (clean_value leaves them out), and a newline is
// never inside a sequence, so each line is checked alone.
inline int64_t first_invalid_utf8_of_value(const FieldValue &value)
{
    if (!value.cleaned)
        return first_invalid_utf8(value.st, static_cast<size_t>(value.end - value.st));
    const char *p = value.st;
    bool line_start = false;   // the value starts inside its field line
    while (p < value.end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(value.end - p)));
        const char *line_end = nl ? nl : value.end;
        if (!(line_start && *p == '#')) {
            const int64_t bad = first_invalid_utf8(p, static_cast<size_t>(line_end - p));
            if (bad >= 0)
                return (p - value.st) + bad;
        }
        p = nl ? nl + 1 : value.end;
        line_start = true;
    }
    return -1;
}

namespace lenient_detail {

// The newline ending the line at `line`, or `end`.
inline const char *line_end_of(const char *line, const char *end)
{
    const char *nl = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    return nl ? nl : end;
}

// Line ends found in order by a newline scanner (newline_scan.h), each
// search starting after the newline found last, with the window's end.
template <class Newlines>
class LineEnds {
public:
    LineEnds(const char *from, const char *end) : newlines_(from), end_(end) {}

    // The newline ending the line at `line`, or the window's end.
    const char *of(const char *line)
    {
        const char *nl = newlines_.find(line, end_);
        return nl ? nl : end_;
    }

private:
    Newlines newlines_;
    const char *end_;
};

// Skips blank and comment lines from `line` on, as find_stanza_start says;
// on ok, `*line_end` is the end of the stanza's first line.
template <class Newlines>
LenientResult skip_to_stanza(const ContentWindow &window, const char *line, LineEnds<Newlines> &ends,
                             const char **line_end)
{
    const char *const data = window.data;
    const char *const end = data + window.size;
    for (;;) {
        if (line >= end)
            return {window.final ? LenientStatus::end : LenientStatus::incomplete, 0, 0, 0};
        const char *nl = ends.of(line);
        if (nl == end && !window.final)
            return {LenientStatus::incomplete, 0, 0, 0};
        switch (line_kind(line, nl)) {
        case LineKind::blank:
        case LineKind::comment:
            line = nl == end ? end : nl + 1;
            continue;
        case LineKind::continuation:
            return {LenientStatus::leading_blank, 0, 0, line - data};
        case LineKind::field:
            *line_end = nl;
            return {LenientStatus::ok, line - data, line - data, 0};
        }
    }
}

// A colon finder that looks names up, as the key memo does (`find(st,
// length)`), gives what it knows of a name the reader trimmed or replaced by
// its first spelling; for any other, nothing is known.
template <class F, class = void>
struct LooksUpNames : std::false_type {};
template <class F>
struct LooksUpNames<F, std::void_t<decltype(std::declval<F &>().find(static_cast<const char *>(nullptr),
                                                                      size_t()))>> : std::true_type {};

template <class Known, class FindColon>
Known known_name(FindColon &find_colon, const char *st, size_t length)
{
    if constexpr (LooksUpNames<std::remove_reference_t<FindColon>>::value)
        return find_colon.find(st, length);
    else
        return Known();
}

// A colon finder that says whether two of the names it remembers differ in
// case only (the key memo's has_case_variants) tells the names of a stanza
// apart without the names table: while every name so far was remembered
// and none of them is another's case variant, the names are distinct but
// for exact repeats, which the sink's dict takes as they come.
template <class F, class = void>
struct TellsCaseVariants : std::false_type {};
template <class F>
struct TellsCaseVariants<F, std::void_t<decltype(std::declval<const F &>().has_case_variants())>>
    : std::true_type {};

template <class FindColon, class Split>
bool stands_apart(const FindColon &find_colon, const Split &split)
{
    if constexpr (TellsCaseVariants<std::remove_reference_t<FindColon>>::value)
        return split.remembered && !find_colon.has_case_variants();
    else
        return false;
}

// The end of the name of a field line whose first colon is `colon`: white
// space before the colon is no part of it.
inline const char *name_end(const char *line, const char *colon)
{
    while (colon > line && is_line_space(colon[-1]))
        --colon;
    return colon;
}

// Lists in `names` the names of the field lines from `line` on, before
// `before`: the stanza's names so far, once the reader needs the table.
inline void list_names(StanzaNames &names, const char *line, const char *before)
{
    while (line < before) {
        const char *end = line_end_of(line, before);
        if (line_kind(line, end) == LineKind::field) {
            const char *colon = FirstColon::first_colon(line, end);
            if (colon)
                names.find_or_add(line, static_cast<size_t>(name_end(line, colon) - line));
        }
        line = end + 1;
    }
}

// The first field line from `line` on, before `before`, whose name equals
// [st, st + length) ignoring case; its first byte, or null. The names
// table's fallback where it could not grow.
inline const char *earlier_spelling(const char *line, const char *before, const char *st, size_t length)
{
    while (line < before) {
        const char *end = line_end_of(line, before);
        if (line_kind(line, end) == LineKind::field) {
            const char *colon = FirstColon::first_colon(line, end);
            if (colon && static_cast<size_t>(name_end(line, colon) - line) == length &&
                same_name_ignoring_case(line, st, length))
                return line;
        }
        line = end + 1;
    }
    return nullptr;
}

}  // namespace lenient_detail

// Where the next stanza starts, from `from` on: skips blank and comment
// lines. ok with `start` at the first line of the stanza (its `next` equal);
// end when none is left; incomplete when the window ends before that is
// known; leading_blank with `line` at a continuation line that would start
// a stanza.
inline LenientResult find_stanza_start(const ContentWindow &window, int64_t from)
{
    lenient_detail::LineEnds<MemchrNewlines> ends(window.data + from, window.data + window.size);
    const char *line_end;
    return lenient_detail::skip_to_stanza(window, window.data + from, ends, &line_end);
}

// Reads the stanza at or after `from` (blank and comment lines before it are
// skipped), calling `sink(key_st, split, value)` once per field in file
// order; the name is [key_st, split.colon): the field line's name without
// the white space before its colon, or, for a name the stanza had before in
// any case, that earlier spelling (with what find_colon knows of it, see
// known_name), so the sink sets the one field's value again.
// `find_colon(line, line_end)` splits each field line as parse_record's does
// (index_reader.h); `Newlines` is the newline scanner (newline_scan.h). The sink returns false to stop with
// sink_failed. On incomplete the sink may have had some of the stanza's
// fields: the caller drops them. Each line's end is searched once, in order.
// On ok, `next` is past the blank and comment lines after the stanza too:
// the next stanza's first line, or the content's end (where the window goes
// on, at most the first byte after the stanza's last line).
// `cancel` is polled after each cancel_poll_bytes of the stanza, between
// lines, as parse_record polls it; a stop ends the stanza with cancelled.
// `names_held` caps the names table (a test's, to try the scan it falls
// back on where it cannot grow).
template <class Newlines = MemchrNewlines, class Sink, class FindColon = FirstColon>
LenientResult read_lenient_stanza(const ContentWindow &window, int64_t from, Sink &&sink,
                                  FindColon &&find_colon = FindColon(),
                                  const CancelHook &cancel = CancelHook(),
                                  size_t names_held = SIZE_MAX)
{
    const char *const data = window.data;
    const char *const end = data + window.size;
    lenient_detail::LineEnds<Newlines> ends(data + from, end);
    const char *line_end;
    const LenientResult found = lenient_detail::skip_to_stanza(window, data + from, ends, &line_end);
    if (found.status != LenientStatus::ok)
        return found;
    const char *line = data + found.start;
    const char *poll_at = cancel_window_end(line, end);
    StanzaNames names(names_held);
    bool listed = false;   // the stanza's names so far are in `names`
    for (;;) {
        // `line` is a field line, ending at `line_end`.
        const auto split = find_colon(line, line_end);
        if (!split.colon)
            return {LenientStatus::no_colon, 0, 0, line - data};
        const char *value_end = line_end;   // the last line of the value so far
        bool cleaned = false;
        bool comment_inside = false;
        const char *next = line_end == end ? end : line_end + 1;
        const char *next_end = end;
        LineKind next_kind;   // what follows the field's lines: the content's end reads as blank
        for (;;) {
            if (next >= end) {
                if (!window.final)
                    return {LenientStatus::incomplete, 0, 0, 0};
                next_kind = LineKind::blank;
                break;
            }
            next_end = ends.of(next);
            if (next_end == end && !window.final)
                return {LenientStatus::incomplete, 0, 0, 0};
            if (next_end >= poll_at) {
                if (cancel.stop_requested())
                    return {LenientStatus::cancelled, 0, 0, line - data};
                poll_at = cancel_window_end(next_end, end);
            }
            next_kind = line_kind(next, next_end);
            if (next_kind == LineKind::continuation) {
                // A CR ending a line before this one is inside the value.
                cleaned |= value_end[-1] == '\r' || comment_inside;
                value_end = next_end;
            } else if (next_kind == LineKind::comment) {
                comment_inside = true;
            } else {
                break;
            }
            next = next_end == end ? end : next_end + 1;
        }

        // Trim the value's ends; the leading white space may cross lines (and
        // the comment lines among them), the trailing stays in the last line,
        // which holds more than white space unless it is the field line.
        const char *st = split.colon + 1;
        if (st < value_end && *st == ' ')
            ++st;   // the usual one space, and then the value's text
        while (st < value_end && is_space_or_newline(*st)) {
            while (st < value_end && is_space_or_newline(*st))
                ++st;
            if (st < value_end && *st == '#' && st[-1] == '\n' && st > line_end)
                st = lenient_detail::line_end_of(st, value_end);   // a comment line before the text
            else
                break;
        }
        const char *val_end = value_end;
        while (val_end > st && is_line_space(val_end[-1]))
            --val_end;
        auto name = split;
        name.colon = lenient_detail::name_end(line, split.colon);
        const char *name_st = line;
        if (listed || name.colon != split.colon || !lenient_detail::stands_apart(find_colon, split)) {
            // The names table, with the stanza's earlier names in it first.
            if (!listed) {
                names.start();
                lenient_detail::list_names(names, data + found.start, line);
            }
            listed = true;
            const size_t length = static_cast<size_t>(name.colon - line);
            const StanzaNames::Found seen = names.find_or_add(line, length);
            const char *first =
                seen.seen == StanzaNames::Seen::again     ? seen.st
                : seen.seen == StanzaNames::Seen::unknown ? lenient_detail::earlier_spelling(
                                                                data + found.start, line, line, length)
                                                          : nullptr;
            if (first && std::memcmp(first, line, length) != 0) {
                name_st = first;
                name.colon = first + length;
            }
            if (name.colon != split.colon) {   // trimmed, or another spelling: not what was split
                name.known =
                    lenient_detail::known_name<decltype(split.known)>(find_colon, name_st, length);
            }
        }
        if (!sink(name_st, name, FieldValue{st, val_end, cleaned}))
            return {LenientStatus::sink_failed, 0, 0, line - data};

        if (next_kind != LineKind::field) {
            // The blank line at `next` (if any) is read already: the scanner
            // goes on after its newline.
            const char *after_blank = next >= end ? end : next_end == end ? end : next_end + 1;
            const char *following_end;
            const LenientResult after =
                lenient_detail::skip_to_stanza(window, after_blank, ends, &following_end);
            int64_t following = next - data;
            if (after.status == LenientStatus::ok)
                following = after.start;
            else if (after.status == LenientStatus::end)
                following = window.size;
            else if (after.status == LenientStatus::leading_blank)
                following = after.line;
            return {LenientStatus::ok, found.start, following, 0};
        }
        line = next;
        line_end = next_end;
    }
}

// True when a stanza may start at `offset` (as find_stanza_start would show
// it): at the content's start or end, or at a line that is not blank or a
// comment and that follows a blank line, or only comments since the start
// or a blank line. A local check: it reads back over comment lines only.
inline bool is_lenient_stanza_start(const char *data, int64_t size, int64_t offset)
{
    if (offset == 0 || offset == size)
        return true;
    if (offset < 0 || offset > size || data[offset - 1] != '\n')
        return false;
    const char *line = data + offset;
    const LineKind kind = line_kind(line, lenient_detail::line_end_of(line, data + size));
    if (kind == LineKind::blank || kind == LineKind::comment)
        return false;
    const char *prev_end = line - 1;   // the newline ending the line before
    for (;;) {
        const char *prev = prev_end;
        while (prev > data && prev[-1] != '\n')
            --prev;
        const LineKind prev_kind = line_kind(prev, prev_end);
        if (prev_kind == LineKind::blank)
            return true;
        if (prev_kind != LineKind::comment)
            return false;
        if (prev == data)
            return true;   // only comments before it
        prev_end = prev - 1;
    }
}

}  // namespace dralvo

#endif
