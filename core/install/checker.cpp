#include "checker.h"

#include <algorithm>
#include <chrono>

#include "sat_solver.h"

namespace dralvo {
namespace install {

namespace {

// An installation set that only grows: its members are all installable.
struct World {
    std::vector<uint8_t> in;
    std::vector<uint32_t> members;
};

class Checker {
public:
    Checker(const RelationGraph &g, const std::vector<bool> &wanted, const CancelHook &cancel)
        : g_(g), n_(g.package_count), wanted_(wanted), cancel_(cancel)
    {
        result_.verdicts.assign(n_ + 1, Verdict::unknown);
    }

    CheckResult run()
    {
        auto start = std::chrono::steady_clock::now();
        auto lap = [&start]() {
            const auto now = std::chrono::steady_clock::now();
            const double s = std::chrono::duration<double>(now - start).count();
            start = now;
            return s;
        };
        propagate_missing();
        result_.stats.propagation_seconds = lap();
        if (!result_.system_broken)
            build_sets();
        result_.stats.sets_seconds = lap();
        if (!result_.system_broken && !result_.cancelled)
            solve_the_rest();
        result_.stats.solver_seconds = lap();
        if (result_.system_broken)
            std::fill(result_.verdicts.begin(), result_.verdicts.end(), Verdict::broken);
        result_.verdicts.resize(n_);
        return std::move(result_);
    }

private:
    Verdict &v(uint32_t p) { return result_.verdicts[p]; }
    bool wanted(uint32_t p) const { return wanted_.empty() || wanted_[p]; }

    // ---- broken without search -------------------------------------------
    //
    // A package is broken when a dependency group has no candidate left that
    // is not broken. The system's groups, and those of every package it
    // cannot do without, force their last candidate: whatever conflicts
    // with a forced package is broken too.

    void propagate_missing()
    {
        const uint32_t groups = static_cast<uint32_t>(g_.group_candidates.size());
        owner_.assign(groups, 0);
        alive_.assign(groups, 0);
        std::vector<uint32_t> count(n_ + 2, 0);
        for (uint32_t p = 0; p <= n_; ++p) {
            const Span gs = g_.groups(p);
            for (uint32_t gi = gs.begin; gi < gs.end; ++gi) {
                owner_[gi] = p;
                alive_[gi] = g_.group_candidates[gi].size();
                for (const uint32_t *c = g_.candidates_begin(gi); c != g_.candidates_end(gi); ++c)
                    ++count[*c + 1];
            }
        }
        for (uint32_t p = 0; p <= n_; ++p)
            count[p + 1] += count[p];
        reverse_begin_ = count;
        reverse_.assign(count[n_ + 1], 0);
        for (uint32_t gi = 0; gi < groups; ++gi)
            for (const uint32_t *c = g_.candidates_begin(gi); c != g_.candidates_end(gi); ++c)
                reverse_[count[*c]++] = gi;

        forced_.assign(n_ + 1, 0);
        for (uint32_t gi = 0; gi < groups; ++gi)
            if (alive_[gi] == 0)
                mark_broken(owner_[gi]);
        force(g_.system());
        drain();
    }

    void mark_broken(uint32_t p)
    {
        if (v(p) == Verdict::broken)
            return;
        if (forced_[p] || p == g_.system()) {
            result_.system_broken = true;
            return;
        }
        v(p) = Verdict::broken;
        if (wanted(p))
            ++result_.stats.broken_by_propagation;
        broken_queue_.push_back(p);
    }

    void force(uint32_t p)
    {
        // no_id: the group's last candidate is broken too (its count not yet
        // lowered), and a package the system cannot do without fails.
        if (p == no_id) {
            result_.system_broken = true;
            return;
        }
        if (forced_[p])
            return;
        if (v(p) == Verdict::broken) {
            result_.system_broken = true;
            return;
        }
        forced_[p] = 1;
        forced_queue_.push_back(p);
    }

    // The one candidate of a group that is not broken.
    uint32_t last_alive(uint32_t gi)
    {
        for (const uint32_t *c = g_.candidates_begin(gi); c != g_.candidates_end(gi); ++c)
            if (v(*c) != Verdict::broken)
                return *c;
        return no_id;
    }

    void drain()
    {
        while (!result_.system_broken && (!broken_queue_.empty() || !forced_queue_.empty())) {
            while (!broken_queue_.empty() && !result_.system_broken) {
                const uint32_t p = broken_queue_.back();
                broken_queue_.pop_back();
                for (uint32_t i = reverse_begin_[p]; i < reverse_begin_[p + 1]; ++i) {
                    const uint32_t gi = reverse_[i];
                    const uint32_t left = --alive_[gi];
                    if (left == 0)
                        mark_broken(owner_[gi]);
                    else if (left == 1 && forced_[owner_[gi]])
                        force(last_alive(gi));
                }
            }
            while (!forced_queue_.empty() && !result_.system_broken) {
                const uint32_t p = forced_queue_.back();
                forced_queue_.pop_back();
                for (const uint32_t *q = g_.conflicts_begin(p); q != g_.conflicts_end(p); ++q)
                    mark_broken(*q);
                const Span gs = g_.groups(p);
                for (uint32_t gi = gs.begin; gi < gs.end; ++gi)
                    if (alive_[gi] == 1)
                        force(last_alive(gi));
            }
        }
    }

    // ---- installable by sets built greedily --------------------------------

    // Adds p and what it needs to `w`, choosing for each group the first
    // candidate that is not broken and conflicts with no member; on success
    // the members added are in `added`, else w is as it was.
    bool try_add(World &w, uint32_t p, std::vector<uint32_t> &added)
    {
        added.clear();
        if (w.in[p])
            return true;
        if (!fits(w, p))
            return false;
        w.in[p] = 1;
        added.push_back(p);
        for (size_t next = 0; next < added.size(); ++next) {
            const uint32_t m = added[next];
            const Span gs = g_.groups(m);
            for (uint32_t gi = gs.begin; gi < gs.end; ++gi) {
                const uint32_t *b = g_.candidates_begin(gi), *e = g_.candidates_end(gi);
                bool met = false;
                for (const uint32_t *c = b; c != e && !met; ++c)
                    met = w.in[*c] != 0;
                if (met)
                    continue;
                uint32_t chosen = no_id;
                for (const uint32_t *c = b; c != e; ++c)
                    if (v(*c) != Verdict::broken && fits(w, *c)) {
                        chosen = *c;
                        break;
                    }
                if (chosen == no_id) {
                    for (uint32_t a : added)
                        w.in[a] = 0;
                    added.clear();
                    return false;
                }
                w.in[chosen] = 1;
                added.push_back(chosen);
            }
        }
        w.members.insert(w.members.end(), added.begin(), added.end());
        return true;
    }

    bool fits(const World &w, uint32_t p) const
    {
        for (const uint32_t *q = g_.conflicts_begin(p); q != g_.conflicts_end(p); ++q)
            if (w.in[*q])
                return false;
        return true;
    }

    void take_as_installable(const std::vector<uint32_t> &members)
    {
        for (uint32_t m : members)
            if (v(m) == Verdict::unknown) {
                v(m) = Verdict::installable;
                if (m != g_.system() && wanted(m))   // the system has no place among the wanted
                    ++result_.stats.installable_by_sets;
            }
    }

    void build_sets()
    {
        // The base: the system and what it needs. Tries from the base are
        // undone after; a few worlds keep what they gathered and grow.
        World base;
        base.in.assign(n_ + 1, 0);
        std::vector<uint32_t> added;
        if (!try_add(base, g_.system(), added))
            return;   // the solver decides the system
        take_as_installable(added);
        const World pristine = base;
        std::vector<World> worlds;
        constexpr size_t max_worlds = 4;
        worlds.push_back(pristine);

        for (uint32_t p = 0; p < n_; ++p) {
            if (v(p) != Verdict::unknown || !wanted(p))
                continue;
            if ((p & 1023) == 0 && cancel_.stop_requested()) {
                result_.cancelled = true;
                return;
            }
            ++result_.stats.greedy_tries;
            bool done = false;
            for (size_t i = worlds.size(); i-- > 0 && !done;) {
                if (try_add(worlds[i], p, added)) {
                    take_as_installable(added);
                    done = true;
                }
            }
            if (done)
                continue;
            if (try_add(base, p, added)) {
                take_as_installable(added);
                if (worlds.size() < max_worlds)
                    worlds.push_back(base);
                for (uint32_t a : added)
                    base.in[a] = 0;
                base.members.resize(pristine.members.size());
            }
        }
    }

    // ---- the rest, by the solver --------------------------------------------

    void solve_the_rest()
    {
        std::vector<uint32_t> rest;
        for (uint32_t p = 0; p < n_; ++p)
            if (v(p) == Verdict::unknown && wanted(p))
                rest.push_back(p);
        const bool system_known = v(g_.system()) == Verdict::installable;
        if (rest.empty() && system_known)
            return;
        std::unique_ptr<SatSolver> solver = make_sat_solver();
        if (!solver) {
            result_.no_solver = true;
            return;
        }
        // The variables: the packages that a question can reach.
        std::vector<int> var(n_ + 1, 0);
        std::vector<uint32_t> cone;
        auto reach = [&](uint32_t p) {
            if (var[p] || v(p) == Verdict::broken)
                return;
            cone.push_back(p);
            var[p] = static_cast<int>(cone.size());
        };
        reach(g_.system());
        for (uint32_t p : rest)
            reach(p);
        for (size_t i = 0; i < cone.size(); ++i) {
            const Span gs = g_.groups(cone[i]);
            for (uint32_t gi = gs.begin; gi < gs.end; ++gi)
                for (const uint32_t *c = g_.candidates_begin(gi); c != g_.candidates_end(gi); ++c)
                    reach(*c);
        }
        std::vector<int> clause;
        for (uint32_t p : cone) {
            const Span gs = g_.groups(p);
            for (uint32_t gi = gs.begin; gi < gs.end; ++gi) {
                clause.assign(1, -var[p]);
                for (const uint32_t *c = g_.candidates_begin(gi); c != g_.candidates_end(gi); ++c)
                    if (var[*c])
                        clause.push_back(var[*c]);
                solver->add_clause(clause.data(), clause.size());
            }
            for (const uint32_t *q = g_.conflicts_begin(p); q != g_.conflicts_end(p); ++q)
                if (*q > p && var[*q]) {
                    const int pair[2] = {-var[p], -var[*q]};
                    solver->add_clause(pair, 2);
                }
        }
        result_.stats.solver_variables = static_cast<uint32_t>(cone.size());
        const int system = var[g_.system()];
        solver->add_clause(&system, 1);

        auto ask = [&](uint32_t p) {
            ++result_.stats.solver_calls;
            const int assumption = var[p];
            if (solver->solve(&assumption, 1)) {
                for (uint32_t m : cone)
                    if (v(m) == Verdict::unknown && solver->value(var[m])) {
                        v(m) = Verdict::installable;
                        if (m != g_.system() && wanted(m))
                            ++result_.stats.installable_by_solver;
                    }
                return true;
            }
            const int no = -var[p];
            solver->add_clause(&no, 1);
            return false;
        };
        if (!system_known && !ask(g_.system())) {
            result_.system_broken = true;
            return;
        }
        for (size_t i = 0; i < rest.size(); ++i) {
            const uint32_t p = rest[i];
            if (v(p) != Verdict::unknown)
                continue;
            if ((i & 63) == 0 && cancel_.stop_requested()) {
                result_.cancelled = true;
                return;
            }
            if (!ask(p)) {
                v(p) = Verdict::broken;
                ++result_.stats.broken_by_solver;
            }
        }
    }

    const RelationGraph &g_;
    const uint32_t n_;
    const std::vector<bool> &wanted_;
    const CancelHook &cancel_;
    CheckResult result_;
    std::vector<uint32_t> owner_, alive_, reverse_begin_, reverse_;
    std::vector<uint8_t> forced_;
    std::vector<uint32_t> broken_queue_, forced_queue_;
};

}  // namespace

CheckResult check_installability(const RelationGraph &g, const std::vector<bool> &wanted, const CancelHook &cancel)
{
    Checker c(g, wanted, cancel);
    return c.run();
}

}  // namespace install
}  // namespace dralvo
