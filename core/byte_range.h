// A half-open range of bytes inside a caller's buffer: what the tokenizers
// hand their sinks instead of copies.
#ifndef DRALVO_BYTE_RANGE_H
#define DRALVO_BYTE_RANGE_H

#include <cstddef>

namespace dralvo {

struct ByteRange {
    const char *begin;
    const char *end;
    bool empty() const { return begin == end; }
    size_t size() const { return static_cast<size_t>(end - begin); }
};

}  // namespace dralvo

#endif
