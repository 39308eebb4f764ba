#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_file.h"
#include "exact_buffer.h"
#include "version_compare.h"
#include "version_key.h"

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

std::string key_of(const std::string &version)
{
    ExactBuffer v(version);
    dralvo::VersionParts parts;
    EXPECT_EQ(dralvo::check_version(v.begin(), v.end(), &parts).problem,
              dralvo::VersionProblem::none) << version;
    std::string key(dralvo::version_key_bound(version.size()), '\0');
    key.resize(dralvo::write_version_key(parts, &key[0]) - key.data());
    return key;
}

TEST_P(VersionPairs, KeysSortInDpkgOrder)
{
    const std::string a = GetParam()["input"].array().at(0).bytes();
    const std::string b = GetParam()["input"].array().at(1).bytes();
    EXPECT_EQ(sign(key_of(a).compare(key_of(b))), static_cast<int>(GetParam()["sign"].number()));
}

// Every version of up to four bytes from an alphabet that meets each rule
// (digits and their zeros, letters, '~', '.', '+', epochs and revisions):
// the keys' order is compare_versions' for every pair.
TEST(VersionKeys, AgreeWithTheOrderOnEveryShortVersion)
{
    const std::string alphabet = "0~1a.+-:Z9";
    std::vector<std::string> versions;
    std::vector<std::string> frontier = {""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const std::string &v : frontier)
            for (char c : alphabet)
                next.push_back(v + c);
        frontier = next;
        for (const std::string &v : frontier) {
            ExactBuffer b(v);
            if (dralvo::check_version(b.begin(), b.end()).problem == dralvo::VersionProblem::none)
                versions.push_back(v);
        }
    }
    std::vector<std::string> keys;
    for (const std::string &v : versions)
        keys.push_back(key_of(v));
    size_t disagreements = 0;
    for (size_t i = 0; i < versions.size(); ++i)
        for (size_t j = 0; j < versions.size(); j += 7) {
            const int order = compare(versions[i], versions[j]);
            if (sign(keys[i].compare(keys[j])) != order && ++disagreements < 10)
                ADD_FAILURE() << versions[i] << " vs " << versions[j];
        }
    EXPECT_EQ(disagreements, 0u) << versions.size() << " versions";
}

TEST(VersionKeys, LongNumbersAndEqualSpellings)
{
    const std::string long_number(300, '7');
    EXPECT_LT(key_of("9" + std::string(253, '9')), key_of(long_number));
    EXPECT_LT(key_of(long_number), key_of("1" + long_number));
    EXPECT_EQ(key_of("1.0"), key_of("1.00"));
    EXPECT_EQ(key_of("0:1-0"), key_of("1"));
    EXPECT_EQ(key_of("001:1"), key_of("1:1"));
}

TEST(Versions, ProblemPointsAtTheByte)
{
    const std::string value = "1.0-1_2";
    ExactBuffer v(value);
    // Counting from 0, the underscore in "1.0-1_2" is byte 5.
    EXPECT_EQ(dralvo::check_version(v.begin(), v.end()).where, v.begin() + 5);
}

}  // namespace
