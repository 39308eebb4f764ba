// The lines of a field value that holds a table, one entry a line (Files,
// Checksums-*, Package-List): the words of each line and where each lies.
//
// A strict reader's value starts with the newline after the colon and a
// lenient one's does not, so a blank first line is no line of the table; a
// final newline ends the last line. Words are split by spaces and tabs.
// Every search is bounded by the value's end.
#ifndef DRALVO_VALUE_LINES_H
#define DRALVO_VALUE_LINES_H

#include <cstddef>
#include <cstring>

#include "blank.h"
#include "byte_range.h"

namespace dralvo {

// Where a problem lies: its byte offset in the value and the 1-based number
// of its line, the first line being the text right after the colon.
struct ValuePosition {
    size_t offset;
    size_t line;
};

inline const char *skip_blanks(const char *p, const char *end)
{
    while (p < end && is_blank(*p))
        ++p;
    return p;
}

inline const char *word_end(const char *p, const char *end)
{
    while (p < end && !is_blank(*p))
        ++p;
    return p;
}

class ValueLines {
public:
    ValueLines(const char *begin, const char *end) : begin_(begin), end_(end), next_(begin)
    {
        const char *first_end = line_end(begin);
        if (skip_blanks(begin, first_end) == first_end) {
            // The blank text after the colon (all of an empty value).
            number_ = 1;
            next_ = first_end;
            step_past(first_end);
        }
    }

    // The next line, without its newline; false after the last.
    bool next(ByteRange &line)
    {
        if (done_)
            return false;
        const char *e = line_end(next_);
        line = {next_, e};
        ++number_;
        step_past(e);
        return true;
    }

    size_t number() const { return number_; }
    ValuePosition at(const char *p) const { return {static_cast<size_t>(p - begin_), number_}; }

private:
    const char *line_end(const char *p) const
    {
        if (p == end_)
            return end_;   // memchr wants a valid pointer even for no bytes
        const void *nl = std::memchr(p, '\n', static_cast<size_t>(end_ - p));
        return nl ? static_cast<const char *>(nl) : end_;
    }

    // Moves past the line ending at e; a final newline starts no line.
    void step_past(const char *e)
    {
        if (e == end_ || e + 1 == end_)
            done_ = true;
        else
            next_ = e + 1;
    }

    const char *begin_;
    const char *end_;
    const char *next_;
    size_t number_ = 0;
    bool done_ = false;
};

}  // namespace dralvo

#endif
