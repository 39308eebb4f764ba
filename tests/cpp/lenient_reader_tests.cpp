#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "case_file.h"
#include "exact_buffer.h"
#include "index_reader.h"
#include "key_memo.h"
#include "lenient_reader.h"
#include "stanza_fields.h"


namespace {

const char *status_name(dralvo::LenientStatus status)
{
    switch (status) {
    case dralvo::LenientStatus::ok: return "ok";
    case dralvo::LenientStatus::end: return "end";
    case dralvo::LenientStatus::incomplete: return "incomplete";
    case dralvo::LenientStatus::leading_blank: return "leading_blank";
    case dralvo::LenientStatus::no_colon: return "no_colon";
    case dralvo::LenientStatus::sink_failed: return "sink_failed";
    case dralvo::LenientStatus::cancelled: return "cancelled";
    }
    return "?";
}

// One walk over a window: the stanzas read, the positions they were shown
// at, and how the walk ended.
struct Walk {
    std::vector<Fields> stanzas;
    std::vector<int64_t> positions;
    dralvo::LenientStatus last = dralvo::LenientStatus::ok;
    int64_t failed_at = -1;
};

template <class Newlines>
Walk walk_with(const char *data, int64_t size, bool final, size_t names_held = SIZE_MAX)
{
    const dralvo::ContentWindow window{data, size, final};
    Walk w;
    int64_t pos = 0;
    for (;;) {
        Fields fields;
        const auto r = dralvo::read_lenient_stanza<Newlines>(
            window, pos,
            [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split, dralvo::FieldValue v) {
                EXPECT_LE(data, ks);
                EXPECT_LE(v.st, v.end);
                EXPECT_LE(v.end, data + size);
                std::string value(v.st, v.end);
                if (v.cleaned)
                    value.resize(dralvo::clean_value(v.st, v.end, &value[0]));
                set_field(fields, std::string(ks, split.colon), value);
                return true;
            },
            dralvo::FirstColon(), dralvo::CancelHook(), names_held);
        w.last = r.status;
        if (r.status != dralvo::LenientStatus::ok) {
            w.failed_at = r.line;
            return w;
        }
        w.positions.push_back(r.start);
        w.stanzas.push_back(fields);
        EXPECT_GT(r.next, pos);
        pos = r.next;
    }
}

bool operator==(const Walk &a, const Walk &b)
{
    return a.stanzas == b.stanzas && a.positions == b.positions && a.last == b.last &&
           a.failed_at == b.failed_at;
}

// The walk with the plain scanner; the wide one must walk the same way.
Walk walk(const char *data, int64_t size, bool final)
{
    Walk w = walk_with<dralvo::MemchrNewlines>(data, size, final);
#if DRALVO_WIDE_SCAN
    if (dralvo::cpu_has_avx2()) {
        EXPECT_TRUE(walk_with<dralvo::WideNewlines<dralvo::Avx2Block>>(data, size, final) == w);
    }
#endif
    return w;
}

Fields fields_of(const cases::Json &stanza)
{
    Fields fields;
    for (const cases::Json &pair : stanza.array())
        fields.emplace_back(pair.array().at(0).bytes(), pair.array().at(1).bytes());
    return fields;
}

// tests/cases/lenient_reader.json: a case gives the stanzas of the content,
// or the error that stops the walk after "stanzas_before" good stanzas.
class LenientCases : public testing::TestWithParam<cases::Json> {};

TEST_P(LenientCases, ReadsAsTheTableSays)
{
    const cases::Json &c = GetParam();
    ExactBuffer content(c["input"].bytes());
    const int64_t size = static_cast<int64_t>(content.size);
    const Walk w = walk(content.begin(), size, true);
    if (c.has("stanzas")) {
        std::vector<Fields> expected;
        for (const cases::Json &stanza : c["stanzas"].array())
            expected.push_back(fields_of(stanza));
        EXPECT_STREQ(status_name(w.last), "end");
        EXPECT_EQ(w.stanzas, expected);
    } else {
        const cases::Json &error = c["error"];
        EXPECT_EQ(w.stanzas.size(), static_cast<size_t>(error["stanzas_before"].number()));
        EXPECT_EQ(status_name(w.last), error["status"].bytes());
        EXPECT_EQ(w.failed_at, error["offset"].number());
    }
}

TEST_P(LenientCases, WindowsThatGoOnGiveTheSameStanzasOrAskForMore)
{
    // Every prefix, read as a window of content that goes on: the stanzas
    // it gives are the first ones of the whole reading; then it asks for
    // more, or meets the whole reading's error.
    const cases::Json &c = GetParam();
    const std::string bytes = c["input"].bytes();
    const Walk whole = walk(bytes.data(), static_cast<int64_t>(bytes.size()), true);
    for (size_t n = 0; n <= bytes.size(); ++n) {
        ExactBuffer prefix(bytes.substr(0, n));
        const Walk part = walk(prefix.begin(), static_cast<int64_t>(n), false);
        ASSERT_LE(part.stanzas.size(), whole.stanzas.size()) << n;
        for (size_t i = 0; i < part.stanzas.size(); ++i)
            EXPECT_EQ(part.stanzas[i], whole.stanzas[i]) << n;
        if (part.last != dralvo::LenientStatus::incomplete) {
            EXPECT_EQ(part.last, whole.last) << n;
            EXPECT_EQ(part.failed_at, whole.failed_at) << n;
        }
    }
}

TEST_P(LenientCases, EveryPositionShownCanBeSoughtBack)
{
    const cases::Json &c = GetParam();
    ExactBuffer content(c["input"].bytes());
    const int64_t size = static_cast<int64_t>(content.size);
    const Walk w = walk(content.begin(), size, true);
    for (int64_t at : w.positions)
        EXPECT_TRUE(dralvo::is_lenient_stanza_start(content.begin(), size, at)) << at;
    EXPECT_TRUE(dralvo::is_lenient_stanza_start(content.begin(), size, 0));
    EXPECT_TRUE(dralvo::is_lenient_stanza_start(content.begin(), size, size));
    // Any offset the check accepts starts a step that reads from there.
    const dralvo::ContentWindow window{content.begin(), size, true};
    for (int64_t at = 1; at < size; ++at) {
        if (!dralvo::is_lenient_stanza_start(content.begin(), size, at))
            continue;
        const auto found = dralvo::find_stanza_start(window, at);
        EXPECT_TRUE((found.status == dralvo::LenientStatus::ok && found.start == at) ||
                    (found.status == dralvo::LenientStatus::leading_blank && found.line == at))
            << at;
    }
}

TEST_P(LenientCases, NamesTableThatCannotGrowReadsTheSame)
{
    // Past the names it holds, the reader finds a name's first spelling by
    // scanning the stanza back: the same stanzas, whatever the table holds.
    const cases::Json &c = GetParam();
    ExactBuffer content(c["input"].bytes());
    const int64_t size = static_cast<int64_t>(content.size);
    const Walk whole = walk(content.begin(), size, true);
    for (size_t held : {0, 1, 2})
        EXPECT_TRUE(walk_with<dralvo::MemchrNewlines>(content.begin(), size, true, held) == whole) << held;
}

TEST_P(LenientCases, KeyMemoAsColonFinderReadsTheSame)
{
    // With the key memo splitting the lines, names it remembers skip the
    // names table until one is not remembered, or two differ in case only:
    // the same stanzas as the plain colon finder gives, on a first pass
    // (nothing remembered) and on two more (everything).
    const cases::Json &c = GetParam();
    if (!c.has("stanzas"))
        return;
    ExactBuffer content(c["input"].bytes());
    const int64_t size = static_cast<int64_t>(content.size);
    const Walk whole = walk(content.begin(), size, true);
    const dralvo::ContentWindow window{content.begin(), size, true};
    dralvo::KeyMemo<int, 16> memo{};   // small: it fills on the longer cases
    int made = 0;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<Fields> stanzas;
        int64_t pos = 0;
        for (;;) {
            Fields fields;
            const auto r = dralvo::read_lenient_stanza(
                window, pos,
                [&](const char *ks, const dralvo::LineSplit<int> &split, dralvo::FieldValue v) {
                    const std::string name(ks, split.colon);
                    if (split.known) {
                        EXPECT_EQ(split.known, memo.find(ks, name.size())) << name;
                    } else {
                        memo.add(ks, name.size(), ++made);   // as the module's key_for does
                    }
                    std::string value(v.st, v.end);
                    if (v.cleaned)
                        value.resize(dralvo::clean_value(v.st, v.end, &value[0]));
                    set_field(fields, name, value);
                    return true;
                },
                memo);
            if (r.status != dralvo::LenientStatus::ok)
                break;
            stanzas.push_back(fields);
            pos = r.next;
        }
        EXPECT_EQ(stanzas, whole.stanzas) << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(Lenient, LenientCases,
                         testing::ValuesIn(cases::load_cases("lenient_reader")), cases::CaseName());

// The strict check accepts exactly the offsets a walk from the start shows,
// with 0 and the file's length.
class StrictSeekCases : public testing::TestWithParam<cases::Json> {};

TEST_P(StrictSeekCases, AcceptsTheStepsOfAWalk)
{
    const cases::Json &c = GetParam();
    if (!c.has("stanzas"))
        return;
    ExactBuffer file(c["input"].bytes());
    const int64_t size = static_cast<int64_t>(file.size);
    std::vector<int64_t> shown{0, size};
    const char *pos = file.begin();
    while (!dralvo::stanza_iteration_done(file.begin(), size, pos)) {
        shown.push_back(pos - file.begin());
        const auto r = dralvo::parse_record(pos, file.end(),
            [](const char *, dralvo::LineSplit<dralvo::NothingKnown>, const char *, const char *) {
                return true;
            });
        ASSERT_EQ(r.status, dralvo::StanzaStatus::ok);
        pos = r.next;
    }
    for (int64_t at = -1; at <= size + 1; ++at) {
        const bool was_shown = std::find(shown.begin(), shown.end(), at) != shown.end();
        EXPECT_EQ(dralvo::is_strict_stanza_start(file.begin(), size, at), was_shown) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Strict, StrictSeekCases, testing::ValuesIn(cases::load_cases("reader")),
                         cases::CaseName());

TEST(Lenient, CleanValueDropsCrlfAndCommentLinesOnly)
{
    const std::string raw = "a\r\n#c\r\n b\rc\r\n#\n d";
    std::string out(raw.size(), '\0');
    out.resize(dralvo::clean_value(raw.data(), raw.data() + raw.size(), &out[0]));
    EXPECT_EQ(out, "a\n b\rc\n d");
}

TEST(Lenient, Utf8CheckOfValueSkipsWhatCleanValueDrops)
{
    struct Case {
        std::string raw;
        bool cleaned;
        int64_t bad;
    };
    for (const Case &c : std::vector<Case>{
             {"a\n#caf\xe9\n b", true, -1},         // a comment line inside the value
             {"a\n#c\n b\xff", true, 7},            // after one, at its own offset
             {"#\xff\n b", true, 1},                 // the field line's text is no comment
             {"a\n#c\xff", false, 4},                // an uncleaned range is checked whole
             {"a\r\n b\xc3\xa9\r\n c\xc3", true, 11},   // cut short at the end
         }) {
        ExactBuffer value(c.raw);
        const dralvo::FieldValue v{value.begin(), value.begin() + value.size, c.cleaned};
        EXPECT_EQ(dralvo::first_invalid_utf8_of_value(v), c.bad) << testing::PrintToString(c.raw);
    }
}

TEST(Lenient, SinkFailureStopsAtItsLine)
{
    ExactBuffer content("A: 1\nB: 2\nC: 3\n");
    int calls = 0;
    const auto r = dralvo::read_lenient_stanza(
        dralvo::ContentWindow{content.begin(), static_cast<int64_t>(content.size), true}, 0,
        [&](const char *, dralvo::LineSplit<dralvo::NothingKnown>, dralvo::FieldValue) {
            return ++calls < 2;
        });
    EXPECT_EQ(r.status, dralvo::LenientStatus::sink_failed);
    EXPECT_EQ(r.line, 5);
}

TEST(Lenient, LongValuesAcrossManyLines)
{
    std::string content = "Description: x\n";
    std::string expected = "x";
    for (int i = 0; i < 500; ++i) {
        const std::string line = " line " + std::to_string(i) + (i % 7 ? "" : "  ");
        content += line + (i % 3 ? "\n" : "\r\n");
        expected += "\n" + line;
    }
    while (expected.back() == ' ')
        expected.pop_back();
    const Walk w = walk(content.data(), static_cast<int64_t>(content.size()), true);
    ASSERT_EQ(w.stanzas.size(), 1u);
    EXPECT_EQ(w.stanzas[0][0].second, expected);
}

}  // namespace
