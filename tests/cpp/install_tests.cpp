// The installability engine over tests/cases/install/*.json: one file per
// rule, each case a tiny universe with the packages it leaves broken and
// their reasons (the verdicts are dose-distcheck's: the Python suite checks
// the files against it where it is installed).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "case_file.h"
#include "install/checker.h"
#include "install/describe.h"
#include "install/exhaustive.h"
#include "install/explainer.h"
#include "install/sat_solver.h"

using namespace dralvo::install;

namespace {

struct RuleCase {
    std::string rule;
    cases::Json json;
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.rule << "/" << c.json["name"].bytes(); }

std::vector<RuleCase> all_cases()
{
    std::vector<std::string> rules;
    const std::string dir = std::string(DRALVO_CASES_DIR) + "/install";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                rules.push_back(name.substr(0, name.size() - 5));
        }
        closedir(d);
    }
    std::sort(rules.begin(), rules.end());
    std::vector<RuleCase> out;
    for (const std::string &rule : rules)
        for (const cases::Json &c : cases::load_cases("install/" + rule))
            out.push_back({rule, c});
    return out;
}

struct Checked {
    Universe universe;
    RelationGraph graph;
    CheckResult verdicts;
};

Checked check_case(const cases::Json &input)
{
    UniverseOptions options;
    const std::vector<cases::Json> &arches = input["architectures"].array();
    options.architectures.native = arches.at(0).bytes();
    for (size_t i = 1; i < arches.size(); ++i)
        options.architectures.foreign.push_back(arches[i].bytes());
    if (input.has("ignore_essential"))
        options.ignore_essential = input["ignore_essential"].boolean;
    if (input.has("latest"))
        options.latest = static_cast<unsigned>(input["latest"].number());
    UniverseBuilder builder(options);
    for (const cases::Json &list : input["lists"].array()) {
        std::string text;
        for (const cases::Json &stanza : list["stanzas"].array())
            text += stanza.bytes() + "\n\n";
        const ReadResult r = builder.add_list(text.data(), static_cast<int64_t>(text.size()),
                                              list["foreground"].boolean);
        EXPECT_EQ(r.error, ReadError::none) << read_error_text(r.error);
    }
    Checked c;
    c.universe = builder.finish();
    c.graph = build_relation_graph(c.universe);
    std::vector<bool> wanted(c.universe.packages.size());
    for (size_t p = 0; p < wanted.size(); ++p)
        wanted[p] = c.universe.packages[p].foreground;
    c.verdicts = check_installability(c.graph, wanted);
    return c;
}

// "missing a 1 amd64: b (>= 2)" or "conflict a 1 amd64 / b 1 amd64" (the two sorted).
std::string reason_key(const Universe &u, const RelationGraph &g, const Reason &r)
{
    if (r.kind == ReasonKind::missing) {
        const ChainLink &last = r.chain.back();
        return "missing " + package_text(u, last.package) + ": " + group_text(u, g, last.group);
    }
    std::string a = package_text(u, r.first), b = package_text(u, r.second);
    if (b < a)
        std::swap(a, b);
    return "conflict " + a + " / " + b;
}

class InstallCases : public testing::TestWithParam<RuleCase> {};

TEST_P(InstallCases, VerdictsAndReasons)
{
    if (!checker_available())
        GTEST_SKIP() << "built without a SAT solver";
    const cases::Json &c = GetParam().json;
    Checked checked = check_case(c["input"]);
    const Universe &u = checked.universe;
    std::map<std::string, std::set<std::string>> expected;
    for (const auto &member : c["broken"].members)
        for (const cases::Json &reason : member.second.array())
            expected[member.first].insert(reason.bytes());
    for (const auto &member : c["broken"].members)
        expected[member.first];   // a broken package may have no reasons listed

    std::map<std::string, std::set<std::string>> got;
    Explainer explainer(u, checked.graph, checked.verdicts, ExplainOptions());
    for (uint32_t p = 0; p < u.packages.size(); ++p) {
        if (!u.packages[p].foreground)
            continue;
        ASSERT_NE(checked.verdicts.verdicts[p], Verdict::unknown) << package_text(u, p);
        if (checked.verdicts.verdicts[p] != Verdict::broken)
            continue;
        std::set<std::string> &reasons = got[package_text(u, p)];
        const Explanation e = explainer.explain(p);
        EXPECT_FALSE(e.reasons.empty()) << package_text(u, p);
        for (const Reason &r : e.reasons)
            reasons.insert(reason_key(u, checked.graph, r));
    }
    EXPECT_EQ(got, expected);
}

// The same universes, every set of packages tried: the checker's verdicts
// must be the exhaustive ones.
TEST_P(InstallCases, AgreeWithEverySetTried)
{
    if (!checker_available())
        GTEST_SKIP() << "built without a SAT solver";
    Checked checked = check_case(GetParam().json["input"]);
    ASSERT_LE(checked.graph.package_count, 16u);
    const std::vector<bool> truth = exhaustive_installability(checked.graph);
    for (uint32_t p = 0; p < checked.graph.package_count; ++p) {
        if (checked.universe.packages[p].foreground) {
            EXPECT_EQ(checked.verdicts.verdicts[p] == Verdict::installable, truth[p])
                << package_text(checked.universe, p);
        }
    }
}

struct RuleCaseName {
    std::string operator()(const testing::TestParamInfo<RuleCase> &info) const
    {
        return info.param.rule + "_" + info.param.json["name"].bytes();
    }
};

INSTANTIATE_TEST_SUITE_P(Rules, InstallCases, testing::ValuesIn(all_cases()), RuleCaseName());

cases::Json case_named(const std::string &rule, const std::string &name)
{
    for (const cases::Json &c : cases::load_cases("install/" + rule))
        if (c["name"].bytes() == name)
            return c;
    throw std::runtime_error("no case " + name);
}

std::vector<std::string> chain_text(const Universe &u, const RelationGraph &g, const std::vector<ChainLink> &chain)
{
    std::vector<std::string> out;
    for (const ChainLink &link : chain)
        out.push_back((link.package == g.system() ? std::string("system") : package_text(u, link.package)) +
                      (link.group == no_id ? std::string() : " -> " + group_text(u, g, link.group)));
    return out;
}

TEST(InstallExplanations, MissingCarriesTheOrderedChain)
{
    if (!checker_available())
        GTEST_SKIP() << "built without a SAT solver";
    Checked c = check_case(case_named("depends", "chain_of_dependencies")["input"]);
    Explainer explainer(c.universe, c.graph, c.verdicts, ExplainOptions());
    const Explanation e = explainer.explain(0);   // a
    ASSERT_EQ(e.reasons.size(), 1u);
    EXPECT_EQ(chain_text(c.universe, c.graph, e.reasons[0].chain),
              (std::vector<std::string>{"a 1 amd64 -> b", "b 1 amd64 -> c", "c 1 amd64 -> d (>= 3)"}));
}

TEST(InstallExplanations, ConflictCarriesBothChains)
{
    if (!checker_available())
        GTEST_SKIP() << "built without a SAT solver";
    Checked c = check_case(case_named("conflicts", "breaks_are_conflicts")["input"]);
    Explainer explainer(c.universe, c.graph, c.verdicts, ExplainOptions());
    const Explanation e = explainer.explain(0);   // a: b breaks c
    ASSERT_EQ(e.reasons.size(), 1u);
    const Reason &r = e.reasons[0];
    EXPECT_EQ(package_text(c.universe, r.first), "b 1 amd64");   // whose Breaks it is
    EXPECT_EQ(package_text(c.universe, r.second), "c 1 amd64");
    ASSERT_NE(r.origin, no_id);
    EXPECT_EQ(alternative_text(c.universe, c.universe.alternatives[r.origin]), "c (<< 2)");
    EXPECT_EQ(chain_text(c.universe, c.graph, r.chain), (std::vector<std::string>{"a 1 amd64 -> b", "b 1 amd64"}));
    EXPECT_EQ(chain_text(c.universe, c.graph, r.chain2), (std::vector<std::string>{"a 1 amd64 -> c", "c 1 amd64"}));
}

TEST(InstallExplanations, CappedWithACountOfTheRest)
{
    if (!checker_available())
        GTEST_SKIP() << "built without a SAT solver";
    UniverseOptions options;
    options.architectures.native = "amd64";
    UniverseBuilder builder(options);
    std::string text = "Package: a\nVersion: 1\nArchitecture: amd64\nDepends: ";
    for (int i = 0; i < 15; ++i)
        text += (i ? ", m" : "m") + std::to_string(i);
    text += "\n\n";
    builder.add_list(text.data(), static_cast<int64_t>(text.size()), true);
    Universe u = builder.finish();
    RelationGraph g = build_relation_graph(u);
    CheckResult r = check_installability(g, {});
    ExplainOptions eo;
    eo.max_reasons = 4;
    Explainer explainer(u, g, r, eo);
    const Explanation e = explainer.explain(0);
    EXPECT_EQ(e.reasons.size(), 4u);
    EXPECT_EQ(e.more, 11u);
}

}  // namespace
