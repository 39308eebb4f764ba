// libFuzzer target over the checksum table tokenizer.
//
// Two readings of each input, both in heap buffers of exactly their size, so
// a read past the value trips AddressSanitizer:
// - the input itself: every range the sink gets lies inside the value, in
//   order, with the syntax it was read with; an error's line is the line its
//   offset lies on; a table that reads, written back out plainly, reads the
//   same, and reads under the digest kind its lengths name;
// - a table generated from the input's bytes (digests, sizes with leading
//   zeros up to 2^64-1, names, the blanks between them, with or without the
//   strict reader's leading newline): it must read as exactly that table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checksum_table.h"
#include "require.h"
#include "value_input.h"

namespace {

struct Entry {
    std::string digest;
    uint64_t size;
    std::string name;
    bool operator==(const Entry &o) const
    {
        return digest == o.digest && size == o.size && name == o.name;
    }
};

struct Read {
    bool ok;
    std::vector<Entry> entries;
};

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Read read(const std::string &value, dralvo::DigestKind kind)
{
    const ExactValue exact(value);
    const char *const begin = exact.begin();
    auto inside = [&](dralvo::ByteRange r) {
        REQUIRE(!r.empty());
        return exact.inside(r);
    };
    Read out{false, {}};
    const char *last_end = begin;
    const dralvo::ChecksumResult r =
        dralvo::parse_checksums(begin, exact.end(), kind, [&](const dralvo::FileEntryRanges &e) {
            REQUIRE(e.digest.begin >= last_end && e.name.begin > e.digest.end);
            last_end = e.name.end;
            Entry entry{inside(e.digest), e.size, inside(e.name)};
            for (char c : entry.digest)
                REQUIRE(is_hex(c));
            for (char c : entry.name)
                REQUIRE(c != ' ' && c != '\t' && c != '\n');
            if (kind != dralvo::DigestKind::any)
                REQUIRE(entry.digest.size() == dralvo::digest_length(kind));
            out.entries.push_back(entry);
            return true;
        });
    out.ok = r.error == dralvo::ChecksumError::none;
    if (!out.ok) {
        REQUIRE(r.error != dralvo::ChecksumError::sink_failed);
        require_place(value, r.where);
    }
    return out;
}

std::string write(const std::vector<Entry> &entries)
{
    std::string s;
    for (const Entry &e : entries)
        s += "\n " + e.digest + " " + std::to_string(e.size) + " " + e.name;
    return s;
}

const char *const blank_choices[] = {" ", "  ", "\t", " \t ", "        "};

std::string blanks(Bytes &in, bool required)
{
    const unsigned pick = in.next() % 6;
    if (pick == 5)
        return required ? " " : "";
    return blank_choices[pick];
}

std::string generate(Bytes &in, std::vector<Entry> &entries)
{
    static const char hex_digits[] = "0123456789abcdefABCDEF";
    static const char name_bytes[] = "abz09._-+~/:=,\x80\xff";
    const unsigned count = in.next() % 5;
    std::string s = in.next() % 2 ? "\n" : "";
    for (unsigned i = 0; i < count; ++i) {
        if (i)
            s += "\n";
        Entry e;
        const unsigned digest_length = 1 + in.next() % 130;
        for (unsigned d = 0; d < digest_length; ++d)
            e.digest += hex_digits[in.next() % (sizeof hex_digits - 1)];
        e.size = 0;
        for (int b = 0; b < 8; ++b)
            e.size = (e.size << 8) | in.next();
        e.size >>= in.next() % 64;
        const unsigned name_length = 1 + in.next() % 20;
        for (unsigned n = 0; n < name_length; ++n)
            e.name += name_bytes[in.next() % (sizeof name_bytes - 1)];
        s += blanks(in, !s.empty() && s.back() == '\n') + e.digest + blanks(in, true) +
             std::string(in.next() % 3, '0') + std::to_string(e.size) + blanks(in, true) + e.name +
             blanks(in, false);
        entries.push_back(e);
    }
    if (count && in.next() % 2)
        s += "\n";
    return s;
}

dralvo::DigestKind kind_of_length(size_t length)
{
    for (dralvo::DigestKind k : {dralvo::DigestKind::md5, dralvo::DigestKind::sha1,
                                 dralvo::DigestKind::sha256, dralvo::DigestKind::sha512})
        if (dralvo::digest_length(k) == length)
            return k;
    return dralvo::DigestKind::any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(input), size);
    const Read direct = read(value, dralvo::DigestKind::any);
    if (direct.ok) {
        const Read again = read(write(direct.entries), dralvo::DigestKind::any);
        REQUIRE(again.ok && again.entries == direct.entries);
        if (!direct.entries.empty()) {
            const size_t length = direct.entries[0].digest.size();
            bool same_length = true;
            for (const Entry &e : direct.entries)
                same_length = same_length && e.digest.size() == length;
            const dralvo::DigestKind kind = kind_of_length(length);
            if (kind != dralvo::DigestKind::any)
                REQUIRE(read(value, kind).ok == same_length);
        }
    }

    Bytes in{input, input + size};
    std::vector<Entry> expected;
    const std::string generated = generate(in, expected);
    const Read made = read(generated, dralvo::DigestKind::any);
    REQUIRE(made.ok);
    REQUIRE(made.entries == expected);
    return 0;
}
