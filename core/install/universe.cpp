#include "universe.h"

#include <algorithm>
#include <strings.h>
#include <unordered_map>

#include "index_reader.h"
#include "version_compare.h"

namespace dralvo {
namespace install {

const char *read_error_text(ReadError error)
{
    switch (error) {
    case ReadError::none: return "No error";
    case ReadError::stanza: return "The stanza breaks the index format";
    case ReadError::no_package: return "A stanza has no Package field";
    case ReadError::no_version: return "A stanza has no Version field";
    case ReadError::no_architecture: return "A stanza has no Architecture field";
    case ReadError::bad_version: return "A Version that dpkg refuses";
    case ReadError::bad_relation: return "A relation field breaks the relation syntax";
    case ReadError::too_many: return "More packages than the checker counts";
    }
    return "Unknown error";
}

uint16_t Universe::arch_number(const char *p, size_t n) const
{
    const Architectures &a = options.architectures;
    if (a.native.size() == n && std::memcmp(a.native.data(), p, n) == 0)
        return native_arch;
    for (size_t i = 0; i < a.foreign.size(); ++i)
        if (a.foreign[i].size() == n && std::memcmp(a.foreign[i].data(), p, n) == 0)
            return static_cast<uint16_t>(i + 1);
    return unknown_arch;
}

int Universe::compare(uint32_t a, uint32_t b) const
{
    if (a == b)
        return 0;
    const ByteRange x = text(a), y = text(b);
    return compare_versions(x.begin, x.end, y.begin, y.end);
}

namespace {

// The fields the check reads, found by name (field names ignore case).
enum Field : uint8_t {
    f_package, f_version, f_architecture, f_multi_arch, f_essential,
    f_pre_depends, f_depends, f_breaks, f_conflicts, f_provides, f_count, f_other = f_count
};

const char *const field_names[f_count] = {
    "Package", "Version", "Architecture", "Multi-Arch", "Essential",
    "Pre-Depends", "Depends", "Breaks", "Conflicts", "Provides",
};

Field field_of(const char *key, size_t n)
{
    for (int f = 0; f < f_count; ++f)
        if (std::strlen(field_names[f]) == n && strncasecmp(field_names[f], key, n) == 0)
            return static_cast<Field>(f);
    return f_other;
}

bool equals_nocase(ByteRange r, const char *word)
{
    const size_t n = std::strlen(word);
    return r.size() == n && strncasecmp(r.begin, word, n) == 0;
}

ByteRange trimmed(const char *b, const char *e)
{
    while (b < e && (*b == ' ' || *b == '\t' || *b == '\n'))
        ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n'))
        --e;
    return {b, e};
}

uint64_t identity_key(uint32_t name, uint16_t arch) { return (uint64_t)name << 16 | arch; }

}  // namespace

UniverseBuilder::UniverseBuilder(const UniverseOptions &options)
{
    u_.options = options;
    arch_ids_.push_back(u_.strings.intern(options.architectures.native.data(),
                                          options.architectures.native.size()));
    for (const std::string &f : options.architectures.foreign)
        arch_ids_.push_back(u_.strings.intern(f.data(), f.size()));
    all_id_ = u_.strings.intern("all", 3);
}

ReadResult UniverseBuilder::add_list(const char *data, int64_t size, bool foreground)
{
    ++u_.lists;
    ReadResult result;
    if (size == 0)
        return result;
    if (!check_mapping(data, size)) {
        result.error = ReadError::stanza;
        result.offset = size;
        return result;
    }
    const char *pos = data;
    const char *end = data + size;
    while (!stanza_iteration_done(data, size, pos)) {
        const char *start = pos;
        const char *next = nullptr;
        ByteRange fields[f_count] = {};
        bool seen[f_count] = {};
        const StanzaResult r = parse_record(start, end, [&](const char *key, const LineSplit<NothingKnown> &split,
                                                             const char *value, const char *value_end) {
            const Field f = field_of(key, static_cast<size_t>(split.colon - key));
            if (f != f_other && !seen[f]) {
                seen[f] = true;
                fields[f] = {value, value_end};
            }
            return true;
        });
        if (r.status != StanzaStatus::ok) {
            result.error = ReadError::stanza;
            result.offset = (r.line ? r.line : start) - data;
            return result;
        }
        next = r.next;
        if (next == start + 2 && start[0] == '\n') {   // an empty stanza between blank lines
            pos = next;
            continue;
        }
        // Hand the fields on through a pass of their own: the stanza's bytes are
        // the list's, and only what add_stanza copies outlives it.
        ++u_.stanzas_read;
        const int64_t offset = start - data;
        if (!seen[f_package]) { result.error = ReadError::no_package; result.offset = offset; return result; }
        if (!seen[f_version]) { result.error = ReadError::no_version; result.offset = offset; return result; }
        if (!seen[f_architecture]) { result.error = ReadError::no_architecture; result.offset = offset; return result; }
        const ByteRange version = trimmed(fields[f_version].begin, fields[f_version].end);
        if (check_version(version.begin, version.end).problem != VersionProblem::none) {
            result.error = ReadError::bad_version;
            result.offset = offset;
            return result;
        }
        const ByteRange name = trimmed(fields[f_package].begin, fields[f_package].end);
        const ByteRange arch = trimmed(fields[f_architecture].begin, fields[f_architecture].end);
        const uint32_t name_id = u_.strings.intern(name);
        if (u_.real_name.size() <= name_id)
            u_.real_name.resize(name_id + 1 + name_id / 2, false);

        const uint32_t arch_id = u_.strings.intern(arch);
        uint16_t arch_no;
        if (arch_id == all_id_) {
            arch_no = native_arch;
        } else {
            arch_no = unknown_arch;
            for (size_t i = 0; i < arch_ids_.size(); ++i)
                if (arch_ids_[i] == arch_id)
                    arch_no = static_cast<uint16_t>(i);
        }
        if (arch_no == unknown_arch) {   // dose reads only the architectures asked for
            ++u_.other_arch;
            pos = next;
            continue;
        }
        u_.real_name[name_id] = true;

        Package p{};
        p.name = name_id;
        p.version = u_.strings.intern(version);
        p.arch_text = arch_id;
        p.arch = arch_no;
        p.foreground = foreground;
        p.list = static_cast<uint32_t>(u_.lists - 1);
        const ByteRange ma = trimmed(fields[f_multi_arch].begin, fields[f_multi_arch].end);
        p.multi_arch = equals_nocase(ma, "same")      ? MultiArch::same
                       : equals_nocase(ma, "foreign") ? MultiArch::foreign
                       : equals_nocase(ma, "allowed") ? MultiArch::allowed
                                                      : MultiArch::no;
        p.essential = !u_.options.ignore_essential &&
                      equals_nocase(trimmed(fields[f_essential].begin, fields[f_essential].end), "yes");

        // The relations, read into the shared tables; a syntax error drops them.
        const size_t groups_mark = u_.groups.size(), alts_mark = u_.alternatives.size();
        bool ok = true;
        // Depends and Pre-Depends as OR-groups; Breaks, Conflicts and
        // Provides as a list of single alternatives (one written with "|"
        // there is read as one more entry).
        auto read_field = [&](Field f, bool groups) {
            if (!ok || !seen[f])
                return;
            const RelationResult rr = parse_relations(
                fields[f].begin, fields[f].end, [&](const Relation &rel, bool starts_group) {
                    if (groups && starts_group)
                        u_.groups.push_back({static_cast<uint32_t>(u_.alternatives.size()), 0});
                    Alternative a;
                    a.name = u_.strings.intern(rel.name);
                    a.archqual = rel.archqual.empty() ? no_id : u_.strings.intern(rel.archqual);
                    a.version = rel.version.empty() ? no_id : u_.strings.intern(rel.version);
                    a.op = rel.op;
                    u_.alternatives.push_back(a);
                    if (groups)
                        u_.groups.back().end = static_cast<uint32_t>(u_.alternatives.size());
                    return true;
                });
            if (rr.error != RelationError::none) {
                ok = false;
                result.field = field_names[f];
            }
        };
        p.depends_begin = static_cast<uint32_t>(u_.groups.size());
        read_field(f_pre_depends, true);
        read_field(f_depends, true);
        p.depends_end = static_cast<uint32_t>(u_.groups.size());
        p.conflicts_begin = static_cast<uint32_t>(u_.alternatives.size());
        read_field(f_breaks, false);
        read_field(f_conflicts, false);
        p.conflicts_end = static_cast<uint32_t>(u_.alternatives.size());
        p.provides_begin = p.conflicts_end;
        read_field(f_provides, false);
        p.provides_end = static_cast<uint32_t>(u_.alternatives.size());
        if (!ok) {
            u_.groups.resize(groups_mark);
            u_.alternatives.resize(alts_mark);
            result.error = ReadError::bad_relation;
            result.offset = offset;
            return result;
        }
        if (u_.packages.size() >= (1u << 31) || u_.alternatives.size() >= (1u << 31)) {
            result.error = ReadError::too_many;
            result.offset = offset;
            return result;
        }
        for (uint32_t i = p.provides_begin; i < p.provides_end; ++i) {
            const uint32_t n = u_.alternatives[i].name;
            if (u_.provided_name.size() <= n)
                u_.provided_name.resize(n + 1 + n / 2, false);
            u_.provided_name[n] = true;
        }
        u_.packages.push_back(p);
        pos = next;
    }
    return result;
}

Universe UniverseBuilder::finish()
{
    std::vector<Package> &all = u_.packages;
    u_.real_name.resize(u_.strings.size(), false);
    u_.provided_name.resize(u_.strings.size(), false);

    // Copies of one package (name, architecture, equal version) merge into the
    // first read, as dose keeps one package per CUDF identity; a foreground
    // copy makes it foreground. Copies count towards --latest, as in dose.
    std::unordered_map<uint64_t, std::vector<uint32_t>> same_name;
    same_name.reserve(all.size());
    std::vector<uint32_t> copies(all.size(), 0);
    std::vector<Package> kept;
    kept.reserve(all.size());
    std::vector<uint32_t> kept_copies;
    kept_copies.reserve(all.size());
    std::vector<bool> kept_background;   // some copy came from a background list
    kept_background.reserve(all.size());
    for (uint32_t i = 0; i < all.size(); ++i) {
        const Package &p = all[i];
        std::vector<uint32_t> &versions = same_name[identity_key(p.name, p.arch)];
        bool merged = false;
        for (uint32_t k : versions) {
            if (u_.compare(kept[k].version, p.version) == 0) {
                kept[k].foreground = kept[k].foreground || p.foreground;
                kept[k].essential = kept[k].essential || p.essential;
                if (p.foreground)
                    ++kept_copies[k];
                else
                    kept_background[k] = true;
                ++u_.copies_merged;
                merged = true;
                break;
            }
        }
        if (merged)
            continue;
        versions.push_back(static_cast<uint32_t>(kept.size()));
        kept.push_back(p);
        kept_copies.push_back(p.foreground ? 1 : 0);
        kept_background.push_back(!p.foreground);
    }

    if (u_.options.latest > 0) {
        std::vector<bool> drop(kept.size(), false);
        for (auto &entry : same_name) {
            std::vector<uint32_t> &v = entry.second;
            std::vector<uint32_t> fg;
            for (uint32_t k : v)
                if (kept[k].foreground)
                    fg.push_back(k);
            std::stable_sort(fg.begin(), fg.end(), [&](uint32_t a, uint32_t b) {
                return u_.compare(kept[a].version, kept[b].version) > 0;
            });
            uint32_t before = 0;
            for (uint32_t k : fg) {
                if (before >= u_.options.latest)
                    drop[k] = true;
                before += kept_copies[k];
            }
        }
        std::vector<Package> newest;
        newest.reserve(kept.size());
        // A dropped version that a background list has too stays, unchecked.
        for (uint32_t k = 0; k < kept.size(); ++k) {
            if (!drop[k]) {
                newest.push_back(kept[k]);
            } else if (kept_background[k]) {
                newest.push_back(kept[k]);
                newest.back().foreground = false;
                ++u_.older_dropped;
            } else {
                ++u_.older_dropped;
            }
        }
        kept.swap(newest);
    }
    all.swap(kept);
    return std::move(u_);
}

}  // namespace install
}  // namespace dralvo
