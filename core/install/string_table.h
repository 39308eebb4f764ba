// Interned byte strings: each distinct string gets a small id once, so that
// package names and versions compare as integers and are stored once, apart
// from the index files they were read from (which need not stay mapped).
#ifndef DRALVO_INSTALL_STRING_TABLE_H
#define DRALVO_INSTALL_STRING_TABLE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_range.h"

namespace dralvo {
namespace install {

constexpr uint32_t no_id = UINT32_MAX;

class StringTable {
public:
    StringTable() { slots_.assign(1024, no_id); }

    // The id of [p, p + n), made on first sight.
    uint32_t intern(const char *p, size_t n)
    {
        const uint64_t h = hash(p, n);
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t id = slots_[i];
            if (id == no_id) {
                const uint32_t made = add(p, n, h);
                slots_[i] = made;
                if (strings_.size() * 2 > slots_.size())
                    grow();
                return made;
            }
            const Entry &e = strings_[id];
            if (e.hash == h && e.size == n && std::memcmp(e.data, p, n) == 0)
                return id;
        }
    }
    uint32_t intern(ByteRange r) { return intern(r.begin, r.size()); }

    // The id of a string already interned, or no_id.
    uint32_t find(const char *p, size_t n) const
    {
        const uint64_t h = hash(p, n);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t id = slots_[i];
            if (id == no_id)
                return no_id;
            const Entry &e = strings_[id];
            if (e.hash == h && e.size == n && std::memcmp(e.data, p, n) == 0)
                return id;
        }
    }

    ByteRange text(uint32_t id) const
    {
        const Entry &e = strings_[id];
        return {e.data, e.data + e.size};
    }
    size_t size() const { return strings_.size(); }

private:
    struct Entry {
        const char *data;
        uint32_t size;
        uint64_t hash;
    };

    static uint64_t hash(const char *p, size_t n)
    {
        uint64_t h = 0xcbf29ce484222325ull ^ n;   // FNV-1a, then a final mix
        for (size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ull;
        return h ^ (h >> 32);
    }

    uint32_t add(const char *p, size_t n, uint64_t h)
    {
        // Strings live in chunks that never move, so entries may point at them.
        if (chunk_left_ < n) {
            const size_t size = n > chunk_size ? n : chunk_size;
            chunks_.emplace_back(new char[size]);
            chunk_next_ = chunks_.back().get();
            chunk_left_ = size;
        }
        std::memcpy(chunk_next_, p, n);
        strings_.push_back({chunk_next_, static_cast<uint32_t>(n), h});
        chunk_next_ += n;
        chunk_left_ -= n;
        return static_cast<uint32_t>(strings_.size() - 1);
    }

    void grow()
    {
        std::vector<uint32_t> bigger(slots_.size() * 2, no_id);
        const size_t mask = bigger.size() - 1;
        for (uint32_t id = 0; id < strings_.size(); ++id) {
            size_t i = strings_[id].hash & mask;
            while (bigger[i] != no_id)
                i = (i + 1) & mask;
            bigger[i] = id;
        }
        slots_.swap(bigger);
    }

    static constexpr size_t chunk_size = 1u << 16;
    std::vector<Entry> strings_;
    std::vector<uint32_t> slots_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char *chunk_next_ = nullptr;
    size_t chunk_left_ = 0;
};

}  // namespace install
}  // namespace dralvo

#endif
