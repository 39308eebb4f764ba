// The SAT solver the checker hands its hard cases to, used incrementally:
// clauses are added once, then each question is a solve under assumptions.
// CaDiCaL where the build found it; a build without it has none, and the
// checker says so (checker_available()).
#ifndef DRALVO_INSTALL_SAT_SOLVER_H
#define DRALVO_INSTALL_SAT_SOLVER_H

#include <cstddef>
#include <memory>

namespace dralvo {
namespace install {

class SatSolver {
public:
    virtual ~SatSolver() = default;
    // A clause of literals (variable v true: v; false: -v; v >= 1).
    virtual void add_clause(const int *literals, size_t count) = 0;
    // true when the clauses and the assumptions can all hold.
    virtual bool solve(const int *assumptions, size_t count) = 0;
    // After a solve that said true: the variable's value in the model found.
    virtual bool value(int variable) = 0;
};

// A new solver, or null in a build without one.
std::unique_ptr<SatSolver> make_sat_solver();

// False in a build without a SAT solver: the installability check is not there.
bool checker_available();

}  // namespace install
}  // namespace dralvo

#endif
