// libFuzzer target over the installability engine (core/install/).
//
// The input is a recipe for a tiny universe: each byte picks a part of one
// stanza (names from a few letters, versions 1 to 3, three architectures,
// Multi-Arch, Essential, dependency groups with alternatives, qualifiers and
// versions, Conflicts, Breaks, versioned Provides), up to 12 packages in
// one or two lists, one of them background. The stanzas are read as a list
// is read, checked, and held to the exhaustive checker (every set of
// packages tried): the verdicts must agree. Each broken package must have a
// reason, and each reason must hold in the graph: a missing group has no
// candidate, the two packages of a conflict conflict, and each link of a
// chain pulls in the next. An input whose first byte is odd is read as a
// list itself, as it stands.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "install/checker.h"
#include "install/exhaustive.h"
#include "install/explainer.h"
#include "install/sat_solver.h"
#include "require.h"

using namespace dralvo::install;

namespace {

class Recipe {
public:
    Recipe(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    unsigned pick(unsigned n) { return more() ? *p_++ % n : 0; }

private:
    const uint8_t *p_, *end_;
};

const char *const names[] = {"a", "b", "c", "d", "e"};
const char *const arches[] = {"amd64", "i386", "all"};
const char *const multi[] = {"", "same", "foreign", "allowed"};
const char *const ops[] = {"", " (<< 2)", " (<= 2)", " (= 2)", " (>= 2)", " (>> 1)", " (= 1)", " (>= 3)"};
const char *const quals[] = {"", "", "", ":any", ":native", ":i386", ":amd64"};

std::string alternative(Recipe &r, bool qualified)
{
    std::string s = names[r.pick(5)];
    if (qualified)
        s += quals[r.pick(7)];
    return s + ops[r.pick(8)];
}

std::string field_list(Recipe &r, unsigned max, bool groups, bool qualified)
{
    const unsigned n = r.pick(max + 1);
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        if (i)
            s += ", ";
        s += alternative(r, qualified);
        if (groups)
            for (unsigned k = r.pick(3); k > 0; --k)
                s += " | " + alternative(r, qualified);
    }
    return s;
}

std::string stanza(Recipe &r)
{
    std::string s = std::string("Package: ") + names[r.pick(5)] + "\nVersion: " + std::to_string(1 + r.pick(3)) +
                    "\nArchitecture: " + arches[r.pick(3)] + "\n";
    const char *ma = multi[r.pick(4)];
    if (*ma)
        s += std::string("Multi-Arch: ") + ma + "\n";
    if (r.pick(8) == 0)
        s += "Essential: yes\n";
    const std::string depends = field_list(r, 3, true, true);
    if (!depends.empty())
        s += (r.pick(4) ? "Depends: " : "Pre-Depends: ") + depends + "\n";
    const std::string conflicts = field_list(r, 2, false, true);
    if (!conflicts.empty())
        s += (r.pick(2) ? "Conflicts: " : "Breaks: ") + conflicts + "\n";
    if (r.pick(3) == 0) {
        std::string provides = names[r.pick(5)];
        if (r.pick(2))
            provides += std::string(" (= ") + std::to_string(1 + r.pick(3)) + ")";
        s += "Provides: " + provides + "\n";
    }
    return s + "\n";
}

void hold_reasons(const Universe &u, const RelationGraph &g, const CheckResult &r)
{
    Explainer explainer(u, g, r, ExplainOptions());
    auto chain_holds = [&](const std::vector<ChainLink> &chain) {
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            const uint32_t gi = chain[i].group;
            REQUIRE(gi != no_id);
            const Span gs = g.groups(chain[i].package);
            REQUIRE(gi >= gs.begin && gi < gs.end);
            bool found = false;
            for (const uint32_t *c = g.candidates_begin(gi); c != g.candidates_end(gi); ++c)
                found = found || *c == chain[i + 1].package;
            REQUIRE(found);
        }
    };
    for (uint32_t p = 0; p < g.package_count; ++p) {
        if (!u.packages[p].foreground || r.verdicts[p] != Verdict::broken)
            continue;
        const Explanation e = explainer.explain(p);
        REQUIRE(!e.reasons.empty() || e.partial);
        for (const Reason &reason : e.reasons) {
            if (reason.kind == ReasonKind::missing) {
                REQUIRE(!reason.chain.empty());
                chain_holds(reason.chain);
                REQUIRE(g.group_candidates[reason.chain.back().group].size() == 0);
            } else {
                REQUIRE(g.in_conflict(reason.first, reason.second));
                chain_holds(reason.chain);
                chain_holds(reason.chain2);
                REQUIRE(reason.chain.back().package == reason.first);
                REQUIRE(reason.chain2.back().package == reason.second);
            }
        }
    }
}

void check(const std::vector<std::pair<std::string, bool>> &lists)
{
    if (getenv("DRALVO_FUZZ_SHOW"))   // the universe of an input, to read a failure by
        for (const auto &list : lists)
            std::fprintf(stderr, "---- %s list\n%s", list.second ? "foreground" : "background", list.first.c_str());
    UniverseOptions options;
    options.architectures.native = "amd64";
    options.architectures.foreign.push_back("i386");
    UniverseBuilder builder(options);
    for (const auto &list : lists)
        if (builder.add_list(list.first.data(), static_cast<int64_t>(list.first.size()), list.second).error !=
            ReadError::none)
            return;
    const Universe u = builder.finish();
    if (u.packages.size() > 12)
        return;
    const RelationGraph g = build_relation_graph(u);
    std::vector<bool> wanted(u.packages.size());
    for (size_t p = 0; p < wanted.size(); ++p)
        wanted[p] = u.packages[p].foreground;
    const CheckResult r = check_installability(g, wanted);
    const std::vector<bool> truth = exhaustive_installability(g);
    for (uint32_t p = 0; p < g.package_count; ++p) {
        if (!wanted[p])
            continue;
        REQUIRE(r.verdicts[p] != Verdict::unknown);
        REQUIRE((r.verdicts[p] == Verdict::installable) == truth[p]);
    }
    hold_reasons(u, g, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!checker_available() || size == 0)
        return 0;
    if (data[0] & 1) {
        std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
        check({{text, true}});
        return 0;
    }
    Recipe r(data + 1, size - 1);
    std::vector<std::pair<std::string, bool>> lists(2);
    lists[0].second = true;
    lists[1].second = r.pick(2) == 0;
    const unsigned packages = 1 + r.pick(12);
    for (unsigned i = 0; i < packages && r.more(); ++i)
        lists[r.pick(4) == 0 ? 1 : 0].first += stanza(r);
    check(lists);
    return 0;
}
