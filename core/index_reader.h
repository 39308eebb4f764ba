// Package index reader: splits the stanzas of a mapped Packages/status file
// into field names and raw values, handing each pair to a caller's sink.
//
// Nothing here knows the interpreter. The reader works on byte ranges of a
// buffer that has no terminating NUL, so every search is bounded by a length.
#ifndef DRALVO_INDEX_READER_H
#define DRALVO_INDEX_READER_H

#include <cstdint>
#include <cstring>

#include "blank.h"
#include "cancel.h"
#include "newline_scan.h"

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

// True when a step may start at `offset` of a valid file: its start or its
// end, or an offset a walk from the start would reach. A stanza ends at the
// first "\n\n" after it, so inside a run of newlines the steps start two
// bytes apart from the run's first: after an even number of newlines, two at
// least (or any even number from the file's start). A local check: it reads
// back over that run only.
inline bool is_strict_stanza_start(const char *data, int64_t size, int64_t offset)
{
    if (offset == 0 || offset == size)
        return true;
    if (offset < 0 || offset >= size - 2)
        return false;   // the end is shown as `size` only
    int64_t run_start = offset;
    while (run_start > 0 && data[run_start - 1] == '\n')
        --run_start;
    const int64_t newlines = offset - run_start;
    return newlines % 2 == 0 && (newlines >= 2 || run_start == 0);
}

enum class StanzaStatus {
    ok,              // every field handed to the sink; `next` is the following stanza
    leading_blank,   // the stanza's first line starts with a space or tab
    no_colon,        // the logical line at `line` has no colon
    unterminated,    // no "\n\n" before the end of the buffer: never in a whole valid
                     // file; in a window of content that goes on, bring more and retry
    sink_failed,     // the sink refused the field of the logical line at `line`
    cancelled,       // the cancel hook said stop, at the logical line at `line`
};

struct StanzaResult {
    StanzaStatus status;
    const char *next;   // on ok: first byte after the stanza's blank line
    const char *line;   // on failure: first byte of the offending logical line
};

// A logical line split at its first colon (null when it has none), with
// whatever the colon finder recognised on the way: `known` travels from the
// finder to the sink with the line it belongs to; `remembered` says the
// finder has this very name (the key memo: an entry of its own).
template <class Known>
struct LineSplit {
    const char *colon;
    Known known;
    bool remembered = false;
};

struct NothingKnown {};

// The plain colon finder: the line's first colon, nothing recognised.
struct FirstColon {
    LineSplit<NothingKnown> operator()(const char *line, const char *line_end) const
    {
        return {first_colon(line, line_end), {}};
    }

    static const char *first_colon(const char *line, const char *line_end)
    {
        return static_cast<const char *>(
            std::memchr(line, ':', static_cast<size_t>(line_end - line)));
    }
};

// Reads the stanza that starts at `start` and ends at the first "\n\n" at or
// after it, calling `sink(key_st, split, val_st, val_end)` once per logical
// line, in file order; the key ends at `split.colon`. The sink returns false
// to stop with sink_failed.
//
// `find_colon(line, line_end)` splits each logical line and returns a
// LineSplit: its colon must be the line's first (FirstColon's), and its
// `known` is handed to the sink unchanged with that line's field.
//
// `Newlines` is the newline scanner (newline_scan.h); they all give the same
// result, at different speeds.
//
// `cancel` is polled after each cancel_poll_bytes of the stanza, between
// lines: a stanza of millions of lines takes seconds. A stop ends the
// stanza with cancelled.
//
// Requires start < file_end - 2 (see stanza_iteration_done) and a buffer that
// passes check_mapping. A single newline walk finds line ends, continuation
// lines and the stanza's end together; the colon search of each logical line
// is bounded by its own line end.
template <class Newlines = MemchrNewlines, class Sink, class FindColon = FirstColon>
StanzaResult parse_record(const char *start, const char *file_end, Sink &&sink,
                         FindColon &&find_colon = FindColon(),
                         const CancelHook &cancel = CancelHook())
{
    if (is_blank(*start))
        return {StanzaStatus::leading_blank, nullptr, start};

    // Searching below the last byte leaves every newline found a byte after it.
    const char *const search_end = file_end - 1;
    const char *line = start;
    const char *scan = start;
    const char *poll_at = cancel_window_end(start, file_end);
    Newlines newlines(start);
    for (;;) {
        const char *line_end = newlines.find(scan, search_end);
        if (!line_end)
            return {StanzaStatus::unterminated, nullptr, line};
        if (line_end >= poll_at) {
            if (cancel.stop_requested())
                return {StanzaStatus::cancelled, nullptr, line};
            poll_at = cancel_window_end(line_end, file_end);
        }
        const char after = line_end[1];
        if (is_blank(after)) {
            scan = line_end + 1;   // continuation line: same logical line
            continue;
        }
        // A stanza that starts on its own blank line is empty. Later lines never
        // start on a newline: that newline would have ended the stanza already.
        if (line_end == line && after == '\n')
            return {StanzaStatus::ok, line_end + 2, nullptr};

        const auto split = find_colon(line, line_end);
        if (!split.colon)
            return {StanzaStatus::no_colon, nullptr, line};
        // The bound, not the byte at line_end, decides: another process may
        // rewrite a mapped file's bytes between two reads of the same one.
        const char *value = split.colon + 1;
        if (value < line_end && *value == ' ')
            ++value;
        if (!sink(line, split, value, line_end))
            return {StanzaStatus::sink_failed, nullptr, line};

        if (after == '\n')
            return {StanzaStatus::ok, line_end + 2, nullptr};
        line = scan = line_end + 1;
    }
}

}  // namespace dralvo

#endif
