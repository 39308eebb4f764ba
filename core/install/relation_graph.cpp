// dose's Debian encoding (dose3's debcudf.ml), resolved directly: where dose
// names features ("foo:amd64", "--virtual-foo:i386", ...) and lets its CUDF
// layer find who provides them, this finds the packages at once. Each rule
// below names the feature it stands for; docs/format.md has them all.
#include "relation_graph.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace dralvo {
namespace install {

namespace {

constexpr uint64_t any_bit = 1ull << 63;

uint64_t arch_bit(uint16_t arch) { return arch == any_arch ? any_bit : arch < 63 ? 1ull << arch : 0; }

bool satisfies(const Universe &u, uint32_t version, RelationOp op, uint32_t wanted)
{
    if (op == RelationOp::none)
        return true;
    const int c = u.compare(version, wanted);
    switch (op) {
    case RelationOp::earlier: return c < 0;
    case RelationOp::earlier_equal: return c <= 0;
    case RelationOp::equal: return c == 0;
    case RelationOp::later_equal: return c >= 0;
    case RelationOp::later: return c > 0;
    case RelationOp::none: break;
    }
    return true;
}

// Who provides a name: the package, the version it provides (no_id when
// unversioned) and the architectures it provides it for.
struct Provider {
    uint32_t package;
    uint32_t version;
    uint64_t arches;
};

// One alternative as a group of its own reads it: what it names, for which
// architecture.
struct SingleKey {
    uint32_t name, version;
    uint16_t arch;
    RelationOp op;
    bool operator==(const SingleKey &o) const
    {
        return name == o.name && version == o.version && arch == o.arch && op == o.op;
    }
};

struct SingleKeyHash {
    size_t operator()(const SingleKey &k) const
    {
        uint64_t h = (uint64_t)k.name * 0x9e3779b97f4a7c15ull;
        h ^= ((uint64_t)k.version << 24) ^ ((uint64_t)k.arch << 8) ^ (uint64_t)k.op;
        return static_cast<size_t>(h ^ (h >> 31));
    }
};

class Resolver {
public:
    // Fills g's name index, unless it has one (index_names false).
    Resolver(const Universe &u, RelationGraph &g, bool names = true)
        : u_(u), g_(g), stamp_(u.packages.size() + 1, 0)
    {
        if (names)
            index_names();
        index_providers();
        arch_count_ = static_cast<uint16_t>(u.options.architectures.count());
    }

    // The architecture an alternative's qualifier names, for a package of
    // architecture `own` (dose's add_arch_info).
    uint16_t qualified(uint32_t archqual, uint16_t own) const
    {
        if (archqual == no_id)
            return own;
        const ByteRange q = u_.text(archqual);
        if (q.size() == 3 && std::memcmp(q.begin, "any", 3) == 0)
            return any_arch;
        if (q.size() == 6 && std::memcmp(q.begin, "native", 6) == 0)
            return native_arch;
        return u_.arch_number(q.begin, q.size());
    }

    // Adds to `out` (once each, by the stamp) the packages that satisfy
    // name:arch with (op, version): the real name, then the provided one.
    void resolve(uint32_t name, uint16_t arch, RelationOp op, uint32_t version, std::vector<uint32_t> *out)
    {
        const Span named = g_.named(name);
        for (uint32_t i = named.begin; i < named.end; ++i) {
            const uint32_t q = g_.name_packages[i];
            const Package &pq = u_.packages[q];
            if (arch == any_arch) {
                // "foo" with no architecture: every package of the name
                // provides it, unversioned, which in CUDF is every version.
                add(q, out);
            } else if (arch != unknown_arch && (pq.arch == arch || pq.multi_arch == MultiArch::foreign) &&
                       satisfies(u_, pq.version, op, version)) {
                // "foo:arch": the package itself, or a Multi-Arch: foreign one of
                // another architecture, which provides its name for all of them.
                add(q, out);
            }
        }
        if (!u_.provided(name) || arch == unknown_arch)
            return;
        // "--virtual-foo:arch" (unversioned) and "--virtual--versioned-foo:arch".
        const uint64_t bit = arch_bit(arch);
        auto it = providers_.find(name);
        if (it == providers_.end())
            return;
        for (const Provider &pr : it->second) {
            if (!(pr.arches & bit))
                continue;
            if (op == RelationOp::none || (pr.version != no_id && satisfies(u_, pr.version, op, version)))
                add(pr.package, out);
        }
    }

    // Every package of the name (or, for "name:arch", of that architecture or
    // Multi-Arch: foreign), any version: an unversioned real-name conflict
    // that dose writes without --virtual- (a Multi-Arch: same package's own).
    void resolve_real(uint32_t name, uint16_t arch, std::vector<uint32_t> *out)
    {
        const Span named = g_.named(name);
        for (uint32_t i = named.begin; i < named.end; ++i) {
            const uint32_t q = g_.name_packages[i];
            const Package &pq = u_.packages[q];
            if (arch == any_arch || (arch != unknown_arch && (pq.arch == arch || pq.multi_arch == MultiArch::foreign)))
                add(q, out);
        }
    }

    // The dependency groups of every package; groups of one alternative
    // that read alike for one architecture share their candidates.
    void dependencies()
    {
        const uint32_t n = g_.package_count;
        g_.group_begin.assign(n + 2, 0);
        std::unordered_map<SingleKey, Span, SingleKeyHash> single;
        single.reserve(n);
        std::vector<uint32_t> found;
        for (uint32_t p = 0; p < n; ++p) {
            g_.group_begin[p] = static_cast<uint32_t>(g_.group_candidates.size());
            const Package &pk = u_.packages[p];
            for (uint32_t gi = pk.depends_begin; gi < pk.depends_end; ++gi) {
                const Group &grp = u_.groups[gi];
                g_.group_origin.push_back(gi);
                if (grp.end - grp.begin != 1) {
                    g_.group_candidates.push_back(resolved_group(grp, pk.arch, &found));
                    continue;
                }
                const Alternative &a = u_.alternatives[grp.begin];
                const SingleKey key{a.name, a.version, qualified(a.archqual, pk.arch), a.op};
                auto it = single.find(key);
                if (it == single.end())
                    it = single.emplace(key, resolved_group(grp, pk.arch, &found)).first;
                g_.group_candidates.push_back(it->second);
            }
        }
        // The system: one group per essential name, its essential packages.
        g_.group_begin[n] = static_cast<uint32_t>(g_.group_candidates.size());
        std::vector<uint32_t> names;
        for (uint32_t p = 0; p < n; ++p)
            if (u_.packages[p].essential)
                names.push_back(u_.packages[p].name);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (uint32_t name : names) {
            const uint32_t begin = static_cast<uint32_t>(g_.candidates.size());
            const Span named = g_.named(name);
            for (uint32_t i = named.begin; i < named.end; ++i)
                if (u_.packages[g_.name_packages[i]].essential)
                    g_.candidates.push_back(g_.name_packages[i]);
            g_.group_candidates.push_back({begin, static_cast<uint32_t>(g_.candidates.size())});
            g_.group_origin.push_back(name);
        }
        g_.group_begin[n + 1] = static_cast<uint32_t>(g_.group_candidates.size());
    }

    // Calls f(entry, q) for every package q that p may not stand beside, once
    // per entry that finds it: entry is an index of Universe::alternatives,
    // or no_id for the conflicts with the other versions of p's own name.
    template <class F>
    void for_each_conflict(uint32_t p, F &&f)
    {
        const Package &pk = u_.packages[p];
        std::vector<uint32_t> found;
        auto flush = [&](uint32_t entry) {
            for (uint32_t q : found)
                if (q != p)
                    f(entry, q);
            for (uint32_t q : found)
                stamp_[q] = 0;
            found.clear();
        };
        const ByteRange own_arch = u_.text(pk.arch_text);
        auto is_own_arch_text = [&](uint16_t a) {
            const std::string &name = u_.arch_name(a);
            return name.size() == own_arch.size() && std::memcmp(name.data(), own_arch.begin, name.size()) == 0;
        };
        // The package's own name: "foo:arch" (the other versions of its
        // architecture, and the Multi-Arch: foreign packages of the name)...
        next_stamp();
        resolve_real(pk.name, pk.arch, &found);
        if (pk.multi_arch != MultiArch::same) {
            // ... and "foo" for every architecture.
            resolve_real(pk.name, any_arch, &found);
        } else {
            // ... or for Multi-Arch: same, "foo:other (!= version)" for each
            // other architecture.
            const Span named = g_.named(pk.name);
            for (uint16_t a = 0; a < arch_count_; ++a) {
                if (is_own_arch_text(a))
                    continue;
                for (uint32_t i = named.begin; i < named.end; ++i) {
                    const uint32_t q = g_.name_packages[i];
                    const Package &pq = u_.packages[q];
                    if ((pq.arch == a || pq.multi_arch == MultiArch::foreign) && u_.compare(pq.version, pk.version) != 0)
                        add(q, &found);
                }
            }
        }
        flush(no_id);

        for (uint32_t ci = pk.conflicts_begin; ci < pk.conflicts_end; ++ci) {
            const Alternative &c = u_.alternatives[ci];
            next_stamp();
            if (pk.multi_arch != MultiArch::same) {
                // Every architecture's reading of the entry.
                for (uint16_t a = 0; a < arch_count_; ++a)
                    resolve(c.name, qualified(c.archqual, a), c.op, c.version, &found);
                flush(ci);
                continue;
            }
            bool self = c.name == pk.name;
            if (!self && c.op == RelationOp::none)
                for (uint32_t pi = pk.provides_begin; pi < pk.provides_end && !self; ++pi)
                    self = u_.alternatives[pi].name == c.name;
            if (!self) {
                // A versioned conflict on a name no package has is dropped.
                if (u_.real(c.name) || c.op == RelationOp::none)
                    for (uint16_t a = 0; a < arch_count_; ++a)
                        resolve(c.name, qualified(c.archqual, a), c.op, c.version, &found);
                flush(ci);
                continue;
            }
            // A Multi-Arch: same package's conflict on itself or on what it
            // provides: dose conflicts with the other names that are the
            // package or provide it, every version, and never with its own.
            std::vector<uint32_t> names;
            if (u_.real(c.name))
                names.push_back(c.name);
            auto it = providers_.find(c.name);
            if (it != providers_.end())
                for (const Provider &pr : it->second)
                    names.push_back(u_.packages[pr.package].name);
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            for (uint32_t name : names) {
                if (name == pk.name)
                    continue;
                for (uint16_t a = 0; a < arch_count_; ++a)
                    resolve_real(name, qualified(c.archqual, a), &found);
            }
            flush(ci);
        }
    }

    void conflicts()
    {
        const uint32_t n = g_.package_count;
        std::vector<uint64_t> pairs;
        for (uint32_t p = 0; p < n; ++p)
            for_each_conflict(p, [&](uint32_t, uint32_t q) {
                const uint32_t lo = std::min(p, q), hi = std::max(p, q);
                pairs.push_back((uint64_t)lo << 32 | hi);
            });
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        std::vector<uint32_t> degree(n + 2, 0);
        for (uint64_t pr : pairs) {
            ++degree[pr >> 32];
            ++degree[pr & 0xffffffffu];
        }
        g_.conflict_begin.assign(n + 2, 0);
        for (uint32_t p = 0; p <= n; ++p)
            g_.conflict_begin[p + 1] = g_.conflict_begin[p] + degree[p];
        g_.conflicts.assign(pairs.size() * 2, 0);
        std::vector<uint32_t> fill(g_.conflict_begin.begin(), g_.conflict_begin.end() - 1);
        for (uint64_t pr : pairs) {
            const uint32_t lo = static_cast<uint32_t>(pr >> 32), hi = static_cast<uint32_t>(pr);
            g_.conflicts[fill[lo]++] = hi;
            g_.conflicts[fill[hi]++] = lo;
        }
        for (uint32_t p = 0; p <= n; ++p)
            std::sort(g_.conflicts.begin() + g_.conflict_begin[p], g_.conflicts.begin() + g_.conflict_begin[p + 1]);
    }

private:
    Span resolved_group(const Group &grp, uint16_t own, std::vector<uint32_t> *found)
    {
        next_stamp();
        found->clear();
        for (uint32_t ai = grp.begin; ai < grp.end; ++ai) {
            const Alternative &a = u_.alternatives[ai];
            resolve(a.name, qualified(a.archqual, own), a.op, a.version, found);
        }
        const uint32_t begin = static_cast<uint32_t>(g_.candidates.size());
        g_.candidates.insert(g_.candidates.end(), found->begin(), found->end());
        return {begin, static_cast<uint32_t>(g_.candidates.size())};
    }

    void add(uint32_t q, std::vector<uint32_t> *out)
    {
        if (stamp_[q] == stamp_value_)
            return;
        stamp_[q] = stamp_value_;
        out->push_back(q);
    }

    void next_stamp()
    {
        if (++stamp_value_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            stamp_value_ = 1;
        }
    }

    void index_names()
    {
        const uint32_t n = g_.package_count;
        const size_t names = u_.strings.size();
        g_.name_begin.assign(names + 2, 0);
        for (uint32_t p = 0; p < n; ++p)
            ++g_.name_begin[u_.packages[p].name + 1];
        for (size_t i = 1; i < g_.name_begin.size(); ++i)
            g_.name_begin[i] += g_.name_begin[i - 1];
        g_.name_packages.assign(n, 0);
        std::vector<uint32_t> fill(g_.name_begin.begin(), g_.name_begin.end() - 1);
        for (uint32_t p = 0; p < n; ++p)
            g_.name_packages[fill[u_.packages[p].name]++] = p;
        for (size_t name = 0; name < names; ++name) {
            auto b = g_.name_packages.begin() + g_.name_begin[name];
            auto e = g_.name_packages.begin() + g_.name_begin[name + 1];
            if (e - b > 1)
                std::stable_sort(b, e, [&](uint32_t x, uint32_t y) {
                    const Package &px = u_.packages[x], &py = u_.packages[y];
                    if ((px.arch == native_arch) != (py.arch == native_arch))
                        return px.arch == native_arch;
                    return u_.compare(px.version, py.version) > 0;
                });
        }
    }

    void index_providers()
    {
        const uint16_t count = static_cast<uint16_t>(u_.options.architectures.count());
        uint64_t every = 0;
        for (uint16_t a = 0; a < count; ++a)
            every |= arch_bit(a);
        for (uint32_t p = 0; p < g_.package_count; ++p) {
            const Package &pk = u_.packages[p];
            // dose's loadlp: No and Same provide for their own architecture,
            // Foreign for every one, Allowed for its own and for ":any".
            uint64_t arches = arch_bit(pk.arch);
            if (pk.multi_arch == MultiArch::foreign)
                arches = every;
            else if (pk.multi_arch == MultiArch::allowed)
                arches |= any_bit;
            for (uint32_t i = pk.provides_begin; i < pk.provides_end; ++i) {
                const Alternative &a = u_.alternatives[i];
                // Only "=" versions a provide; dose refuses others, here they
                // provide the name unversioned.
                const uint32_t version = a.op == RelationOp::equal ? a.version : no_id;
                providers_[a.name].push_back({p, version, arches});
            }
        }
    }

    const Universe &u_;
    RelationGraph &g_;
    std::vector<uint32_t> stamp_;
    uint32_t stamp_value_ = 0;
    uint16_t arch_count_ = 1;
    std::unordered_map<uint32_t, std::vector<Provider>> providers_;
};

}  // namespace

bool RelationGraph::in_conflict(uint32_t p, uint32_t q) const
{
    return std::binary_search(conflicts_begin(p), conflicts_end(p), q);
}

RelationGraph build_relation_graph(const Universe &u)
{
    RelationGraph g;
    g.package_count = static_cast<uint32_t>(u.packages.size());
    Resolver r(u, g);
    r.dependencies();
    r.conflicts();
    return g;
}

struct ConflictOrigins::Impl {
    Impl(const Universe &u, const RelationGraph &g) : resolver(u, const_cast<RelationGraph &>(g), false) {}
    Resolver resolver;   // reads the graph's name index, writes nothing to it
};

ConflictOrigins::ConflictOrigins(const Universe &u, const RelationGraph &g) : impl_(new Impl(u, g)) {}
ConflictOrigins::~ConflictOrigins() = default;

uint32_t ConflictOrigins::origin(uint32_t p, uint32_t q)
{
    uint32_t origin = no_id;
    impl_->resolver.for_each_conflict(p, [&](uint32_t entry, uint32_t other) {
        if (other == q && entry != no_id && origin == no_id)
            origin = entry;
    });
    return origin;
}

}  // namespace install
}  // namespace dralvo
