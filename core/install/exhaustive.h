// The installability of every package of a tiny graph by trying every set
// of packages: the reference the tests and the fuzzer hold the checker to.
// Exponential: only for graphs of up to about 16 packages.
#ifndef DRALVO_INSTALL_EXHAUSTIVE_H
#define DRALVO_INSTALL_EXHAUSTIVE_H

#include <cstdint>
#include <vector>

#include "relation_graph.h"

namespace dralvo {
namespace install {

// For each package: true when some set holding it and the system is an
// installation (every group of a member met by a member, no two members in
// conflict).
inline std::vector<bool> exhaustive_installability(const RelationGraph &g)
{
    const uint32_t n = g.package_count;
    std::vector<bool> installable(n, false);
    const uint32_t system = g.system();
    for (uint64_t set = 0; set < (1ull << n); ++set) {
        auto member = [&](uint32_t p) { return p == system || (set >> p & 1); };
        bool ok = true;
        for (uint32_t p = 0; p <= n && ok; ++p) {
            if (!member(p))
                continue;
            const Span gs = g.groups(p);
            for (uint32_t gi = gs.begin; gi < gs.end && ok; ++gi) {
                bool met = false;
                for (const uint32_t *c = g.candidates_begin(gi); c != g.candidates_end(gi) && !met; ++c)
                    met = member(*c);
                ok = met;
            }
            for (const uint32_t *q = g.conflicts_begin(p); q != g.conflicts_end(p) && ok; ++q)
                ok = !member(*q);
        }
        if (ok)
            for (uint32_t p = 0; p < n; ++p)
                if (set >> p & 1)
                    installable[p] = true;
    }
    return installable;
}

}  // namespace install
}  // namespace dralvo

#endif
