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
    const char *const begin = window.begin();
    const ContentWindow content = {begin, static_cast<int64_t>(window.end() - begin), window.final()};
    const int64_t from = window.pos() - begin;
    const LenientResult r = read_lenient_stanza<Newlines>(content, from, sink, find_colon, cancel);
    // The lines this step read, where an armour line would be refused.
    int64_t read_end = from;
    switch (r.status) {
    case LenientStatus::incomplete:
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
