// The strict reader (index_reader.h) over a stream window: one stanza at a
// time out of the chunks decoded so far.
//
// A stanza that reaches the window's end is not yet known to be whole (its
// last line may go on, or its blank line may follow in the next chunk): the
// caller extends the window and reads it again. The validity rule, a final
// blank line, is checked when the window reaches the content's end.
#ifndef DRALVO_STREAMED_STANZA_H
#define DRALVO_STREAMED_STANZA_H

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
    const StanzaResult r = parse_record<Newlines>(pos, end, sink, find_colon, cancel);
    if (r.status == StanzaStatus::unterminated)
        return {StreamedStep::need_more, r};
    if (r.status != StanzaStatus::ok)
        return {StreamedStep::error, r};
    window.advance_to(r.next);
    return {StreamedStep::stanza, r};
}

}  // namespace dralvo

#endif
