#include <gtest/gtest.h>

#include <string>
#include <vector>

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

struct TokenCase {
    std::string line;
    std::vector<std::string> expected;
};

class Tokenizer : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, YieldsNames)
{
    EXPECT_EQ(tokens(GetParam().line), GetParam().expected) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Depends, Tokenizer, testing::Values(
    TokenCase{"", {}},
    TokenCase{"foo", {"foo"}},
    TokenCase{"libc6 (>= 2.3.6-6), libgcc1 (>= 1:4.1.1-12)", {"libc6", "libgcc1"}},
    TokenCase{"a | b, c", {"a", "b", "c"}},
    TokenCase{"a,b|c (>= 1) | d", {"a", "b", "c", "d"}},
    // The first token is taken unfiltered, so it alone can be empty.
    TokenCase{" foo", {""}},
    TokenCase{"(foo)", {""}},
    TokenCase{", foo", {"", "foo"}},
    TokenCase{",", {""}},
    TokenCase{"Foo", {"Foo"}},
    TokenCase{"-foo, +bar", {"-foo", "bar"}},
    // After a separator everything up to a name-start byte is skipped.
    TokenCase{"foo, Bar", {"foo", "ar"}},
    TokenCase{"a, B, c", {"a", "c"}},
    TokenCase{"foo,", {"foo"}},
    TokenCase{"foo (>= 1),", {"foo"}},
    TokenCase{"foo|bar|", {"foo", "bar"}},
    TokenCase{"foo , , bar", {"foo", "bar"}},
    TokenCase{"foo,(bar)", {"foo", "bar"}},
    TokenCase{"foo [i386], bar", {"foo", "bar"}},
    TokenCase{"foo [a, b]", {"foo", "b]"}},
    TokenCase{"foo (a|b) x", {"foo", "b"}},
    TokenCase{"a b, c d", {"a", "c"}},
    // Tab, newline and colon are ordinary bytes.
    TokenCase{"foo\tbar, baz", {"foo\tbar", "baz"}},
    TokenCase{"foo,\n bar", {"foo", "bar"}},
    TokenCase{"foo\n bar", {"foo\n"}},
    TokenCase{"foo:any, bar:native", {"foo:any", "bar:native"}},
    TokenCase{"a, b-c, d.e, 9f", {"a", "b-c", "d.e", "9f"}},
    TokenCase{"caf\xE9, \xE9t\xE9", {"caf\xE9", "t\xE9"}}));

TEST(Depends, NameStartBytes)
{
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
    EXPECT_EQ(calls, 2);
}

}  // namespace
