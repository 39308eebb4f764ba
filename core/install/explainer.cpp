#include "explainer.h"

#include <algorithm>
#include <unordered_map>
#include <string>
#include <unordered_set>

#include "describe.h"

namespace dralvo {
namespace install {

namespace {

constexpr uint32_t by_broken = UINT32_MAX - 1;   // out: broken on its own

enum : uint8_t { unset = 0, in = 1, out = 2 };

// A candidate broken on its own, met at the end of a chain: its own reasons
// follow under that chain once the search is over.
struct Deferred {
    uint32_t package;
    std::vector<ChainLink> prefix;   // ends with the link that reached it
};

struct Decision {
    uint32_t package;
    ChainLink parent;
};

}  // namespace

struct Explainer::Impl {
    Impl(const Universe &u_, const RelationGraph &g_, const CheckResult &r_, const ExplainOptions &o)
        : u(u_), g(g_), r(r_), options(o), origins(u_, g_)
    {
        const uint32_t n = g.package_count + 1;
        const uint32_t groups = static_cast<uint32_t>(g.group_candidates.size());
        state.assign(n, unset);
        parent.assign(n, ChainLink{no_id, no_id});
        out_by.assign(n, no_id);
        owner.assign(groups, 0);
        active.assign(groups, 0);
        satisfied.assign(groups, 0);
        for (uint32_t p = 0; p < n; ++p) {
            const Span gs = g.groups(p);
            for (uint32_t gi = gs.begin; gi < gs.end; ++gi)
                owner[gi] = p;
        }
        // When the essential packages themselves fail, every verdict is
        // "broken": the search then looks inside instead of trusting them.
        trust_verdicts = !r.system_broken;
        in_progress.assign(n, 0);
    }

    const Universe &u;
    const RelationGraph &g;
    const CheckResult &r;
    ExplainOptions options;
    ConflictOrigins origins;
    bool trust_verdicts;

    // Search state, reset from the touched lists.
    std::vector<uint8_t> state;
    std::vector<ChainLink> parent;
    std::vector<uint32_t> out_by;
    std::vector<uint32_t> owner;
    std::vector<uint8_t> active, satisfied;
    std::vector<uint32_t> touched_packages, touched_groups, queue, pending;
    uint64_t outs = 0, outs_counted = ~0ull;   // packages put out, and how many the last count saw

    // One search's findings.
    std::vector<Reason> found;
    std::vector<Deferred> deferred;
    bool failed = false;
    unsigned branches = 0;
    bool partial = false;

    std::unordered_map<uint32_t, std::vector<Reason>> memo;
    std::vector<uint8_t> in_progress;
    bool look_into_cycles = false;

    bool known_broken(uint32_t p) const
    {
        if (!trust_verdicts || p >= g.package_count || r.verdicts[p] != Verdict::broken)
            return false;
        // In a cycle of broken packages, those whose reasons are being found
        // are looked into instead: what breaks them may break only together.
        return !(look_into_cycles && in_progress[p]);
    }

    void reset()
    {
        for (uint32_t p : touched_packages) {
            state[p] = unset;
            parent[p] = {no_id, no_id};
            out_by[p] = no_id;
        }
        for (uint32_t gi : touched_groups) {
            active[gi] = 0;
            satisfied[gi] = 0;
        }
        touched_packages.clear();
        touched_groups.clear();
        queue.clear();
        pending.clear();
        outs_counted = ~0ull;
    }

    std::vector<ChainLink> chain_to(uint32_t p) const
    {
        std::vector<ChainLink> chain;
        chain.push_back({p, no_id});
        // Parents are set once each, from packages already in: no cycle;
        // the bound keeps it so whatever comes.
        while (parent[chain.back().package].package != no_id && chain.size() <= g.package_count + 1)
            chain.push_back(parent[chain.back().package]);
        std::reverse(chain.begin(), chain.end());
        return chain;
    }

    void put_in(uint32_t p, ChainLink from)
    {
        if (state[p] != unset)
            return;
        state[p] = in;
        parent[p] = from;
        touched_packages.push_back(p);
        queue.push_back(p);
    }

    // The groups still open are counted again after each round (a popular
    // package sits in tens of thousands of groups: walking those on each
    // change costs more than counting the few open ones again).
    void put_out(uint32_t p, uint32_t by)
    {
        if (state[p] != unset)
            return;
        state[p] = out;
        out_by[p] = by;
        touched_packages.push_back(p);
        ++outs;
    }

    bool alive(uint32_t p) const { return state[p] == unset && !known_broken(p); }

    void force_last(uint32_t gi)
    {
        for (const uint32_t *x = g.candidates_begin(gi); x != g.candidates_end(gi); ++x)
            if (alive(*x)) {
                put_in(*x, {owner[gi], gi});
                return;
            }
    }

    void activate(uint32_t gi)
    {
        active[gi] = 1;
        touched_groups.push_back(gi);
        uint32_t left = 0;
        for (const uint32_t *x = g.candidates_begin(gi); x != g.candidates_end(gi); ++x) {
            if (state[*x] == in) {
                satisfied[gi] = 1;
                return;
            }
            if (alive(*x))
                ++left;
        }
        if (left == 0)
            fail_at(gi);
        else if (left == 1)
            force_last(gi);
        else
            pending.push_back(gi);
    }

    // A group of a package that must be there has no way left: one reason for
    // each candidate, or a missing one when it never had any.
    void fail_at(uint32_t gi)
    {
        failed = true;
        satisfied[gi] = 1;   // reported once
        const uint32_t m = owner[gi];
        std::vector<ChainLink> prefix = chain_to(m);
        prefix.back().group = gi;
        if (g.group_candidates[gi].size() == 0) {
            Reason reason;
            reason.kind = ReasonKind::missing;
            reason.chain = prefix;
            found.push_back(std::move(reason));
            return;
        }
        for (const uint32_t *x = g.candidates_begin(gi); x != g.candidates_end(gi); ++x)
            lost_way(*x, prefix);
        ways_lost_above(m);
    }

    // Why candidate c of the group that `prefix` ends with is not there: it
    // conflicts with a package that is, or it is broken on its own.
    void lost_way(uint32_t c, const std::vector<ChainLink> &prefix)
    {
        if (state[c] == out && out_by[c] != by_broken) {
            Reason reason;
            reason.kind = ReasonKind::conflict;
            reason.chain = prefix;
            reason.chain.push_back({c, no_id});
            reason.first = c;
            reason.second = out_by[c];
            reason.chain2 = chain_to(out_by[c]);
            found.push_back(std::move(reason));
        } else if (state[c] != in && known_broken(c)) {
            Deferred d;
            d.package = c;
            d.prefix = prefix;
            deferred.push_back(std::move(d));
        }
    }

    // A package forced in because the other ways of its group were lost:
    // each lost way is a reason too, up the chain to the root.
    void ways_lost_above(uint32_t p)
    {
        while (parent[p].package != no_id) {
            const ChainLink link = parent[p];
            std::vector<ChainLink> prefix = chain_to(link.package);
            prefix.back().group = link.group;
            for (const uint32_t *x = g.candidates_begin(link.group); x != g.candidates_end(link.group); ++x)
                if (*x != p)
                    lost_way(*x, prefix);
            p = link.package;
        }
    }

    void propagate()
    {
        for (;;) {
            for (size_t next = 0; next < queue.size(); ++next) {
                const uint32_t p = queue[next];
                for (const uint32_t *q = g.conflicts_begin(p); q != g.conflicts_end(p); ++q) {
                    if (state[*q] == in) {
                        // Both forced in before either excluded the other.
                        Reason reason;
                        reason.kind = ReasonKind::conflict;
                        reason.chain = chain_to(p);
                        reason.first = p;
                        reason.second = *q;
                        reason.chain2 = chain_to(*q);
                        found.push_back(std::move(reason));
                        failed = true;
                        ways_lost_above(p);
                        ways_lost_above(*q);
                        continue;
                    }
                    put_out(*q, p);
                }
                const Span gs = g.groups(p);
                for (uint32_t gi = gs.begin; gi < gs.end; ++gi)
                    if (!active[gi])
                        activate(gi);
            }
            queue.clear();
            // Count the open groups again: those left with one way force it.
            // Only a package put out lowers a count: without one since the
            // last count, nothing is new.
            if (outs == outs_counted)
                return;
            outs_counted = outs;
            size_t kept = 0;
            for (size_t i = 0; i < pending.size(); ++i) {
                const uint32_t gi = pending[i];
                if (satisfied[gi])
                    continue;
                uint32_t left = 0;
                for (const uint32_t *x = g.candidates_begin(gi); x != g.candidates_end(gi); ++x) {
                    if (state[*x] == in) {
                        satisfied[gi] = 1;
                        break;
                    }
                    if (alive(*x))
                        ++left;
                }
                if (satisfied[gi])
                    continue;
                if (left == 0)
                    fail_at(gi);
                else if (left == 1)
                    force_last(gi);
                else
                    pending[kept++] = gi;
            }
            pending.resize(kept);
            if (queue.empty())
                return;
        }
    }

    // One search from `root`, with the decisions of the branches taken.
    void search(uint32_t root, std::vector<Decision> &decisions)
    {
        reset();
        ++branches;
        put_in(root, {no_id, no_id});
        put_in(g.system(), {no_id, no_id});
        propagate();
        // The decisions again, each after what came before it was forced, as
        // when it was taken: the package it hangs from is in before it, so
        // the chains run back to the root.
        for (const Decision &d : decisions) {
            if (failed)
                return;
            put_in(d.package, d.parent);
            propagate();
        }
        if (failed)
            return;
        // Nothing forced fails: every group still open may go several ways;
        // follow each way of the first one.
        // The first open group of a package pulled in, else of the system:
        // which of an essential name's packages is taken seldom decides.
        uint32_t open = no_id, open_of_system = no_id;
        for (uint32_t gi : pending) {
            if (satisfied[gi])
                continue;
            // Met since it was last counted, by a package put in after.
            for (const uint32_t *x = g.candidates_begin(gi); x != g.candidates_end(gi) && !satisfied[gi]; ++x)
                satisfied[gi] = state[*x] == in;
            if (satisfied[gi])
                continue;
            if (owner[gi] != g.system()) {
                open = gi;
                break;
            }
            if (open_of_system == no_id)
                open_of_system = gi;
        }
        if (open == no_id)
            open = open_of_system;
        if (open == no_id)
            return;   // an installation after all: nothing to tell
        std::vector<uint32_t> ways;
        for (const uint32_t *x = g.candidates_begin(open); x != g.candidates_end(open); ++x)
            if (alive(*x))
                ways.push_back(*x);
        const uint32_t from = owner[open];
        for (uint32_t w : ways) {
            if (branches >= options.max_branches) {
                partial = true;
                return;
            }
            decisions.push_back({w, {from, open}});
            // The decision's chain runs through the state of this search:
            // keep the links it needs by giving the parent explicitly.
            search(root, decisions);
            decisions.pop_back();
            failed = false;
        }
    }

    // What makes two reasons one: the package and the relation nothing
    // satisfies (two groups may read alike), or the pair in conflict.
    std::string key_of(const Reason &reason) const
    {
        if (reason.kind == ReasonKind::missing) {
            const ChainLink &last = reason.chain.back();
            return "m" + std::to_string(last.package) + ' ' + group_text(u, g, last.group);
        }
        const uint32_t a = std::min(reason.first, reason.second), b = std::max(reason.first, reason.second);
        return "c" + std::to_string(a) + ' ' + std::to_string(b);
    }

    // The reasons of package p, chains starting at p (or at the system).
    // A candidate met again while its own reasons are being found (a cycle
    // of broken packages) is left to that search; `cut` gets such packages,
    // and a result that misses one is kept only once it has been found.
    std::vector<Reason> reasons_of(uint32_t p, std::vector<uint32_t> *cut)
    {
        auto m = memo.find(p);
        if (m != memo.end())
            return m->second;
        in_progress[p] = 1;
        std::vector<Reason> mine;
        std::vector<Deferred> later;
        search_from(p, &mine, &later);
        bool cycle = false;
        for (const Deferred &d : later)
            cycle = cycle || in_progress[d.package];
        if (mine.empty() && cycle) {
            // Only broken packages whose reasons are being found stand in
            // the way: look into them here.
            look_into_cycles = true;
            search_from(p, &mine, &later);
            look_into_cycles = false;
        }
        // Branches repeat what the forced part found: keep each reason once.
        std::unordered_set<std::string> seen;
        std::vector<Reason> result;
        for (Reason &reason : mine)
            if (seen.insert(key_of(reason)).second)
                result.push_back(std::move(reason));
        std::vector<uint32_t> missed;
        for (const Deferred &d : later) {
            if (in_progress[d.package]) {
                missed.push_back(d.package);
                continue;
            }
            const std::vector<Reason> sub = reasons_of(d.package, &missed);
            for (const Reason &s : sub) {
                if (!seen.insert(key_of(s)).second)
                    continue;
                Reason reason = s;
                auto under = [&](std::vector<ChainLink> &chain) {
                    if (!chain.empty() && chain.front().package == d.package) {
                        std::vector<ChainLink> longer = d.prefix;
                        longer.insert(longer.end(), chain.begin(), chain.end());
                        chain.swap(longer);
                    }
                };
                under(reason.chain);
                under(reason.chain2);
                result.push_back(std::move(reason));
            }
        }
        for (Reason &reason : result)
            if (reason.kind == ReasonKind::conflict)
                set_origin(reason);
        in_progress[p] = 0;
        missed.erase(std::remove(missed.begin(), missed.end(), p), missed.end());
        if (missed.empty())
            memo.emplace(p, result);
        else
            cut->insert(cut->end(), missed.begin(), missed.end());
        return result;
    }

    void search_from(uint32_t p, std::vector<Reason> *mine, std::vector<Deferred> *later)
    {
        found.clear();
        deferred.clear();
        failed = false;
        branches = 0;
        std::vector<Decision> decisions;
        search(p, decisions);
        reset();
        mine->swap(found);
        later->swap(deferred);
        found.clear();
        deferred.clear();
    }

    // Which of the two packages' entries says so; first is the one whose entry it is.
    void set_origin(Reason &reason)
    {
        if (reason.origin != no_id)
            return;
        if (reason.first >= g.package_count || reason.second >= g.package_count)
            return;
        uint32_t o = origins.origin(reason.first, reason.second);
        if (o == no_id) {
            const uint32_t back = origins.origin(reason.second, reason.first);
            if (back != no_id) {
                std::swap(reason.first, reason.second);
                reason.chain.swap(reason.chain2);
                o = back;
            }
        }
        reason.origin = o;
    }
};

Explainer::Explainer(const Universe &u, const RelationGraph &g, const CheckResult &verdicts,
                     const ExplainOptions &options)
    : impl_(new Impl(u, g, verdicts, options))
{
}

Explainer::~Explainer() = default;

Explanation Explainer::explain(uint32_t package)
{
    Explanation e;
    impl_->partial = false;
    std::vector<uint32_t> cut;
    std::vector<Reason> all = impl_->reasons_of(package, &cut);
    e.partial = impl_->partial;
    if (all.size() > impl_->options.max_reasons) {
        e.more = static_cast<uint32_t>(all.size() - impl_->options.max_reasons);
        all.resize(impl_->options.max_reasons);
    }
    e.reasons = std::move(all);
    return e;
}

}  // namespace install
}  // namespace dralvo
