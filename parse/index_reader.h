// Package index reader: splits the stanzas of a mapped Packages/status file
// into field names and raw values, handing each pair to a caller's sink.
//
// Nothing here knows the interpreter. The reader works on byte ranges of a
// buffer that has no terminating NUL, so every search is bounded by a length.
#ifndef DRALVO_INDEX_READER_H
#define DRALVO_INDEX_READER_H

#include <cstdint>
#include <cstring>

namespace dralvo {

// A valid file ends with a blank line: its last two bytes are newlines.
inline bool check_mapping(const char *data, int64_t size)
{
    if (size < 2)
        return false;
    if (data[size - 1] != '\n')
        return false;
    if (data[size - 2] != '\n')
        return false;
    return true;
}

// True once `pos` has reached the file's final "\n\n": no stanza is left.
inline bool stanza_iteration_done(const char *data, int64_t size, const char *pos)
{
    return pos >= data + size - 2;
}

enum class StanzaStatus {
    ok,              // every field handed to the sink; `next` is the following stanza
    leading_blank,   // the stanza's first line starts with a space or tab
    no_colon,        // the logical line at `line` has no colon
    unterminated,    // no "\n\n" before the end of the buffer (never in a valid file)
    sink_failed,     // the sink refused the field of the logical line at `line`
};

struct StanzaResult {
    StanzaStatus status;
    const char *next;   // on ok: first byte after the stanza's blank line
    const char *line;   // on failure: first byte of the offending logical line
};

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The colon that splits the logical line [line, line_end): its first one, or
// null when it has none.
struct FirstColon {
    const char *operator()(const char *line, const char *line_end) const
    {
        return static_cast<const char *>(
            std::memchr(line, ':', static_cast<size_t>(line_end - line)));
    }
};

// Reads the stanza that starts at `start` and ends at the first "\n\n" at or
// after it, calling `sink(key_st, key_end, val_st, val_end)` once per logical
// line, in file order. The sink returns false to stop with sink_failed.
//
// `find_colon(line, line_end)` splits each logical line, called once per line
// just before the sink gets that line's field. One other than FirstColon must
// give the same answer; it may just know it sooner (a caller that recognises
// the field name at the start of the line, say).
//
// Requires start < file_end - 2 (see stanza_iteration_done) and a buffer that
// passes check_mapping. A single newline walk finds line ends, continuation
// lines and the stanza's end together; the colon search of each logical line
// is bounded by its own line end.
template <class Sink, class FindColon = FirstColon>
StanzaResult parse_record(const char *start, const char *file_end, Sink &&sink,
                         FindColon &&find_colon = FindColon())
{
    if (is_blank(*start))
        return {StanzaStatus::leading_blank, nullptr, start};

    // Searching below the last byte leaves every newline found a byte after it.
    const char *const search_end = file_end - 1;
    const char *line = start;
    const char *scan = start;
    for (;;) {
        const char *line_end = static_cast<const char *>(
            std::memchr(scan, '\n', static_cast<size_t>(search_end - scan)));
        if (!line_end)
            return {StanzaStatus::unterminated, nullptr, line};
        const char after = line_end[1];
        if (is_blank(after)) {
            scan = line_end + 1;   // continuation line: same logical line
            continue;
        }
        // A stanza that starts on its own blank line is empty. Later lines never
        // start on a newline: that newline would have ended the stanza already.
        if (line_end == line && after == '\n')
            return {StanzaStatus::ok, line_end + 2, nullptr};

        const char *colon = find_colon(line, line_end);
        if (!colon)
            return {StanzaStatus::no_colon, nullptr, line};
        // The bound, not the byte at line_end, decides: another process may
        // rewrite a mapped file's bytes between two reads of the same one.
        const char *value = colon + 1;
        if (value < line_end && *value == ' ')
            ++value;
        if (!sink(line, colon, value, line_end))
            return {StanzaStatus::sink_failed, nullptr, line};

        if (after == '\n')
            return {StanzaStatus::ok, line_end + 2, nullptr};
        line = scan = line_end + 1;
    }
}

}  // namespace dralvo

#endif
