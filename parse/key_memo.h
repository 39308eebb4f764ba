// Key memo: a parser's table of the field-name objects it has made.
//
// Every stanza repeats the same few dozen field names, so a parser hands out
// the key object it made for an earlier equal name instead of a new one: the
// object and its cached hash are reused, and nothing is allocated. Names are
// matched by their bytes (length, then memcmp); the slot hash only picks where
// to look. The table is bounded: once it is full, later names are simply not
// remembered, so a file of endless distinct names cannot grow it.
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
#include <type_traits>

namespace dralvo {

template <class Ref, unsigned Capacity>
struct KeyMemo {
    static_assert(Capacity > 0 && Capacity <= 128 && (Capacity & (Capacity - 1)) == 0,
                  "a slot holds an entry number in one byte; slot numbers are masked");
    static constexpr unsigned slot_count = 2 * Capacity;   // at most half full

    struct Entry {
        const char *bytes;   // the name, owned by `ref`'s object
        size_t length;
        Ref ref;
    };

    unsigned count;
    uint8_t slots[slot_count];   // 0: empty; else 1 + index into entries
    Entry entries[Capacity];

    // The ref remembered for the name [st, st + length), or a null Ref.
    Ref find(const char *st, size_t length) const
    {
        for (unsigned s = slot_of(st, length);; s = (s + 1) & (slot_count - 1)) {
            const unsigned i = slots[s];
            if (i == 0)
                return Ref();
            const Entry &e = entries[i - 1];
            if (e.length == length && std::memcmp(e.bytes, st, length) == 0)
                return e.ref;
        }
    }

    // Remembers `ref` for a name not yet remembered, whose bytes stay valid as
    // long as the ref is kept. False, keeping nothing, once the memo is full.
    bool add(const char *bytes, size_t length, Ref ref)
    {
        if (count == Capacity)
            return false;
        unsigned s = slot_of(bytes, length);
        while (slots[s] != 0)
            s = (s + 1) & (slot_count - 1);
        entries[count] = Entry{bytes, length, ref};
        slots[s] = static_cast<uint8_t>(++count);
        return true;
    }

    // Hands every remembered ref to `release` and leaves the memo empty.
    template <class Release>
    void clear(Release &&release)
    {
        for (unsigned i = 0; i < count; ++i)
            release(entries[i].ref);
        count = 0;
        std::memset(slots, 0, sizeof slots);
    }

private:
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
