// The strict reader (index_reader.h) over a stream window: one stanza at a
// time out of the chunks decoded so far.
//
// A stanza that reaches the window's end is not yet known to be whole (its
// last line may go on, or its blank line may follow in the next chunk): the
// caller extends the window and reads it again. From then on each try only
// looks for the stanza's end (or a line that breaks it) in the bytes the
// window gained, polling the cancel hook once per try, and the stanza is read
// once, whole: a stanza of any length costs time linear in its length. The
// validity rule, a final blank line, is checked when the window reaches the
// content's end.
#ifndef DRALVO_STREAMED_STANZA_H
#define DRALVO_STREAMED_STANZA_H

#include <cstring>

#include "index_reader.h"
#include "stream/stream_window.h"

namespace dralvo {

enum class StreamedStep {
    stanza,      // the sink has every field of one stanza; the window is past it
    need_more,   // extend the window, forget what the sink got, and read again
    done,        // the content's final blank line: no stanza left
    invalid,     // the content does not end with a blank line
    error,       // `result` says what is wrong with the stanza at the window's pos()
    armour,      // lenient: a PGP armour line past the content's start (streamed_lenient.h)
};

struct StreamedStanza {
    StreamedStep step;
    StanzaResult result;   // on stanza and error
};

namespace streamed_detail {

// What a line of a spanning stanza says of the read (see span_ends).
enum class SpanLine {
    ends,        // the read can end here: the stanza's end, or a line that breaks it
    next_line,   // go on with the next line
    same_line,   // go on: the next line belongs to this one (a continuation)
};

// Whether the window now holds the end of the stanza that spans it, or a
// line that ends the read with an error: the lines from the span's line on,
// their newlines searched from where the last try stopped (and below
// `search_end`), each judged by `judge(line, newline, span)`.
template <class Newlines, class Judge>
bool span_ends(StreamWindow &window, const char *search_end, Judge &&judge)
{
    StreamWindow::Span &span = window.span();
    const char *line = window.at(span.line);
    const char *from = window.at(span.scanned);
    Newlines newlines(from);
    for (;;) {
        const char *nl = from < search_end ? newlines.find(from, search_end) : nullptr;
        if (!nl) {
            span.line = window.offset_of(line);
            span.scanned = window.offset_of(from > search_end ? from : search_end);
            return false;
        }
        switch (judge(line, nl, span)) {
        case SpanLine::ends:
            return true;
        case SpanLine::same_line:
            from = nl + 1;
            break;
        case SpanLine::next_line:
            line = from = nl + 1;
            break;
        }
    }
}

// In strict framing: a stanza ends at its "\n\n", a logical line without a
// colon ends the read. Searched below the last byte, so the byte after each
// newline can be read.
template <class Newlines>
bool strict_span_ends(StreamWindow &window)
{
    return span_ends<Newlines>(window, window.end() - 1,
                               [](const char *line, const char *nl, StreamWindow::Span &) {
                                   const char after = nl[1];
                                   if (is_blank(after))
                                       return SpanLine::same_line;
                                   if (!std::memchr(line, ':', static_cast<size_t>(nl - line)) || after == '\n')
                                       return SpanLine::ends;
                                   return SpanLine::next_line;
                               });
}

}  // namespace streamed_detail

// `cancel` is parse_record's: a stanza of gigabytes polls it.
template <class Newlines = MemchrNewlines, class Sink, class FindColon = FirstColon>
StreamedStanza read_streamed_stanza(StreamWindow &window, Sink &&sink,
                                    FindColon &&find_colon = FindColon(),
                                    const CancelHook &cancel = CancelHook())
{
    const char *const pos = window.pos();
    const char *const end = window.end();
    if (window.final()) {
        // The bytes left are the content's last: as stanza_iteration_done.
        const uint64_t size = window.stream().content_size();
        const bool valid = size >= 2 && window.stream().ends_with_blank_line();
        if (window.position() + 2 >= size)
            return {valid ? StreamedStep::done : StreamedStep::invalid, {}};
        const StanzaResult r = parse_record<Newlines>(pos, end, sink, find_colon, cancel);
        if (r.status == StanzaStatus::unterminated && !valid)
            return {StreamedStep::invalid, r};
        if (r.status != StanzaStatus::ok)
            return {StreamedStep::error, r};
        window.advance_to(r.next);
        return {StreamedStep::stanza, r};
    }
    // parse_record needs three bytes at least; fewer may still be the end.
    if (end - pos < 3)
        return {StreamedStep::need_more, {}};
    if (window.spanning() && !streamed_detail::strict_span_ends<Newlines>(window)) {
        if (cancel.stop_requested())
            return {StreamedStep::error, {StanzaStatus::cancelled, nullptr, pos}};
        return {StreamedStep::need_more, {}};
    }
    const StanzaResult r = parse_record<Newlines>(pos, end, sink, find_colon, cancel);
    if (r.status == StanzaStatus::unterminated) {
        window.start_span(window.offset_of(r.line));
        return {StreamedStep::need_more, r};
    }
    if (r.status != StanzaStatus::ok)
        return {StreamedStep::error, r};
    window.advance_to(r.next);
    return {StreamedStep::stanza, r};
}

}  // namespace dralvo

#endif
