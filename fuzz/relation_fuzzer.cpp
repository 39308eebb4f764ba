// libFuzzer target over the relation tokenizer.
//
// Two readings of each input, both in heap buffers of exactly their size, so
// a read past the value trips AddressSanitizer:
// - the input itself: every range the sink gets lies inside the value, every
//   part has the syntax it was read with, and a value that parses, written
//   back out in the canonical spelling, parses to the same structure;
// - a value generated from the input's bytes (names, qualifiers, operators,
//   versions, restrictions and the white space between them, or none): it
//   must parse, to exactly the structure it was made from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/relation_alternative.h"
#include "relation_tokenizer.h"
#include "require.h"
#include "value_input.h"

namespace {


bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_of(const std::string &s, const char *extra)
{
    for (char c : s)
        if (!is_alnum(c) && (!c || !std::strchr(extra, c)))
            return false;
    return true;
}

bool valid_word(const std::string &w, const char *extra)
{
    const size_t start = !w.empty() && w[0] == '!' ? 1 : 0;
    return w.size() > start && is_alnum(w[start]) && all_of(w.substr(start + 1), extra);
}

struct Parsed {
    bool ok;
    Groups groups;
    dralvo::RelationResult result;
};

// Parses `value` from an exact-size copy, checking every range it is given.
Parsed parse(const std::string &value)
{
    const ExactValue exact(value);
    const char *const begin = exact.begin();
    auto inside = [&](dralvo::ByteRange r) { return exact.inside(r); };

    Parsed out{false, {}, {}};
    const char *last_end = begin;
    out.result = dralvo::parse_relations(begin, exact.end(), [&](const dralvo::Relation &r, bool starts) {
        REQUIRE(starts || !out.groups.empty());
        REQUIRE(r.name.begin >= last_end);   // in order, never overlapping
        last_end = r.name.end;
        if (starts)
            out.groups.emplace_back();
        Alt a;
        a.name = inside(r.name);
        a.archqual = inside(r.archqual);
        a.op = dralvo::relation_op_text(r.op);
        a.version = inside(r.version);
        REQUIRE(a.op.empty() == a.version.empty());
        inside(r.arches);
        inside(r.profiles);
        dralvo::for_each_word(r.arches, [&](dralvo::ByteRange w) { a.arches.push_back(inside(w)); });
        dralvo::for_each_profile_group(r.profiles, [&](dralvo::ByteRange g) {
            a.profiles.emplace_back();
            dralvo::for_each_word(g, [&](dralvo::ByteRange w) { a.profiles.back().push_back(inside(w)); });
            REQUIRE(!a.profiles.back().empty());
        });
        REQUIRE(r.arches.empty() || !a.arches.empty());
        REQUIRE(!a.name.empty() && is_alnum(a.name[0]) && all_of(a.name, "+-."));
        REQUIRE(a.archqual.empty() || (is_alnum(a.archqual[0]) && all_of(a.archqual, "-")));
        REQUIRE(a.version.empty() ||
                dralvo::check_version(a.version.data(), a.version.data() + a.version.size())
                        .problem == dralvo::VersionProblem::none);
        for (const std::string &w : a.arches)
            REQUIRE(valid_word(w, "-"));
        for (const auto &g : a.profiles)
            for (const std::string &w : g)
                REQUIRE(valid_word(w, "+-."));
        out.groups.back().push_back(a);
        return true;
    });
    out.ok = out.result.error == dralvo::RelationError::none;
    if (!out.ok) {
        REQUIRE(out.result.error != dralvo::RelationError::sink_failed);
        REQUIRE(out.result.offset <= value.size());
    }
    return out;
}

std::string write(const Groups &groups)
{
    std::string s;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g)
            s += ", ";
        for (size_t i = 0; i < groups[g].size(); ++i) {
            const Alt &a = groups[g][i];
            if (i)
                s += " | ";
            s += a.name;
            if (!a.archqual.empty())
                s += ":" + a.archqual;
            if (!a.op.empty())
                s += " (" + a.op + " " + a.version + ")";
            if (!a.arches.empty()) {
                s += " [";
                for (size_t w = 0; w < a.arches.size(); ++w)
                    s += (w ? " " : "") + a.arches[w];
                s += "]";
            }
            for (const auto &p : a.profiles) {
                s += " <";
                for (size_t w = 0; w < p.size(); ++w)
                    s += (w ? " " : "") + p[w];
                s += ">";
            }
        }
    }
    return s;
}

const char *const white_choices[] = {"", " ", "  ", "\t", "\n ", "\n\t", " \n  "};

std::string white(Bytes &in, bool required)
{
    const unsigned n = sizeof white_choices / sizeof *white_choices;
    const unsigned pick = in.next() % n;
    return required && pick == 0 ? " " : white_choices[pick];
}

std::string word(Bytes &in, const char *rest, size_t max_len)
{
    static const char alnum[] = "abcxyz019ABZ";
    std::string w(1, alnum[in.next() % (sizeof alnum - 1)]);
    const size_t len = in.next() % max_len;
    const std::string set = std::string(alnum) + rest;
    for (size_t i = 0; i < len; ++i)
        w += set[in.next() % set.size()];
    return w;
}

std::string version(Bytes &in)
{
    static const char *const forms[] = {"1", "1.0", "1:2.3-4", "2.0~rc1", "0:1+b1", "3-1-2",
                                        "1.2.3a", "9:1:2", "10~~", "1.0-1~bpo1"};
    std::string v = forms[in.next() % (sizeof forms / sizeof *forms)];
    if (in.next() % 2)
        v += "." + std::to_string(in.next());
    return v;
}

// A valid value and the structure it spells.
std::string generate(Bytes &in, Groups &groups)
{
    static const char *const ops[] = {"<<", "<=", "=", ">=", ">>", "<", ">"};
    static const char *const read_as[] = {"<<", "<=", "=", ">=", ">>", "<=", ">="};
    std::string s = white(in, false);
    const unsigned group_count = 1 + in.next() % 4;
    for (unsigned g = 0; g < group_count; ++g) {
        if (g)
            s += "," + white(in, false);
        groups.emplace_back();
        const unsigned alt_count = 1 + in.next() % 3;
        for (unsigned i = 0; i < alt_count; ++i) {
            if (i)
                s += "|" + white(in, false);
            Alt a;
            a.name = word(in, "+-.", 8);
            s += a.name;
            const unsigned parts = in.next();
            if (parts & 1) {
                a.archqual = word(in, "-", 6);
                s += ":" + a.archqual;
            }
            s += white(in, false);
            if (parts & 2) {
                const unsigned op = in.next() % 7;
                a.op = read_as[op];
                a.version = version(in);
                s += "(" + white(in, false) + ops[op] + white(in, false) + a.version +
                     white(in, false) + ")" + white(in, false);
            }
            if (parts & 4) {
                s += "[" + white(in, false);
                const unsigned n = 1 + in.next() % 3;
                for (unsigned w = 0; w < n; ++w) {
                    a.arches.push_back((in.next() % 2 ? "!" : "") + word(in, "-", 8));
                    s += (w ? white(in, true) : "") + a.arches.back();
                }
                s += white(in, false) + "]" + white(in, false);
            }
            if (parts & 8) {
                const unsigned groups_n = 1 + in.next() % 3;
                for (unsigned p = 0; p < groups_n; ++p) {
                    a.profiles.emplace_back();
                    s += "<" + white(in, false);
                    const unsigned n = 1 + in.next() % 3;
                    for (unsigned w = 0; w < n; ++w) {
                        a.profiles.back().push_back((in.next() % 2 ? "!" : "") + word(in, "+-.", 8));
                        s += (w ? white(in, true) : "") + a.profiles.back().back();
                    }
                    s += white(in, false) + ">" + white(in, false);
                }
            }
            groups.back().push_back(a);
        }
    }
    if (in.next() % 2)
        s += "," + white(in, false);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(input), size);
    const Parsed direct = parse(value);
    if (direct.ok) {
        const Parsed again = parse(write(direct.groups));
        REQUIRE(again.ok && again.groups == direct.groups);
    }

    Bytes in{input, input + size};
    Groups expected;
    const std::string generated = generate(in, expected);
    const Parsed made = parse(generated);
    REQUIRE(made.ok);
    REQUIRE(made.groups == expected);
    const Parsed again = parse(write(made.groups));
    REQUIRE(again.ok && again.groups == expected);
    return 0;
}
