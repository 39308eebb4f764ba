#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "case_file.h"
#include "counting_hook.h"
#include "exact_buffer.h"
#include "relation_alternative.h"
#include "relation_tokenizer.h"

// Found by argument-dependent lookup: Alt is in the global namespace.
static void PrintTo(const Alt &a, std::ostream *os)
{
    *os << a.name << ":" << a.archqual << " (" << a.op << " " << a.version << ") [";
    for (const std::string &w : a.arches)
        *os << w << " ";
    *os << "] " << a.profiles.size() << " profile groups";
}

namespace {

std::string text(dralvo::ByteRange r) { return std::string(r.begin, r.end); }

struct Outcome {
    Groups groups;
    dralvo::RelationResult result;
};

Outcome parse(const std::string &value)
{
    ExactBuffer buf(value);
    Outcome out;
    out.result = dralvo::parse_relations(buf.begin(), buf.end(),
                                         [&](const dralvo::Relation &r, bool starts_group) {
        if (starts_group)
            out.groups.emplace_back();
        Alt a{text(r.name), text(r.archqual), dralvo::relation_op_text(r.op), text(r.version), {}, {}};
        dralvo::for_each_word(r.arches, [&](dralvo::ByteRange w) { a.arches.push_back(text(w)); });
        dralvo::for_each_profile_group(r.profiles, [&](dralvo::ByteRange g) {
            a.profiles.emplace_back();
            dralvo::for_each_word(g, [&](dralvo::ByteRange w) { a.profiles.back().push_back(text(w)); });
        });
        out.groups.back().push_back(a);
        return true;
    });
    return out;
}

std::string optional(const cases::Json &alt, const char *key)
{
    return alt.has(key) ? alt[key].bytes() : std::string();
}

std::vector<std::string> words(const cases::Json &list)
{
    std::vector<std::string> out;
    for (const cases::Json &w : list.array())
        out.push_back(w.bytes());
    return out;
}

Groups expected_groups(const cases::Json &groups)
{
    Groups out;
    for (const cases::Json &group : groups.array()) {
        out.emplace_back();
        for (const cases::Json &alt : group.array()) {
            Alt a{alt["name"].bytes(), optional(alt, "archqual"), optional(alt, "op"),
                  optional(alt, "version"), {}, {}};
            if (alt.has("arches"))
                a.arches = words(alt["arches"]);
            if (alt.has("profiles"))
                for (const cases::Json &p : alt["profiles"].array())
                    a.profiles.push_back(words(p));
            out.back().push_back(a);
        }
    }
    return out;
}

// The message parse_relations raises, without its offset.
std::string error_text(const dralvo::RelationResult &r)
{
    if (r.error == dralvo::RelationError::invalid_version)
        return std::string("Version ") + dralvo::version_problem_text(r.version_problem);
    return dralvo::relation_error_text(r.error);
}

// tests/cases/relations.json: valid values and their structure.
class RelationCases : public testing::TestWithParam<cases::Json> {};

TEST_P(RelationCases, GiveTheirStructure)
{
    const Outcome out = parse(GetParam()["input"].bytes());
    EXPECT_EQ(out.result.error, dralvo::RelationError::none) << error_text(out.result);
    EXPECT_EQ(out.groups, expected_groups(GetParam()["relations"]));
}

INSTANTIATE_TEST_SUITE_P(Relations, RelationCases,
                         testing::ValuesIn(cases::load_cases("relations")), cases::CaseName());

// tests/cases/relation_errors.json: invalid values, their problem and offset.
class RelationErrorCases : public testing::TestWithParam<cases::Json> {};

TEST_P(RelationErrorCases, NameTheProblemAndWhere)
{
    const Outcome out = parse(GetParam()["input"].bytes());
    EXPECT_EQ(error_text(out.result), GetParam()["error"].bytes());
    EXPECT_EQ(out.result.offset, static_cast<size_t>(GetParam()["offset"].number()));
}

INSTANTIATE_TEST_SUITE_P(Relations, RelationErrorCases,
                         testing::ValuesIn(cases::load_cases("relation_errors")), cases::CaseName());

TEST(Relations, SinkFailureStops)
{
    ExactBuffer buf("a, b | c, d");
    int calls = 0;
    dralvo::RelationResult r = dralvo::parse_relations(
        buf.begin(), buf.end(), [&](const dralvo::Relation &, bool) { return ++calls < 2; });
    EXPECT_EQ(r.error, dralvo::RelationError::sink_failed);
    EXPECT_EQ(calls, 2);
}

TEST(Relations, CancelHookIsPolledBetweenAlternatives)
{
    // Every cancel_poll_items alternatives, however few bytes they take.
    std::string value = "a";
    for (unsigned i = 1; i < 3 * dralvo::cancel_poll_items; ++i)
        value += "|a";
    ExactBuffer buf(value);
    auto read = [&](CountingHook &counter) {
        return dralvo::parse_relations(
            buf.begin(), buf.end(), [](const dralvo::Relation &, bool) { return true; },
            counter.hook());
    };
    CountingHook never;
    EXPECT_EQ(read(never).error, dralvo::RelationError::none);
    EXPECT_EQ(never.polls, 3);   // before the 4096th, 8192nd and 12288th
    CountingHook first;
    first.stop_at = 1;
    dralvo::RelationResult r = read(first);
    EXPECT_EQ(r.error, dralvo::RelationError::cancelled);
    EXPECT_EQ(r.offset, 2 * (dralvo::cancel_poll_items - 1));   // before its alternative
}

TEST(Relations, RangesPointIntoTheValue)
{
    ExactBuffer buf("foo:any (>= 1.0) [amd64] <!nocheck>");
    dralvo::parse_relations(buf.begin(), buf.end(), [&](const dralvo::Relation &r, bool) {
        EXPECT_EQ(r.name.begin, buf.begin());
        EXPECT_EQ(r.archqual.begin, buf.begin() + 4);
        EXPECT_EQ(r.version.begin, buf.begin() + 12);
        EXPECT_EQ(text(r.arches), "amd64");
        EXPECT_EQ(text(r.profiles), "<!nocheck>");
        EXPECT_EQ(r.profiles.end, buf.end());
        return true;
    });
}

// Every byte after a name either continues it, may follow it, or is refused
// at its own offset.
TEST(Relations, EachByteAfterAName)
{
    for (int c = 0; c < 256; ++c) {
        const std::string value = std::string("ab") + static_cast<char>(c) + "x";
        const Outcome out = parse(value);
        const bool name_byte = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        if (name_byte) {
            ASSERT_EQ(out.result.error, dralvo::RelationError::none) << c;
            EXPECT_EQ(out.groups[0][0].name, value) << c;
        } else if (c == ',' || c == '|' || c == ':') {
            EXPECT_EQ(out.result.error, dralvo::RelationError::none) << c;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == ')' || c == ']' || c == '>') {
            EXPECT_EQ(out.result.error, dralvo::RelationError::text_after_name) << c;
        } else if (c == '(' || c == '[' || c == '<') {
            EXPECT_NE(out.result.error, dralvo::RelationError::none) << c;   // an unfinished part
        } else {
            EXPECT_EQ(out.result.error, dralvo::RelationError::name_character) << c;
            EXPECT_EQ(out.result.offset, 2u) << c;
        }
    }
}

}  // namespace
