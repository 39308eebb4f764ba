// Decides, for each package of a relation graph, whether some installation
// holds it: a set of packages with the system's essential ones, every
// dependency group of each member satisfied by a member, and no two members
// in conflict.
//
// Most packages need no search. What is broken for lack of a package shows
// by propagation alone; what is installable shows by an installation set
// built greedily, and every member of a set found is installable too. Only
// what neither decides goes to the SAT solver, one incremental solver for
// all of it, asked under assumptions.
#ifndef DRALVO_INSTALL_CHECKER_H
#define DRALVO_INSTALL_CHECKER_H

#include <cstdint>
#include <vector>

#include "cancel.h"
#include "relation_graph.h"

namespace dralvo {
namespace install {

enum class Verdict : uint8_t { unknown, installable, broken };

struct CheckStats {
    uint32_t broken_by_propagation = 0;   // no search: a group with nothing left
    uint32_t installable_by_sets = 0;     // members of a set built greedily
    uint32_t greedy_tries = 0;            // sets tried (each a package not yet decided)
    uint32_t solver_calls = 0;            // questions to the SAT solver
    uint32_t installable_by_solver = 0;   // members of its models
    uint32_t broken_by_solver = 0;
    uint32_t solver_variables = 0;        // packages the solver was given
    double propagation_seconds = 0, sets_seconds = 0, solver_seconds = 0;
};

struct CheckResult {
    std::vector<Verdict> verdicts;   // one per package (the system is not one)
    bool system_broken = false;      // the essential packages cannot be installed together
    bool cancelled = false;          // the cancel hook said stop: verdicts are partial
    bool no_solver = false;          // the build has no SAT solver, which was needed
    CheckStats stats;
};

// Decides every package for which `wanted` is true (all when it is empty);
// others are decided where that comes free. Needs a SAT solver
// (checker_available()) for whatever the cheap ways leave.
CheckResult check_installability(const RelationGraph &g, const std::vector<bool> &wanted,
                                 const CancelHook &cancel = CancelHook());

}  // namespace install
}  // namespace dralvo

#endif
