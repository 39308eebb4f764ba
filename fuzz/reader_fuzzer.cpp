// libFuzzer target over the index reader: the input is a whole index file.
//
// The file sits in a heap buffer of exactly its size, so AddressSanitizer
// stops any read past its last byte (a real mapping would hide one up to the
// page end). Every step is checked against a plain, byte-at-a-time reading of
// the same stanza; any disagreement or broken bound aborts. The field names
// also go through key memos, as the module's do, checked against a table;
// every newline scanner must read as the memchr one does; and a reading
// through a field filter must give the full reading's fields of those names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "field_filter.h"
#include "index_reader.h"
#include "key_memo.h"
#include "require.h"

namespace {

struct Field {
    const char *key_st, *key_end, *val_st, *val_end;
    bool operator==(const Field &o) const
    {
        return key_st == o.key_st && key_end == o.key_end && val_st == o.val_st &&
               val_end == o.val_end;
    }
};

struct Expected {
    dralvo::StanzaStatus status;
    std::vector<Field> fields;   // fields handed out before any failure
    const char *line;            // on failure: the offending logical line
};

// A key memo used as the module uses it, beside a plain table of the names
// it was given room for. Each line is split by the memo (`split`), which may
// recognise the expected name; the sink then gets that ref, or looks the name
// up and adds it while there is room (`see`). Every ref handed back must be
// the one of an equal name.
template <unsigned Capacity>
struct CheckedMemo {
    dralvo::KeyMemo<size_t, Capacity> memo{};      // refs: 1 + index into `names`
    std::deque<std::string> names;                 // elements never move
    std::unordered_map<std::string, size_t> refs;

    dralvo::LineSplit<size_t> split(const char *line, const char *line_end)
    {
        return memo.split_line(line, line_end);
    }

    void see(const char *st, size_t length, size_t known)
    {
        const std::string name(st, length);
        const auto it = refs.find(name);
        const size_t ref = it == refs.end() ? 0 : it->second;
        if (known) {
            REQUIRE(known == ref);
            return;
        }
        REQUIRE(memo.find(st, length) == ref);
        if (ref)
            return;
        const bool room = names.size() < Capacity;
        if (room) {
            names.push_back(name);
            refs[name] = names.size();
        }
        const std::string &kept = room ? names.back() : name;
        REQUIRE(memo.add(kept.data(), length, names.size()) == room);
    }

    ~CheckedMemo()
    {
        size_t released = 0;
        memo.clear([&](size_t ref) { REQUIRE(ref == ++released); });
        REQUIRE(released == names.size());
        REQUIRE(memo.find("", 0) == 0 && memo.expected() == nullptr);
    }
};

// The stanza at `start` as the format describes it, one byte at a time:
// it ends at the first "\n\n"; a logical line ends at the first newline not
// followed by a space or tab; a line is split at its first colon.
Expected read_slowly(const char *start, const char *file_end)
{
    const char *end = start;
    while (!(end[0] == '\n' && end[1] == '\n'))
        ++end;   // the file's final pair lies at or after `start`
    Expected e{dralvo::StanzaStatus::ok, {}, nullptr};
    if (start < end && (*start == ' ' || *start == '\t'))
        return {dralvo::StanzaStatus::leading_blank, {}, start};
    for (const char *p = start; p < end;) {
        const char *line_end = p;
        for (;;) {
            while (*line_end != '\n')
                ++line_end;
            if (line_end + 1 < file_end && (line_end[1] == ' ' || line_end[1] == '\t'))
                ++line_end;
            else
                break;
        }
        const char *colon = p;
        while (colon < line_end && *colon != ':')
            ++colon;
        if (colon == line_end) {
            e.status = dralvo::StanzaStatus::no_colon;
            e.line = p;
            return e;
        }
        const char *value = colon + 1;
        if (*value == ' ')
            ++value;
        e.fields.push_back({p, colon, value, line_end});
        p = line_end + 1;
    }
    return e;
}

// The fields of the stanza at `pos` and how its step ended, newlines found by
// `Newlines`; every scanner must agree with every other on every input.
template <class Newlines>
std::pair<dralvo::StanzaResult, std::vector<Field>> read_with(const char *pos, const char *file_end)
{
    std::vector<Field> fields;
    const dralvo::StanzaResult r = dralvo::parse_record<Newlines>(
        pos, file_end,
        [&](const char *key_st, dralvo::LineSplit<dralvo::NothingKnown> split, const char *val_st,
            const char *val_end) {
            fields.push_back({key_st, split.colon, val_st, val_end});
            return true;
        });
    return {r, fields};
}

template <class Newlines>
void require_same_reading(const char *pos, const char *file_end, const dralvo::StanzaResult &r,
                          const std::vector<Field> &fields)
{
    const auto other = read_with<Newlines>(pos, file_end);
    REQUIRE(other.first.status == r.status && other.first.next == r.next &&
            other.first.line == r.line);
    REQUIRE(other.second == fields);
}

// A name in ASCII lower case: the filter matches names ignoring ASCII case.
std::string ascii_lower(std::string name)
{
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// A field filter over a set of names drawn from the file itself (the bytes
// before the first colon of a line, where there is one), some in and some
// out as `seed` picks them, some in another case, with a name the file may
// lack. It is used as the module uses it: the filter is asked once per name
// while the memo has room (a small one here, so it fills), its answer kept
// with the name.
struct CheckedFilter {
    std::set<std::string> chosen;   // as given to the filter
    std::set<std::string> folded;   // in lower case, to decide what it must want
    std::vector<dralvo::FieldName> array;
    dralvo::FieldFilter filter{};

    struct Ref {
        size_t id;   // 0: none
        bool wanted;
    };
    dralvo::KeyMemo<Ref, 4> memo{};
    std::deque<std::string> kept;   // the memo's names

    CheckedFilter(const char *data, size_t size, unsigned seed)
    {
        chosen.insert("Package");
        for (const char *line = data; line < data + size;) {
            const char *end = static_cast<const char *>(std::memchr(line, '\n', data + size - line));
            if (!end)
                break;
            const char *colon = static_cast<const char *>(std::memchr(line, ':', end - line));
            if (colon) {
                const std::string name(line, colon);
                const size_t pick = (std::hash<std::string>()(name) + seed) % 4;
                if (pick == 1 || pick == 2)
                    chosen.insert(name);
                else if (pick == 3)
                    chosen.insert(ascii_lower(name));
            }
            line = end + 1;
        }
        for (const std::string &name : chosen) {
            array.push_back({name.data(), name.size()});
            folded.insert(ascii_lower(name));
        }
        if (seed & 1)
            array.push_back(array.front());   // a name given twice
        filter.set(array.data(), array.size());
    }

    bool wants(const char *st, size_t length, Ref known)
    {
        const bool expected = folded.count(ascii_lower(std::string(st, length))) != 0;
        REQUIRE(filter.wants(st, length) == expected);
        Ref ref = known.id ? known : memo.find(st, length);
        if (!ref.id && !memo.full()) {
            kept.emplace_back(st, length);
            ref = Ref{kept.size(), filter.wants(st, length)};
            REQUIRE(memo.add(kept.back().data(), length, ref));
        }
        REQUIRE(!ref.id || ref.wanted == expected);
        return expected;
    }

    // The stanza at `pos` read with the filter must give exactly the chosen
    // fields of the full reading, in order, and end the same way.
    void require_filtered(const char *pos, const char *file_end, const dralvo::StanzaResult &r,
                          const std::vector<Field> &fields)
    {
        std::vector<Field> picked;
        const dralvo::StanzaResult mine = dralvo::parse_record(
            pos, file_end,
            [&](const char *key_st, const dralvo::LineSplit<Ref> &split, const char *val_st,
                const char *val_end) {
                if (wants(key_st, static_cast<size_t>(split.colon - key_st), split.known))
                    picked.push_back({key_st, split.colon, val_st, val_end});
                return true;
            },
            [&](const char *line, const char *line_end) { return memo.split_line(line, line_end); });
        REQUIRE(mine.status == r.status && mine.next == r.next && mine.line == r.line);
        std::vector<Field> expected;
        for (const Field &f : fields)
            if (folded.count(ascii_lower(std::string(f.key_st, f.key_end))))
                expected.push_back(f);
        REQUIRE(picked == expected);
    }
};

// Non-overlapping "\n\n" pairs bound the number of successful steps: each one
// consumes a pair of its own.
size_t blank_line_pairs(const char *data, size_t size)
{
    size_t pairs = 0;
    for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] == '\n' && data[i + 1] == '\n') {
            ++pairs;
            ++i;
        }
    return pairs;
}

// The reading checked in full (memos, the plain reading) finds newlines as
// the module does on this machine; the memchr scanner must give the same
// steps and fields, and so must the AVX2 one where the CPU has it.
#if DRALVO_WIDE_SCAN
const bool cpu_has_avx2 = dralvo::cpu_has_avx2();
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    std::unique_ptr<char[]> copy(new char[size]);
    if (size)
        std::memcpy(copy.get(), input, size);
    const char *data = copy.get();
    const char *const file_end = data + size;
    const int64_t file_size = static_cast<int64_t>(size);

    const bool valid = dralvo::check_mapping(data, file_size);
    REQUIRE(valid == (size >= 2 && data[size - 1] == '\n' && data[size - 2] == '\n'));
    if (!valid)
        return 0;

    // The module's capacity, and one small enough to fill on every run.
    CheckedMemo<128> memo;
    CheckedMemo<2> small_memo;
    CheckedFilter filtered(data, size, static_cast<unsigned char>(data[0]));
    const size_t max_steps = blank_line_pairs(data, size);
    size_t steps = 0;
    const char *pos = data;
    while (!dralvo::stanza_iteration_done(data, file_size, pos)) {
        REQUIRE(steps < max_steps);
        ++steps;
        const Expected expected = read_slowly(pos, file_end);

        // Both memos split every line; each one's ref must reach the sink
        // with the line it recognised.
        struct BothKnown {
            size_t ref, small_ref;
        };
        std::vector<Field> fields;
        const dralvo::StanzaResult r = dralvo::parse_record<dralvo::MemchrNewlines>(
            pos, file_end,
            [&](const char *key_st, const dralvo::LineSplit<BothKnown> &split,
                const char *val_st, const char *val_end) {
                const char *key_end = split.colon;
                REQUIRE(pos <= key_st && key_st <= key_end && key_end < val_st);
                REQUIRE(val_st <= val_end && val_end < file_end);
                REQUIRE(*key_end == ':' && *val_end == '\n');
                REQUIRE(key_st == pos || key_st[-1] == '\n');
                REQUIRE(*key_st != ' ' && *key_st != '\t');
                fields.push_back({key_st, key_end, val_st, val_end});
                const size_t length = static_cast<size_t>(key_end - key_st);
                memo.see(key_st, length, split.known.ref);
                small_memo.see(key_st, length, split.known.small_ref);
                return true;
            },
            [&](const char *line, const char *line_end) {
                // Whatever the memos expect, the split is at the first colon.
                const char *first = dralvo::FirstColon::first_colon(line, line_end);
                const dralvo::LineSplit<size_t> big = memo.split(line, line_end);
                const dralvo::LineSplit<size_t> small = small_memo.split(line, line_end);
                REQUIRE(big.colon == first && small.colon == first);
                return dralvo::LineSplit<BothKnown>{first, {big.known, small.known}};
            });

        REQUIRE(r.status == expected.status);
        REQUIRE(fields == expected.fields);
#if DRALVO_WIDE_SCAN
        if (cpu_has_avx2)
            require_same_reading<dralvo::WideNewlines<dralvo::Avx2Block>>(pos, file_end, r, fields);
#endif
        filtered.require_filtered(pos, file_end, r, fields);
        if (r.status != dralvo::StanzaStatus::ok) {
            REQUIRE(r.line == expected.line);
            return 0;   // a failed step leaves the position where it was
        }
        // Every field lies before the stanza's blank line, which `next` follows.
        REQUIRE(r.next > pos && r.next <= file_end);
        REQUIRE(r.next[-1] == '\n' && r.next[-2] == '\n');
        for (const Field &f : fields)
            REQUIRE(f.val_end <= r.next - 2);
        REQUIRE(memmem(pos, static_cast<size_t>(r.next - 1 - pos), "\n\n", 2) == nullptr);
        pos = r.next;
    }
    REQUIRE(pos <= file_end);
    return 0;
}
