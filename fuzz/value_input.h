// What the fuzzers of field values share (checksum tables, Package-List,
// relations): the value in a heap buffer of exactly its size, so that a read
// past it trips AddressSanitizer; the check of an error's place; and the
// bytes a generated value is drawn from.
#ifndef DRALVO_FUZZ_VALUE_INPUT_H
#define DRALVO_FUZZ_VALUE_INPUT_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "byte_range.h"
#include "require.h"

class ExactValue {
public:
    explicit ExactValue(const std::string &value)
        : copy_(new char[value.size() ? value.size() : 1]), size_(value.size())
    {
        std::memcpy(copy_.get(), value.data(), value.size());
    }

    const char *begin() const { return copy_.get(); }
    const char *end() const { return copy_.get() + size_; }

    // The bytes of `r`, a range the tokenizer handed out: it must lie inside
    // the value, or be the null range of a part that is not there.
    std::string inside(dralvo::ByteRange r) const
    {
        REQUIRE((!r.begin && !r.end) || (begin() <= r.begin && r.begin <= r.end && r.end <= end()));
        return std::string(r.begin, r.end);
    }

private:
    std::unique_ptr<char[]> copy_;
    size_t size_;
};

// An error's place in `value`: its offset inside, its line the one the
// offset lies on.
template <class Place>
void require_place(const std::string &value, const Place &where)
{
    REQUIRE(where.offset <= value.size());
    size_t line = 1;
    for (size_t i = 0; i < where.offset; ++i)
        line += value[i] == '\n';
    REQUIRE(where.line == line);
}

// Draws bytes from the input, then zeros once it runs out.
struct Bytes {
    const uint8_t *p, *end;
    unsigned next() { return p < end ? *p++ : 0; }
    bool more() const { return p < end; }
};

#endif
