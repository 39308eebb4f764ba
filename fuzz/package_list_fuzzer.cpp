// libFuzzer target over the Package-List tokenizer.
//
// Two readings of each input, both in heap buffers of exactly their size, so
// a read past the value trips AddressSanitizer:
// - the input itself: every range the sink gets lies inside the value, in
//   order, with the syntax it was read with; an error's line is the line its
//   offset lies on; a list that reads, written back out plainly, reads the
//   same;
// - a list generated from the input's bytes (names, words, extras whose
//   values may hold "=", the blanks between them, with or without the strict
//   reader's leading newline): it must read as exactly that list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package_list.h"
#include "require.h"
#include "value_input.h"

namespace {

using Entry = std::vector<std::string>;   // name, type, section, priority, key, value, ...

struct Read {
    bool ok;
    std::vector<Entry> entries;
};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_word(const std::string &w)
{
    if (w.empty())
        return false;
    for (char c : w)
        if (c == ' ' || c == '\t' || c == '\n')
            return false;
    return true;
}

Read read(const std::string &value)
{
    const ExactValue exact(value);
    const char *const begin = exact.begin();
    auto inside = [&](dralvo::ByteRange r) { return exact.inside(r); };
    Read out{false, {}};
    const char *last_end = begin;
    const dralvo::PackageListResult r =
        dralvo::parse_package_list(begin, exact.end(), [&](const dralvo::PackageListRanges &e) {
            REQUIRE(e.name.begin >= last_end && e.type.begin > e.name.end &&
                    e.section.begin > e.type.end && e.priority.begin > e.section.end &&
                    e.extras.begin >= e.priority.end);
            last_end = e.extras.end;
            Entry entry{inside(e.name), inside(e.type), inside(e.section), inside(e.priority)};
            for (const std::string &w : entry)
                REQUIRE(is_word(w));
            REQUIRE(is_alnum(entry[0][0]));
            for (char c : entry[0])
                REQUIRE(is_alnum(c) || c == '+' || c == '-' || c == '.');
            inside(e.extras);
            dralvo::for_each_extra(e.extras, [&](dralvo::ByteRange key, dralvo::ByteRange v) {
                entry.push_back(inside(key));
                entry.push_back(inside(v));
                REQUIRE(is_word(entry[entry.size() - 2]) && is_word(entry.back()));
                REQUIRE(entry[entry.size() - 2].find('=') == std::string::npos);
            });
            out.entries.push_back(entry);
            return true;
        });
    out.ok = r.error == dralvo::PackageListError::none;
    if (!out.ok) {
        REQUIRE(r.error != dralvo::PackageListError::sink_failed);
        require_place(value, r.where);
    }
    return out;
}

std::string write(const std::vector<Entry> &entries)
{
    std::string s;
    for (const Entry &e : entries) {
        s += "\n " + e[0] + " " + e[1] + " " + e[2] + " " + e[3];
        for (size_t i = 4; i + 1 < e.size(); i += 2)
            s += " " + e[i] + "=" + e[i + 1];
    }
    return s;
}

std::string blanks(Bytes &in, bool required)
{
    static const char *const choices[] = {" ", "  ", "\t", " \t ", ""};
    const char *b = choices[in.next() % 5];
    return required && !*b ? " " : b;
}

std::string word(Bytes &in, const char *first, const char *rest, size_t max_len)
{
    std::string w(1, first[in.next() % std::strlen(first)]);
    const size_t len = in.next() % max_len;
    for (size_t i = 0; i < len; ++i)
        w += rest[in.next() % std::strlen(rest)];
    return w;
}

std::string generate(Bytes &in, std::vector<Entry> &entries)
{
    static const char alnum[] = "abz09AZ";
    static const char name_rest[] = "abz09AZ+-.";
    static const char word_bytes[] = "abz09-/_!,.:+=\x80";
    static const char key_bytes[] = "abz09-_!";
    const unsigned count = in.next() % 5;
    std::string s = in.next() % 2 ? "\n" : "";
    for (unsigned i = 0; i < count; ++i) {
        if (i)
            s += "\n";
        Entry e{word(in, alnum, name_rest, 12), word(in, word_bytes, word_bytes, 6),
                word(in, word_bytes, word_bytes, 10), word(in, word_bytes, word_bytes, 10)};
        s += blanks(in, !s.empty() && s.back() == '\n') + e[0];
        for (int w = 1; w < 4; ++w)
            s += blanks(in, true) + e[w];
        const unsigned extras = in.next() % 4;
        for (unsigned x = 0; x < extras; ++x) {
            e.push_back(word(in, key_bytes, key_bytes, 8));
            e.push_back(word(in, word_bytes, word_bytes, 12));
            s += blanks(in, true) + e[e.size() - 2] + "=" + e.back();
        }
        s += blanks(in, false);
        entries.push_back(e);
    }
    if (count && in.next() % 2)
        s += "\n";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(input), size);
    const Read direct = read(value);
    if (direct.ok) {
        const Read again = read(write(direct.entries));
        REQUIRE(again.ok && again.entries == direct.entries);
    }

    Bytes in{input, input + size};
    std::vector<Entry> expected;
    const std::string generated = generate(in, expected);
    const Read made = read(generated);
    REQUIRE(made.ok);
    REQUIRE(made.entries == expected);
    return 0;
}
