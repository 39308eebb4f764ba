/*
 * Checks version comparison and validation against one case file, which with_key splits by the key
 * a case holds: "sign" for pairs to compare, "error" for versions to refuse. Each version is read
 * from an ExactBuffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "case_file.h"
#include "exact_buffer.h"
#include "version_compare.h"

namespace {

// Reduces a comparison result of any size to -1, 0 or 1, the form the cases use.
int sign(int x) { return (x > 0) - (x < 0); }

int compare(const std::string &a, const std::string &b)
{
    ExactBuffer x(a), y(b);
    // Both versions must pass the check first, so a pair that is not valid shows up as such and
    // not just as a wrong order.
    EXPECT_EQ(dralvo::check_version(x.begin(), x.end()).problem, dralvo::VersionProblem::none) << a;
    EXPECT_EQ(dralvo::check_version(y.begin(), y.end()).problem, dralvo::VersionProblem::none) << b;
    return sign(dralvo::compare_versions(x.begin(), x.end(), y.begin(), y.end()));
}

std::vector<cases::Json> with_key(const char *key)
{
    std::vector<cases::Json> out;
    for (const cases::Json &c : cases::load_cases("versions"))
        if (c.has(key))
            out.push_back(c);
    return out;
}

// tests/cases/versions.json, pairs with the sign of their comparison.
class VersionPairs : public testing::TestWithParam<cases::Json> {};

TEST_P(VersionPairs, CompareInDpkgOrder)
{
    const std::string a = GetParam()["input"].array().at(0).bytes();
    const std::string b = GetParam()["input"].array().at(1).bytes();
    const int expected = static_cast<int>(GetParam()["sign"].number());
    EXPECT_EQ(compare(a, b), expected);
    // Swapping the two must flip the sign, and a version must equal itself.
    EXPECT_EQ(compare(b, a), -expected);
    EXPECT_EQ(compare(a, a), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionPairs, testing::ValuesIn(with_key("sign")),
                         cases::CaseName());

// tests/cases/versions.json, versions dpkg refuses and the problem named.
class InvalidVersions : public testing::TestWithParam<cases::Json> {};

TEST_P(InvalidVersions, AreRefused)
{
    ExactBuffer v(GetParam()["input"].bytes());
    const dralvo::VersionCheck check = dralvo::check_version(v.begin(), v.end());
    EXPECT_EQ(std::string(dralvo::version_problem_text(check.problem)), GetParam()["error"].bytes());
    // `where` may equal the end, for a problem with no byte to point at.
    EXPECT_TRUE(check.where >= v.begin() && check.where <= v.end());
}

INSTANTIATE_TEST_SUITE_P(Versions, InvalidVersions, testing::ValuesIn(with_key("error")),
                         cases::CaseName());

TEST(Versions, ProblemPointsAtTheByte)
{
    const std::string value = "1.0-1_2";
    ExactBuffer v(value);
    // Counting from 0, the underscore in "1.0-1_2" is byte 5.
    EXPECT_EQ(dralvo::check_version(v.begin(), v.end()).where, v.begin() + 5);
}

}  // namespace
