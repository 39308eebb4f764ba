// CaDiCaL behind SatSolver. Decisions default to false, so that a model
// installs what it must and little more: the checker reuses models as
// installation sets, and a small one is quicker to find.
#include "sat_solver.h"

#if DRALVO_HAVE_CADICAL
#include <cadical.hpp>
#endif

namespace dralvo {
namespace install {

#if DRALVO_HAVE_CADICAL

namespace {

class CadicalSolver final : public SatSolver {
public:
    CadicalSolver()
    {
        solver_.set("phase", 0);
        solver_.set("quiet", 1);
    }
    void add_clause(const int *literals, size_t count) override
    {
        for (size_t i = 0; i < count; ++i)
            solver_.add(literals[i]);
        solver_.add(0);
    }
    bool solve(const int *assumptions, size_t count) override
    {
        for (size_t i = 0; i < count; ++i)
            solver_.assume(assumptions[i]);
        return solver_.solve() == 10;
    }
    bool value(int variable) override { return solver_.val(variable) > 0; }

private:
    CaDiCaL::Solver solver_;
};

}  // namespace

std::unique_ptr<SatSolver> make_sat_solver() { return std::unique_ptr<SatSolver>(new CadicalSolver()); }
bool checker_available() { return true; }

#else

std::unique_ptr<SatSolver> make_sat_solver() { return nullptr; }
bool checker_available() { return false; }

#endif

}  // namespace install
}  // namespace dralvo
