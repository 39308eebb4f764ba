#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exact_buffer.h"
#include "index_reader.h"

using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

// What one walk over a whole file produced: the fields of each stanza read,
// then how the walk ended and the offset of the failing line, if any.
struct Walk {
    std::vector<Fields> stanzas;
    dralvo::StanzaStatus last = dralvo::StanzaStatus::ok;
    long failed_at = -1;
};

template <class Newlines>
Walk walk_with(const std::string &content)
{
    ExactBuffer file(content);
    Walk w;
    const char *pos = file.begin();
    while (!dralvo::stanza_iteration_done(file.begin(), file.size, pos)) {
        Fields fields;
        auto r = dralvo::parse_record<Newlines>(pos, file.end(),
            [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split, const char *vs,
                const char *ve) {
                const char *ke = split.colon;
                EXPECT_LE(file.begin(), ks);
                EXPECT_LE(ks, ke);
                EXPECT_LE(vs, ve);
                EXPECT_LE(ve, file.end());
                fields.emplace_back(std::string(ks, ke), std::string(vs, ve));
                return true;
            });
        w.last = r.status;
        if (r.status != dralvo::StanzaStatus::ok) {
            w.failed_at = r.line - file.begin();
            break;
        }
        w.stanzas.push_back(fields);
        pos = r.next;
    }
    return w;
}

bool operator==(const Walk &a, const Walk &b)
{
    return a.stanzas == b.stanzas && a.last == b.last && a.failed_at == b.failed_at;
}

// The walk with the plain scanner; the wide ones must walk the same way.
Walk walk(const std::string &content)
{
    Walk w = walk_with<dralvo::MemchrNewlines>(content);
#if DRALVO_WIDE_SCAN
    EXPECT_TRUE(walk_with<dralvo::WideNewlines<dralvo::Sse2Block>>(content) == w);
    if (dralvo::cpu_has_avx2()) {
        EXPECT_TRUE(walk_with<dralvo::WideNewlines<dralvo::Avx2Block>>(content) == w);
    }
#endif
    return w;
}

struct StanzaCase {
    const char *name;
    std::string content;
    std::vector<Fields> expected;
};

class StanzaSplitting : public testing::TestWithParam<StanzaCase> {};

TEST_P(StanzaSplitting, YieldsExactFields)
{
    const StanzaCase &c = GetParam();
    Walk w = walk(c.content);
    EXPECT_EQ(w.last, dralvo::StanzaStatus::ok);
    EXPECT_EQ(w.stanzas, c.expected);
}

// Fields come out in file order; a duplicate key is stored later by the
// caller's dict, so both occurrences show here.
INSTANTIATE_TEST_SUITE_P(Reader, StanzaSplitting, testing::Values(
    StanzaCase{"two_stanzas", "Package: a\nVersion: 1\n\nPackage: b\n\n",
               {{{"Package", "a"}, {"Version", "1"}}, {{"Package", "b"}}}},
    StanzaCase{"continuations_stay_raw", "Description: x\n more\n\tmore2\n\n",
               {{{"Description", "x\n more\n\tmore2"}}}},
    StanzaCase{"one_space_skipped", "A:b\nB:  d\nE:\tf\nG:\n\n",
               {{{"A", "b"}, {"B", " d"}, {"E", "\tf"}, {"G", ""}}}},
    StanzaCase{"duplicate_keys_in_order", "A: 1\nA: 2\n\n", {{{"A", "1"}, {"A", "2"}}}},
    StanzaCase{"first_colon_splits", "A x: y: z\n\n", {{{"A x", "y: z"}}}},
    StanzaCase{"only_final_pair", "\n\n", {}},
    StanzaCase{"extra_trailing_newline", "A: 1\n\nB: 2\n\n\n", {{{"A", "1"}}, {{"B", "2"}}}},
    StanzaCase{"empty_stanza_between", "A: 1\n\n\n\nB: 2\n\n",
               {{{"A", "1"}}, {}, {{"B", "2"}}}},
    StanzaCase{"colon_on_continuation", "Foo\n bar: x\n\n", {{{"Foo\n bar", "x"}}}},
    StanzaCase{"trailing_pairs_at_limit", "A: 1\n\n\n\n", {{{"A", "1"}}}},
    StanzaCase{"five_newlines", "A: 1\n\n\n\n\n", {{{"A", "1"}}, {}}},
    StanzaCase{"three_newlines", "\n\n\n", {{}}},
    StanzaCase{"empty_key_and_value", ":\n\n", {{{"", ""}}}},
    StanzaCase{"space_before_colon", "A : b\n\n", {{{"A ", "b"}}}},
    StanzaCase{"carriage_return_kept", "A: b\r\n\n", {{{"A", "b\r"}}}},
    StanzaCase{"nul_bytes_are_data", std::string("A\0B: x\0y\n\n", 11),
               {{{std::string("A\0B", 3), std::string("x\0y", 3)}}}},
    StanzaCase{"space_only_continuation", "A: 1\n \n\n", {{{"A", "1\n "}}}},
    StanzaCase{"value_of_one_space", "A: \nB:\n\n", {{{"A", ""}, {"B", ""}}}}),
    [](const testing::TestParamInfo<StanzaCase> &info) { return info.param.name; });

struct FailureCase {
    const char *name;
    std::string content;
    size_t stanzas_before;
    dralvo::StanzaStatus status;
    long line_offset;
};

class StanzaFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(StanzaFailure, StopsAtOffendingLine)
{
    const FailureCase &c = GetParam();
    Walk w = walk(c.content);
    EXPECT_EQ(w.stanzas.size(), c.stanzas_before);
    EXPECT_EQ(w.last, c.status);
    EXPECT_EQ(w.failed_at, c.line_offset);
}

INSTANTIATE_TEST_SUITE_P(Reader, StanzaFailure, testing::Values(
    FailureCase{"leading_space", " A: b\n\n", 0, dralvo::StanzaStatus::leading_blank, 0},
    FailureCase{"leading_tab", "A: 1\n\n\tB: 2\n\n", 1, dralvo::StanzaStatus::leading_blank, 6},
    FailureCase{"no_colon", "A: 1\nnocolon\n\n", 0, dralvo::StanzaStatus::no_colon, 5},
    // The colon of the next stanza must not be borrowed by an empty line.
    FailureCase{"single_extra_blank_line", "A: 1\n\n\nB: 2\n\n", 1, dralvo::StanzaStatus::no_colon, 6},
    FailureCase{"colon_only_after_line_end", "Key\nB: x\n\n", 0, dralvo::StanzaStatus::no_colon, 0},
    FailureCase{"colon_only_in_next_stanza", "abc\n\nB: x\n\n", 0, dralvo::StanzaStatus::no_colon, 0}),
    [](const testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

TEST(Reader, SinkFailureStopsTheStanza)
{
    ExactBuffer file("A: 1\nB: 2\nC: 3\n\n");
    int calls = 0;
    auto r = dralvo::parse_record(file.begin(), file.end(),
        [&](const char *, dralvo::LineSplit<dralvo::NothingKnown>, const char *, const char *) {
            return ++calls < 2;
        });
    EXPECT_EQ(r.status, dralvo::StanzaStatus::sink_failed);
    EXPECT_EQ(r.line - file.begin(), 5);
    EXPECT_EQ(calls, 2);
}

TEST(Reader, UnterminatedBufferIsReportedNotOverrun)
{
    // Not a valid file, but the walk must still stop at the buffer's end.
    ExactBuffer file("A: 1\nB: 2");
    auto r = dralvo::parse_record(file.begin(), file.end(),
        [](const char *, dralvo::LineSplit<dralvo::NothingKnown>, const char *, const char *) {
            return true;
        });
    EXPECT_EQ(r.status, dralvo::StanzaStatus::unterminated);
}

TEST(Reader, CheckMapping)
{
    const std::pair<std::string, bool> cases[] = {
        {"", false}, {"\n", false}, {"A: 1\n", false}, {"x\n\nx", false},
        {"\n\n", true}, {"A: 1\n\n", true}, {"\n\n\n", true},
    };
    for (const auto &c : cases) {
        ExactBuffer file(c.first);
        EXPECT_EQ(dralvo::check_mapping(file.begin(), file.size), c.second) << c.first;
    }
}

TEST(Reader, StanzaFillingWholePages)
{
    // A file of exactly one page, so the last byte is the last mapped one too.
    std::string content = "Package: p\nDescription: ";
    content.append(4096 - content.size() - 2, 'x');
    content += "\n\n";
    ASSERT_EQ(content.size(), 4096u);
    Walk w = walk(content);
    ASSERT_EQ(w.stanzas.size(), 1u);
    EXPECT_EQ(w.stanzas[0][1].second.size(), 4096u - 24 - 2);
}

TEST(Reader, LinesOfEveryLengthAcrossScanBlocks)
{
    // Line ends, continuations and stanza ends land at every offset of the
    // wide scanners' 64-byte blocks, and the file ends inside a block.
    std::string content;
    std::vector<Fields> expected(1);
    for (size_t n = 0; n < 200; ++n) {
        std::string value(n, 'x');
        if (n % 3 == 0)
            value += "\n c";
        content += "K" + std::to_string(n) + ": " + value + "\n";
        expected.back().emplace_back("K" + std::to_string(n), value);
        if (n % 7 == 6) {
            content += "\n";
            expected.emplace_back();
        }
    }
    content += "\n";
    Walk w = walk(content);
    EXPECT_EQ(w.last, dralvo::StanzaStatus::ok);
    EXPECT_EQ(w.stanzas, expected);
}

}  // namespace
