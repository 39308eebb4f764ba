#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "case_file.h"

namespace {

// The Python suite reads the same files with the json module: the bytes must
// come out the same on both sides, so every escape is checked here.
TEST(CaseFile, StringsAreLatin1Bytes)
{
    EXPECT_EQ(cases::parse_json(R"("a\"\\\/\b\f\n\r\t\u0000\u00e9\u00FF")").bytes(),
              std::string("a\"\\/\b\f\n\r\t\0\xe9\xff", 12));
    EXPECT_EQ(cases::parse_json("\"caf\xc3\xa9\"").bytes(), "caf\xe9");   // UTF-8 in the file
    EXPECT_EQ(cases::parse_json(R"("\ud83d\ude00")").text, std::u32string(1, U'\U0001F600'));
    EXPECT_THROW(cases::parse_json(R"("\u0100")").bytes(), std::runtime_error);
}

TEST(CaseFile, ValuesKeepTheirKindAndOrder)
{
    cases::Json doc = cases::parse_json(R"( {"b": [1, -20, true, false, null], "a": {}} )");
    ASSERT_EQ(doc.members.size(), 2u);
    EXPECT_EQ(doc.members[0].first, "b");
    const auto &items = doc["b"].array();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[1].number(), -20);
    EXPECT_TRUE(items[2].boolean);
    EXPECT_EQ(items[3].kind, cases::Json::Kind::boolean);
    EXPECT_EQ(items[4].kind, cases::Json::Kind::null);
    EXPECT_TRUE(doc["a"].members.empty());
    EXPECT_FALSE(doc.has("c"));
    EXPECT_THROW(doc["c"], std::runtime_error);
}

TEST(CaseFile, RefusesWhatCouldHideATypo)
{
    for (const char *bad : {R"({"a": 1, "a": 2})", "[1,]", "[1] x", "1.5", "1e3", "01", "-",
                            R"("\x")", R"("\ud800")", R"("\udc00")", "\"a\nb\"", "\"\xc3\"",
                            "\"\xc0\xa9\"", "nul", "[", R"({"a" 1})", ""})
        EXPECT_THROW(cases::parse_json(bad), std::runtime_error) << bad;
}

}  // namespace
