// Throughput of the interpreter-free reader and tokenizer over one index file.
//
//   reader_bench [--benchmark_* flags] FILE      (or DRALVO_BENCH_FILE=FILE)
//
// NewlineFloor is the cheapest pass that still looks at every byte: one
// memchr walk from newline to newline. ReaderScan splits every stanza into
// key and value ranges, names through a key memo, which is all the module
// adds before making objects; its bytes/s against the floor's is the
// reader's own overhead. It runs once per newline scanner (memchr, and on
// x86-64 AVX2, which the module takes where the CPU has it).
// TokenizeDepends runs the tokenizer over every Depends value of the file;
// ParseRelations the relation tokenizer over every relation field, and
// CompareVersions dpkg's order (with both checks) over a million pairs drawn
// from the file's versions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "depends_tokenizer.h"
#include "index_reader.h"
#include "key_memo.h"
#include "mapped_file.h"
#include "relation_tokenizer.h"
#include "version_compare.h"

namespace {

struct Range {
    const char *begin;
    const char *end;
};

struct IndexFile {
    const char *data = nullptr;
    int64_t size = 0;
    // Every Depends value, in file order, copied side by side: the tokenizer
    // then works on cached bytes, as it does on the module's value strings,
    // rather than waiting for the scattered lines of the mapping.
    std::string depends_text;
    std::vector<Range> depends;
    // The same for every relation field, and the versions.
    std::string relations_text;
    std::vector<Range> relations;
    std::string versions_text;
    std::vector<Range> versions;
};

const char *const relation_fields[] = {"Depends", "Pre-Depends", "Recommends", "Suggests",
                                       "Enhances", "Breaks", "Conflicts", "Replaces",
                                       "Provides", "Built-Using", "Static-Built-Using"};

IndexFile file;

// Walks every stanza; false if the reader stopped anywhere but the end.
template <class Newlines = dralvo::MemchrNewlines, class Sink, class FindColon = dralvo::FirstColon>
bool scan_all(const IndexFile &f, Sink &&sink, FindColon &&find_colon = FindColon())
{
    const char *pos = f.data;
    const char *const file_end = f.data + f.size;
    while (!dralvo::stanza_iteration_done(f.data, f.size, pos)) {
        dralvo::StanzaResult r = dralvo::parse_record<Newlines>(pos, file_end, sink, find_colon);
        if (r.status != dralvo::StanzaStatus::ok)
            return false;
        pos = r.next;
    }
    return true;
}

void NewlineFloor(benchmark::State &state)
{
    const char *const end = file.data + file.size;
    for (auto _ : state) {
        size_t lines = 0;
        for (const char *p = file.data;
             (p = static_cast<const char *>(std::memchr(p, '\n', end - p))); ++p)
            ++lines;
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * file.size);
}

// Names go through a key memo as the module's do: the expected name is
// tried first, then the memo is searched, so the colon search runs only where
// the module's would.
template <class Newlines>
void ReaderScan(benchmark::State &state)
{
    size_t fields = 0;
    for (auto _ : state) {
        // The lengths are summed so that no range can be skipped unread.
        size_t bytes = 0;
        fields = 0;
        dralvo::KeyMemo<size_t, 128> memo{};
        size_t names = 0;
        bool ok = scan_all<Newlines>(
            file,
            [&](const char *ks, const dralvo::LineSplit<size_t> &split, const char *vs,
                const char *ve) {
                const size_t length = static_cast<size_t>(split.colon - ks);
                size_t ref = split.known;
                if (!ref && !(ref = memo.find(ks, length)) && memo.add(ks, length, names + 1))
                    ref = ++names;
                bytes += ref + (ve - vs);
                ++fields;
                return true;
            },
            [&](const char *line, const char *line_end) { return memo.split_line(line, line_end); });
        if (!ok) {
            state.SkipWithError("the reader stopped before the end of the file");
            return;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * file.size);
    state.counters["fields"] = static_cast<double>(fields);
}

void TokenizeDepends(benchmark::State &state)
{
    size_t tokens = 0;
    for (auto _ : state) {
        size_t bytes = 0;
        tokens = 0;
        for (const Range &v : file.depends)
            dralvo::tokenize_depends(v.begin, v.end, [&](const char *st, const char *end) {
                bytes += end - st;
                ++tokens;
                return true;
            });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * file.depends_text.size());
    state.counters["values"] = static_cast<double>(file.depends.size());
    state.counters["tokens"] = static_cast<double>(tokens);
}

void ParseRelations(benchmark::State &state)
{
    size_t alternatives = 0;
    for (auto _ : state) {
        size_t bytes = 0;
        alternatives = 0;
        for (const Range &v : file.relations) {
            dralvo::RelationResult r = dralvo::parse_relations(
                v.begin, v.end, [&](const dralvo::Relation &rel, bool) {
                    bytes += rel.name.size() + rel.version.size();
                    ++alternatives;
                    return true;
                });
            if (r.error != dralvo::RelationError::none) {
                state.SkipWithError("a relation field of the file does not parse");
                return;
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * file.relations_text.size());
    state.counters["values"] = static_cast<double>(file.relations.size());
    state.counters["alternatives"] = static_cast<double>(alternatives);
}

void CompareVersions(benchmark::State &state)
{
    if (file.versions.empty()) {
        state.SkipWithError("the file has no versions");
        return;
    }
    std::mt19937 rng(1);
    std::uniform_int_distribution<size_t> pick(0, file.versions.size() - 1);
    std::vector<std::pair<Range, Range>> pairs;
    for (int i = 0; i < 1000000; ++i)
        pairs.emplace_back(file.versions[pick(rng)], file.versions[pick(rng)]);
    for (auto _ : state) {
        int sum = 0;
        for (const auto &p : pairs) {
            const Range &a = p.first, &b = p.second;
            dralvo::VersionParts a_parts, b_parts;
            if (dralvo::check_version(a.begin, a.end, &a_parts).problem != dralvo::VersionProblem::none ||
                dralvo::check_version(b.begin, b.end, &b_parts).problem != dralvo::VersionProblem::none) {
                state.SkipWithError("a version of the file is refused");
                return;
            }
            sum += dralvo::compare_versions(a_parts, b_parts) < 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * pairs.size());
}

// The values of the fields `is_wanted` picks, copied side by side.
template <class IsWanted>
bool collect(std::string &text, std::vector<Range> &ranges, IsWanted is_wanted)
{
    std::vector<size_t> ends;
    bool ok = scan_all(file, [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split,
                                 const char *vs, const char *ve) {
        if (is_wanted(std::string(ks, split.colon))) {
            text.append(vs, ve);
            ends.push_back(text.size());
        }
        return true;
    });
    size_t begin = 0;
    for (size_t end : ends) {
        ranges.push_back({text.data() + begin, text.data() + end});
        begin = end;
    }
    return ok;
}

bool load(const char *path)
{
    dralvo::MappedFile mapped = dralvo::map_whole_file(path);
    if (mapped.failure != dralvo::MapFailure::none) {
        std::fprintf(stderr, "reader_bench: cannot use %s: %s\n", path, std::strerror(mapped.error));
        return false;
    }
    if (!dralvo::check_mapping(mapped.data, mapped.size)) {
        std::fprintf(stderr, "reader_bench: cannot use %s: not a valid index (no blank line at the end)\n",
                     path);
        dralvo::unmap_index_file(mapped.data, mapped.size);
        return false;
    }
    file.data = mapped.data;
    file.size = mapped.size;
    static const char depends[] = "Depends";
    std::vector<size_t> ends;
    bool ok = scan_all(file, [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split, const char *vs,
                                const char *ve) {
        const char *ke = split.colon;
        if (ke - ks == sizeof depends - 1 && std::memcmp(ks, depends, ke - ks) == 0) {
            file.depends_text.append(vs, ve);
            ends.push_back(file.depends_text.size());
        }
        return true;
    });
    if (!ok) {
        std::fprintf(stderr, "reader_bench: %s: the reader stops before the end\n", path);
        return false;
    }
    const char *text = file.depends_text.data();
    size_t begin = 0;
    for (size_t end : ends) {
        file.depends.push_back({text + begin, text + end});
        begin = end;
    }
    collect(file.relations_text, file.relations, [](const std::string &name) {
        for (const char *field : relation_fields)
            if (name == field)
                return true;
        return false;
    });
    collect(file.versions_text, file.versions,
            [](const std::string &name) { return name == "Version"; });
    return true;
}

}  // namespace

BENCHMARK(NewlineFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ReaderScan, dralvo::MemchrNewlines)->Unit(benchmark::kMillisecond);
#if DRALVO_WIDE_SCAN
BENCHMARK_TEMPLATE(ReaderScan, dralvo::WideNewlines<dralvo::Avx2Block>)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(TokenizeDepends)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseRelations)->Unit(benchmark::kMillisecond);
BENCHMARK(CompareVersions)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const char *path = argc > 1 ? argv[1] : std::getenv("DRALVO_BENCH_FILE");
    if (!path || argc > 2) {
        std::fprintf(stderr, "usage: %s [--benchmark_* flags] FILE (or DRALVO_BENCH_FILE=FILE)\n",
                     argv[0]);
        return 2;
    }
    if (!load(path))
        return 1;
    std::printf("%s: %lld bytes, %zu Depends values\n", path,
                static_cast<long long>(file.size), file.depends.size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    dralvo::unmap_index_file(file.data, file.size);
    return 0;
}
