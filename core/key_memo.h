// Key memo: a parser's table of the field-name objects it has made.
//
// Every stanza repeats the same few dozen field names, so a parser hands out
// the key object it made for an earlier equal name instead of a new one: the
// object and its cached hash are reused, and nothing is allocated. Names are
// matched by their bytes (length, then memcmp); the slot hash only picks where
// to look. The table is bounded: once it is full, later names are simply not
// remembered, so a file of endless distinct names cannot grow it.
//
// Fields come in much the same order in every stanza, so the memo also notes
// which name followed each one last time: `expected()` is the likely next
// name, which `split_line` tests against the line itself before any search.
// The memo is the readers' colon finder: each line's split comes with the
// ref of its name, and says whether the name was remembered; the memo also
// says whether two of its names differ in case only, which the lenient
// reader's one field per name asks.
//
// Nothing here knows the interpreter: `Ref` is whatever the caller keeps per
// name (a counted object reference), stored and handed back, never touched.
// All-zero memory is an empty memo, so it can live inside a record that a
// zero-filling allocator made, without a constructor.
#ifndef DRALVO_KEY_MEMO_H
#define DRALVO_KEY_MEMO_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ascii_case.h"
#include "index_reader.h"

namespace dralvo {

template <class Ref, unsigned Capacity>
struct KeyMemo {
    static_assert(Capacity > 0 && Capacity <= 128 && (Capacity & (Capacity - 1)) == 0,
                  "entry numbers fit a byte; slot numbers are masked");
    static constexpr unsigned slot_count = 2 * Capacity;   // at most half full

    struct Entry {
        const char *bytes;   // the name, owned by `ref`'s object
        size_t length;
        Ref ref;
    };

    // Entry numbers are 1 + the index into `entries`; 0 stands for none.
    unsigned count;
    bool case_variants;              // two of the names are equal ignoring ASCII case
    uint8_t last;                    // the entry found or added last
    uint8_t follower[Capacity + 1];  // follower[n]: the entry found after entry n
    uint8_t slots[slot_count];
    Entry entries[Capacity];

    // The entry that followed the last one found, the last time; or null.
    const Entry *expected() const
    {
        const unsigned n = follower[last];
        return n ? &entries[n - 1] : nullptr;
    }

    // The caller found the expected name: make it the last one found.
    Ref take_expected()
    {
        last = follower[last];
        return entries[last - 1].ref;
    }

    // The split of the line [line, line_end) at its first colon, with the
    // ref remembered for its name (a null Ref for a name not remembered, or
    // a line without a colon). The expected name is tried first, against the
    // line itself: remembered names were cut at a first colon and hold none,
    // so the colon after the expected name is the line's first.
    LineSplit<Ref> split_line(const char *line, const char *line_end)
    {
        const Entry *e = expected();
        if (e && e->length < static_cast<size_t>(line_end - line) && line[e->length] == ':' &&
            same_bytes(line, e->bytes, e->length))
            return {line + e->length, take_expected(), true};
        const char *colon = FirstColon::first_colon(line, line_end);
        const unsigned n = colon ? find_entry(line, static_cast<size_t>(colon - line)) : 0;
        return {colon, n ? entries[n - 1].ref : Ref(), n != 0};
    }

    // Whether two remembered names are one ignoring ASCII case: until then
    // a line whose name is remembered has no case variant among the others
    // (the lenient reader's one field per name).
    bool has_case_variants() const { return case_variants; }

    // The memo is a colon finder (parse_record's): split_line.
    LineSplit<Ref> operator()(const char *line, const char *line_end)
    {
        return split_line(line, line_end);
    }

    // The ref remembered for the name [st, st + length), or a null Ref.
    Ref find(const char *st, size_t length)
    {
        const unsigned n = find_entry(st, length);
        return n ? entries[n - 1].ref : Ref();
    }

    bool full() const { return count == Capacity; }

    // Remembers `ref` for a name not yet remembered, whose bytes stay valid as
    // long as the ref is kept. False, keeping nothing, once the memo is full.
    bool add(const char *bytes, size_t length, Ref ref)
    {
        if (count == Capacity)
            return false;
        unsigned s = slot_of(bytes, length);
        while (slots[s] != 0)
            s = (s + 1) & (slot_count - 1);
        for (unsigned i = 0; i < count && !case_variants; ++i)
            case_variants = entries[i].length == length &&
                            same_name_ignoring_case(entries[i].bytes, bytes, length);
        entries[count] = Entry{bytes, length, ref};
        slots[s] = static_cast<uint8_t>(++count);
        follow(count);
        return true;
    }

    // Hands every remembered ref to `release` and leaves the memo empty.
    template <class Release>
    void clear(Release &&release)
    {
        for (unsigned i = 0; i < count; ++i)
            release(entries[i].ref);
        std::memset(static_cast<void *>(this), 0, sizeof *this);
    }

private:
    // The entry number of the name [st, st + length), followed; or 0.
    unsigned find_entry(const char *st, size_t length)
    {
        for (unsigned s = slot_of(st, length);; s = (s + 1) & (slot_count - 1)) {
            const unsigned n = slots[s];
            if (n == 0)
                return 0;
            const Entry &e = entries[n - 1];
            if (e.length == length && std::memcmp(e.bytes, st, length) == 0) {
                follow(n);
                return n;
            }
        }
    }

    // memcmp(a, b, n) == 0 without a call for names up to 16 bytes, nearly
    // all of them: two overlapping words from each side cover every byte.
    static bool same_bytes(const char *a, const char *b, size_t n)
    {
        if (n >= 8 && n <= 16)
            return word<uint64_t>(a) == word<uint64_t>(b) &&
                   word<uint64_t>(a + n - 8) == word<uint64_t>(b + n - 8);
        if (n >= 4 && n < 8)
            return word<uint32_t>(a) == word<uint32_t>(b) &&
                   word<uint32_t>(a + n - 4) == word<uint32_t>(b + n - 4);
        return std::memcmp(a, b, n) == 0;
    }

    template <class Word>
    static Word word(const char *p)
    {
        Word w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }

    void follow(unsigned n)
    {
        follower[last] = static_cast<uint8_t>(n);
        last = static_cast<uint8_t>(n);
    }

    // Field names differ mostly in length and in their first and last bytes.
    static unsigned slot_of(const char *st, size_t length)
    {
        uint32_t h = static_cast<uint32_t>(length);
        if (length) {
            h = h * 31 + static_cast<uint8_t>(st[0]);
            h = h * 31 + static_cast<uint8_t>(st[length / 2]);
            h = h * 31 + static_cast<uint8_t>(st[length - 1]);
        }
        return ((h * 0x9E3779B1u) >> 16) & (slot_count - 1);
    }
};

}  // namespace dralvo

#endif
