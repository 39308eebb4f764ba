// Why a package cannot be installed: every reason, not only the first.
//
// Installing the package (with the system's essential packages) forces
// what it depends on where there is one way left; a dependency group left
// with no way is a reason, and so is a conflict between two packages that
// must both be there. Where a group still has several ways, each way is
// followed in turn and each one's failure is a reason of its own. A
// candidate broken on its own is explained once, and its reasons are told
// under every chain that reaches it.
//
// A reason is either
//   missing:  the chain of dependencies from the package down to a
//             dependency group that no package satisfies at all;
//   conflict: two packages that cannot stand together, each with the chain
//             that pulls it in (from the package, or from the system).
#ifndef DRALVO_INSTALL_EXPLAINER_H
#define DRALVO_INSTALL_EXPLAINER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "checker.h"
#include "relation_graph.h"

namespace dralvo {
namespace install {

struct ExplainOptions {
    unsigned max_reasons = 10;      // per package; the rest are counted ("and N more")
    unsigned max_branches = 2000;   // ways followed per package before the search stops
};

// One step of a chain: a package and the dependency group (a RelationGraph
// group) through which it pulls in the next; no_id on the chain's last step.
struct ChainLink {
    uint32_t package;
    uint32_t group;
};

enum class ReasonKind : uint8_t { missing, conflict };

struct Reason {
    ReasonKind kind;
    // missing: the chain ends with the package whose group nothing
    // satisfies, and that group. conflict: the chain to `first`.
    std::vector<ChainLink> chain;
    // conflict: the two packages (first's Breaks or Conflicts entry
    // `origin` matches second, or no_id: see ConflictOrigins) and the chain
    // to second. A chain that starts with the system (RelationGraph::system)
    // is the essential packages' doing.
    uint32_t first = no_id, second = no_id;
    uint32_t origin = no_id;
    std::vector<ChainLink> chain2;
};

struct Explanation {
    std::vector<Reason> reasons;   // at most max_reasons
    uint32_t more = 0;             // distinct reasons past the cap
    bool partial = false;          // the search stopped at max_branches
};

class Explainer {
public:
    Explainer(const Universe &u, const RelationGraph &g, const CheckResult &verdicts,
              const ExplainOptions &options);
    ~Explainer();
    Explainer(const Explainer &) = delete;
    Explainer &operator=(const Explainer &) = delete;

    // The reasons of a package the check found broken.
    Explanation explain(uint32_t package);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace install
}  // namespace dralvo

#endif
