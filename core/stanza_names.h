// The field names of one lenient stanza, matched ignoring ASCII case: a
// name met again in the stanza, in any case, is the same field, as apt's
// TagSection finds one field (the last value) and python-debian's Deb822
// keeps one key (the first spelling, in the first one's place). The lenient
// reader asks this table of a stanza's names where its colon finder cannot
// tell a name apart from the others (lenient_reader.h) and hands the sink
// the first spelling, so a sink that sets a dict's item gets apt's value and
// python-debian's key.
//
// Open addressing over a byte of tags (0 for an empty slot) and the names'
// ranges: 32 names without an allocation, then twice the room each time it
// fills. Where it cannot grow (no memory, or the cap a test sets), it keeps
// what it has and says so, and the reader looks further back by scanning the
// stanza. Nothing here knows the interpreter.
#ifndef DRALVO_STANZA_NAMES_H
#define DRALVO_STANZA_NAMES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ascii_case.h"

namespace dralvo {

class StanzaNames {
public:
    enum class Seen { first, again, unknown };
    struct Found {
        Seen seen;
        const char *st;   // on again: the name's first spelling, of the same length
    };

    // `most`: the names it may hold before it stops growing (a test's cap).
    // Nothing is written until start(): most stanzas never need the table.
    explicit StanzaNames(size_t most = SIZE_MAX) : most_(most) {}

    // Empty, ready for a stanza's names.
    void start() { std::memset(inline_tags_, 0, sizeof inline_tags_); }
    ~StanzaNames()
    {
        if (names_ != inline_names_)
            std::free(names_);   // the block that holds the tags too
    }
    StanzaNames(const StanzaNames &) = delete;
    StanzaNames &operator=(const StanzaNames &) = delete;

    // first: the name [st, st + length) is new to the stanza, and is kept.
    // again: an earlier name is equal to it ignoring case; `st` is that one.
    // unknown: new, and the table is full: only a scan of the stanza's
    // earlier names can tell.
    Found find_or_add(const char *st, size_t length)
    {
        const uint32_t hash = folded_hash(st, length);
        const uint8_t tag = static_cast<uint8_t>(hash >> 24 | 0x80);   // bits the slot does not use
        size_t slot = hash & mask_;
        for (; tags_[slot]; slot = (slot + 1) & mask_) {
            const Name &n = names_[slot];
            if (tags_[slot] == tag && n.length == length && same_name_ignoring_case(n.st, st, length))
                return {Seen::again, n.st};
        }
        if (count_ == most_)
            return {Seen::unknown, nullptr};
        if (2 * (count_ + 1) > mask_ + 1) {
            if (!grow())
                return {Seen::unknown, nullptr};
            for (slot = hash & mask_; tags_[slot]; slot = (slot + 1) & mask_) {
            }
        }
        tags_[slot] = tag;
        names_[slot] = Name{st, length, hash};
        ++count_;
        return {Seen::first, nullptr};
    }

private:
    struct Name {
        const char *st;
        size_t length;
        uint32_t hash;
    };
    static constexpr size_t inline_slots = 64;

    // Names differ in their length and their bytes; case is folded (with a
    // few punctuation pairs that the comparison then tells apart). Nearly
    // every name is at most 16 bytes: two words cover it.
    static uint32_t folded_hash(const char *st, size_t length)
    {
        constexpr uint64_t fold = 0x2020202020202020ull;
        uint64_t h = (length + 1) * 0x9E3779B97F4A7C15ull;
        const auto mix = [&h](uint64_t w) { h = (h ^ w) * 0xFF51AFD7ED558CCDull; };
        if (length >= 8) {
            for (size_t i = 0; i + 8 < length; i += 8)
                mix(word<uint64_t>(st + i) | fold);
            mix(word<uint64_t>(st + length - 8) | fold);
        } else if (length >= 4) {
            const uint64_t ends = static_cast<uint64_t>(word<uint32_t>(st)) << 32 | word<uint32_t>(st + length - 4);
            mix(ends | fold);
        } else {
            uint64_t w = 0;
            for (size_t i = 0; i < length; ++i)
                w = w << 8 | static_cast<unsigned char>(st[i]);
            mix(w | fold);
        }
        return static_cast<uint32_t>(h >> 32);
    }

    template <class Word>
    static Word word(const char *p)
    {
        Word w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }

    bool grow()
    {
        const size_t slots = 2 * (mask_ + 1);
        if (slots > SIZE_MAX / (sizeof(Name) + 1))
            return false;
        void *block = std::malloc(slots * (sizeof(Name) + 1));
        if (!block)
            return false;
        Name *names = static_cast<Name *>(block);
        uint8_t *tags = reinterpret_cast<uint8_t *>(names + slots);
        std::memset(tags, 0, slots);
        for (size_t s = 0; s <= mask_; ++s) {
            if (!tags_[s])
                continue;
            size_t to = names_[s].hash & (slots - 1);
            while (tags[to])
                to = (to + 1) & (slots - 1);
            tags[to] = tags_[s];
            names[to] = names_[s];
        }
        if (names_ != inline_names_)
            std::free(names_);
        names_ = names;
        tags_ = tags;
        mask_ = slots - 1;
        return true;
    }

    size_t most_;
    size_t count_ = 0;
    size_t mask_ = inline_slots - 1;
    uint8_t *tags_ = inline_tags_;
    Name *names_ = inline_names_;
    uint8_t inline_tags_[inline_slots];
    Name inline_names_[inline_slots];   // only the slots a tag marks are read
};

}  // namespace dralvo

#endif
