/*
 * Runs tokenize_depends over the values of a case file and compares the names it yields, then
 * tests the start byte of a name and a refusing sink directly. tokens() reads each value from an
 * ExactBuffer, checks that the ranges lie in order inside it, and copies them out before the
 * buffer goes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_file.h"
#include "depends_tokenizer.h"
#include "exact_buffer.h"

namespace {

std::vector<std::string> tokens(const std::string &line)
{
    ExactBuffer buf(line);
    std::vector<std::string> out;
    bool ok = dralvo::tokenize_depends(buf.begin(), buf.end(), [&](const char *st, const char *end) {
        EXPECT_LE(buf.begin(), st);
        EXPECT_LE(st, end);
        EXPECT_LE(end, buf.end());
        out.emplace_back(st, end);
        return true;
    });
    EXPECT_TRUE(ok);
    return out;
}

// tests/cases/depends_tokenizer.json: a dependency value and its names.
class TokenizerCases : public testing::TestWithParam<cases::Json> {};

TEST_P(TokenizerCases, YieldsNames)
{
    std::vector<std::string> expected;
    for (const cases::Json &name : GetParam()["names"].array())
        expected.push_back(name.bytes());
    EXPECT_EQ(tokens(GetParam()["input"].bytes()), expected);
}

INSTANTIATE_TEST_SUITE_P(Depends, TokenizerCases,
                         testing::ValuesIn(cases::load_cases("depends_tokenizer")),
                         cases::CaseName());

TEST(Depends, NameStartBytes)
{
    // All 256 bytes are tried, so upper case, punctuation and bytes above 127 must all be refused.
    for (int c = 0; c < 256; ++c) {
        bool expected = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        EXPECT_EQ(dralvo::is_pkgname_start(static_cast<char>(c)), expected) << c;
    }
}

TEST(Depends, SinkFailureStopsTheScan)
{
    ExactBuffer buf("a, b, c");
    int calls = 0;
    EXPECT_FALSE(dralvo::tokenize_depends(buf.begin(), buf.end(),
                                          [&](const char *, const char *) { return ++calls < 2; }));
    // The sink refuses "b", so "c" must never reach it.
    EXPECT_EQ(calls, 2);
}

}  // namespace
