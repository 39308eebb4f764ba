#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "case_file.h"
#include "counting_hook.h"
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
    if (dralvo::cpu_has_avx2()) {
        EXPECT_TRUE(walk_with<dralvo::WideNewlines<dralvo::Avx2Block>>(content) == w);
    }
#endif
    return w;
}

const char *status_name(dralvo::StanzaStatus status)
{
    switch (status) {
    case dralvo::StanzaStatus::ok: return "ok";
    case dralvo::StanzaStatus::leading_blank: return "leading_blank";
    case dralvo::StanzaStatus::no_colon: return "no_colon";
    case dralvo::StanzaStatus::unterminated: return "unterminated";
    case dralvo::StanzaStatus::sink_failed: return "sink_failed";
    case dralvo::StanzaStatus::cancelled: return "cancelled";
    }
    return "?";
}

Fields fields_of(const cases::Json &stanza)
{
    Fields fields;
    for (const cases::Json &pair : stanza.array())
        fields.emplace_back(pair.array().at(0).bytes(), pair.array().at(1).bytes());
    return fields;
}

// tests/cases/reader.json: a case gives either the stanzas of a valid file,
// or the error that stops it: a file refused whole ("empty_file",
// "file_not_valid"), or a step that fails at a line after "stanzas_before"
// good ones.
class ReaderCases : public testing::TestWithParam<cases::Json> {};

TEST_P(ReaderCases, ReadsAsTheTableSays)
{
    const cases::Json &c = GetParam();
    const std::string content = c["input"].bytes();
    ExactBuffer file(content);
    const bool valid = dralvo::check_mapping(file.begin(), file.size);
    if (c.has("stanzas")) {
        ASSERT_TRUE(valid);
        std::vector<Fields> expected;
        for (const cases::Json &stanza : c["stanzas"].array())
            expected.push_back(fields_of(stanza));
        Walk w = walk(content);
        EXPECT_STREQ(status_name(w.last), "ok");
        EXPECT_EQ(w.stanzas, expected);
        return;
    }
    const cases::Json &error = c["error"];
    const std::string status = error["status"].bytes();
    if (status == "empty_file" || status == "file_not_valid") {
        EXPECT_FALSE(valid);
        return;
    }
    ASSERT_TRUE(valid);
    Walk w = walk(content);
    EXPECT_EQ(w.stanzas.size(), static_cast<size_t>(error["stanzas_before"].number()));
    EXPECT_EQ(status_name(w.last), status);
    EXPECT_EQ(w.failed_at, error["offset"].number());
}

INSTANTIATE_TEST_SUITE_P(Reader, ReaderCases, testing::ValuesIn(cases::load_cases("reader")),
                         cases::CaseName());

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

TEST(Reader, CancelHookIsPolledOncePerWindowOfTheStanza)
{
    std::string lines;
    while (lines.size() < 3 * dralvo::cancel_poll_bytes + 10)
        lines += "a: b\n";
    ExactBuffer file(lines + "\n");
    auto read = [&](CountingHook &counter) {
        return dralvo::parse_record(
            file.begin(), file.end(),
            [](const char *, dralvo::LineSplit<dralvo::NothingKnown>, const char *, const char *) {
                return true;
            },
            dralvo::FirstColon(), counter.hook());
    };
    CountingHook never;
    EXPECT_EQ(read(never).status, dralvo::StanzaStatus::ok);
    EXPECT_EQ(never.polls, 3);
    CountingHook second;
    second.stop_at = 2;
    auto r = read(second);
    EXPECT_EQ(r.status, dralvo::StanzaStatus::cancelled);
    EXPECT_EQ(second.polls, 2);
    // Stopped between lines, past two windows and before the third.
    EXPECT_EQ((r.line - file.begin()) % 5, 0);
    EXPECT_GE(static_cast<size_t>(r.line - file.begin()), 2 * dralvo::cancel_poll_bytes);
    EXPECT_LT(static_cast<size_t>(r.line - file.begin()), 3 * dralvo::cancel_poll_bytes);
    CountingHook small;
    ExactBuffer stanza("A: 1\nB: 2\n\n");
    dralvo::parse_record(stanza.begin(), stanza.end(),
        [](const char *, dralvo::LineSplit<dralvo::NothingKnown>, const char *, const char *) {
            return true;
        },
        dralvo::FirstColon(), small.hook());
    EXPECT_EQ(small.polls, 0);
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

TEST(Reader, ByteRewrittenBetweenReadsKeepsTheValueInItsLine)
{
    // Another process may rewrite a mapped file while it is read: here the
    // newline that ends an empty value turns into a space once the line's end
    // has been found. The value must still end where it starts, not before.
    ExactBuffer file("A:\nB: x\n\n");
    char *bytes = file.bytes.get();
    bool rewritten = false;
    Fields fields;
    auto r = dralvo::parse_record(
        file.begin(), file.end(),
        [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split, const char *vs,
            const char *ve) {
            EXPECT_LE(vs, ve);
            if (vs <= ve)
                fields.emplace_back(std::string(ks, split.colon), std::string(vs, ve));
            return true;
        },
        [&](const char *line, const char *line_end) {
            if (!rewritten) {
                bytes[line_end - file.begin()] = ' ';
                rewritten = true;
            }
            return dralvo::FirstColon()(line, line_end);
        });
    EXPECT_EQ(r.status, dralvo::StanzaStatus::ok);
    EXPECT_EQ(fields, (Fields{{"A", ""}, {"B", "x"}}));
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
