// The lenient reader (lenient_reader.h) over a stream window: one stanza of
// any deb822 file at a time out of the chunks decoded so far, as
// streamed_stanza.h reads the strict format.
//
// A clear-signed file is recognised by its armour line at the start (after
// white space) and decoded whole before it is read. Streamed content started
// otherwise, so a PGP armour line met later is a signed message after
// unsigned text, which the whole content's check refuses too: each step
// looks for one in the lines it read (blank and comment lines, the stanza,
// the offending line of an error) and refuses it there, before the stanza is
// given, so nothing unsigned ever passes as signed.
#ifndef DRALVO_STREAMED_LENIENT_H
#define DRALVO_STREAMED_LENIENT_H

#include <cstring>

#include "clear_signed.h"
#include "lenient_reader.h"
#include "stream/streamed_stanza.h"

namespace dralvo {

namespace streamed_detail {

// As strict_span_ends (streamed_stanza.h), in lenient framing: a stanza ends
// at a blank line, and a stanza that starts with a continuation line or a
// field line without a colon ends the read with an error.
template <class Newlines>
bool lenient_span_ends(StreamWindow &window)
{
    return span_ends<Newlines>(window, window.end(),
                               [](const char *line, const char *nl, StreamWindow::Span &span) {
                                   const LineKind kind = line_kind(line, nl);
                                   if (kind == LineKind::field &&
                                       !std::memchr(line, ':', static_cast<size_t>(nl - line)))
                                       return SpanLine::ends;
                                   if (!span.in_stanza) {
                                       if (kind == LineKind::continuation)
                                           return SpanLine::ends;
                                       span.in_stanza = kind == LineKind::field;
                                   } else if (kind == LineKind::blank) {
                                       return SpanLine::ends;
                                   }
                                   return SpanLine::next_line;
                               });
}

}  // namespace streamed_detail

struct StreamedLenient {
    StreamedStep step;
    LenientResult result;   // on stanza and error; offsets from the window's begin()
    int64_t armour;         // on armour: the line's offset from the window's begin()
};

template <class Newlines = MemchrNewlines, class Sink, class FindColon = FirstColon>
StreamedLenient read_streamed_lenient_stanza(StreamWindow &window, Sink &&sink,
                                             FindColon &&find_colon = FindColon(),
                                             const CancelHook &cancel = CancelHook())
{
    if (!window.final() && window.spanning() && !streamed_detail::lenient_span_ends<Newlines>(window)) {
        if (cancel.stop_requested())
            return {StreamedStep::error, {LenientStatus::cancelled, 0, 0, 0}, -1};
        return {StreamedStep::need_more, {LenientStatus::incomplete, 0, 0, 0}, -1};
    }
    const char *const begin = window.begin();
    const ContentWindow content = {begin, static_cast<int64_t>(window.end() - begin), window.final()};
    const int64_t from = window.pos() - begin;
    const LenientResult r = read_lenient_stanza<Newlines>(content, from, sink, find_colon, cancel);
    // The lines this step read, where an armour line would be refused.
    int64_t read_end = from;
    switch (r.status) {
    case LenientStatus::incomplete:
        // Its end is looked for from here on; it is read again once it is whole.
        if (!window.spanning())
            window.start_span(window.position());
        return {StreamedStep::need_more, r, -1};
    case LenientStatus::ok:
        read_end = r.next;
        break;
    case LenientStatus::end:
        read_end = content.size;
        break;
    case LenientStatus::leading_blank:
    case LenientStatus::no_colon: {
        const char *line = begin + r.line;
        const void *nl = std::memchr(line, '\n', static_cast<size_t>(window.end() - line));
        read_end = nl ? static_cast<const char *>(nl) - begin : content.size;
        break;
    }
    case LenientStatus::sink_failed:
    case LenientStatus::cancelled:
        return {StreamedStep::error, r, -1};   // the caller's error stands
    }
    const int64_t armour = find_armour_line(begin + from, read_end - from);
    if (armour >= 0)
        return {StreamedStep::armour, r, from + armour};
    switch (r.status) {
    case LenientStatus::ok:
        window.advance_to(begin + r.next);
        return {StreamedStep::stanza, r, -1};
    case LenientStatus::end:
        return {StreamedStep::done, r, -1};
    default:
        return {StreamedStep::error, r, -1};
    }
}

}  // namespace dralvo

#endif
