// A universe's relations resolved to packages, as dose-distcheck's Debian
// encoding resolves them (docs/format.md, "Installability"): for each
// package its dependency groups, each the packages that satisfy one of its
// alternatives, and the packages it cannot be installed beside. One more
// package, numbered after the real ones, stands for "the system": its
// dependency groups are the essential names, so a check installs it with
// every package.
#ifndef DRALVO_INSTALL_RELATION_GRAPH_H
#define DRALVO_INSTALL_RELATION_GRAPH_H

#include <cstdint>
#include <memory>
#include <vector>

#include "universe.h"

namespace dralvo {
namespace install {

struct Span {
    uint32_t begin, end;
    uint32_t size() const { return end - begin; }
};

struct RelationGraph {
    uint32_t package_count = 0;   // real packages; the system is package_count
    uint32_t system() const { return package_count; }

    // Package p's groups are group_begin[p] .. group_begin[p + 1]; group g's
    // candidates are group_candidates[g] of `candidates` (groups with the
    // same alternatives share them), in the order of the alternatives, the
    // native architecture and then the newest version first within one.
    std::vector<uint32_t> group_begin;
    std::vector<Span> group_candidates;
    std::vector<uint32_t> candidates;
    // Where each group comes from: the Universe's group, or for the system's
    // groups the essential name's string id.
    std::vector<uint32_t> group_origin;

    // Package p conflicts with conflict_begin[p] .. conflict_begin[p + 1] of
    // `conflicts`: symmetric (q is in p's list when p is in q's), without p.
    std::vector<uint32_t> conflict_begin;
    std::vector<uint32_t> conflicts;

    // Every package of each name, the native architecture and then the
    // newest version first: name_packages[name_begin[n] .. name_end(n)).
    std::vector<uint32_t> name_begin;   // by string id, one more at the end
    std::vector<uint32_t> name_packages;

    Span groups(uint32_t p) const { return {group_begin[p], group_begin[p + 1]}; }
    const uint32_t *candidates_begin(uint32_t g) const { return candidates.data() + group_candidates[g].begin; }
    const uint32_t *candidates_end(uint32_t g) const { return candidates.data() + group_candidates[g].end; }
    const uint32_t *conflicts_begin(uint32_t p) const { return conflicts.data() + conflict_begin[p]; }
    const uint32_t *conflicts_end(uint32_t p) const { return conflicts.data() + conflict_begin[p + 1]; }
    Span named(uint32_t name) const
    {
        if (name + 1 >= name_begin.size())
            return {0, 0};
        return {name_begin[name], name_begin[name + 1]};
    }
    bool in_conflict(uint32_t p, uint32_t q) const;
};

RelationGraph build_relation_graph(const Universe &u);

// Why p cannot be installed beside q, for an explanation: origin(p, q) is
// the entry of p's Breaks or Conflicts (an index of Universe::alternatives)
// that q matches; no_id when q is another version of p's own name that p may
// not stand beside (the conflict every package has with those), or when none
// of p's entries matches q (the conflict is q's: ask the other way round).
class ConflictOrigins {
public:
    ConflictOrigins(const Universe &u, const RelationGraph &g);
    ~ConflictOrigins();
    ConflictOrigins(const ConflictOrigins &) = delete;
    ConflictOrigins &operator=(const ConflictOrigins &) = delete;
    uint32_t origin(uint32_t p, uint32_t q);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace install
}  // namespace dralvo

#endif
