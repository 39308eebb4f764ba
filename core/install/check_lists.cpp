#include "check_lists.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>

#include "sat_solver.h"
#include "stream/guarded_reads.h"

namespace dralvo {
namespace install {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::unique_ptr<CheckReport> check_lists(const std::vector<ListFile> &lists, const CheckOptions &options,
                                         const CancelHook &cancel)
{
    std::unique_ptr<CheckReport> report(new CheckReport());
    if (!checker_available()) {
        report->failure = CheckFailure::no_solver;
        return report;
    }
    auto start = std::chrono::steady_clock::now();
    UniverseBuilder builder(options.universe);
    LoadOptions load;
    load.whole = true;
    load.decompress.cancel = cancel;
    for (size_t i = 0; i < lists.size(); ++i) {
        // An empty file is a list without packages (apt keeps some); it cannot be mapped.
        struct stat st;
        if (stat(lists[i].path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            builder.add_list(nullptr, 0, lists[i].foreground);
            continue;
        }
        LoadResult loaded = load_index_file(lists[i].path.c_str(), load);
        if (loaded.failure != LoadFailure::none) {
            report->failure = loaded.failure == LoadFailure::cancelled ? CheckFailure::cancelled : CheckFailure::load;
            report->failed_list = i;
            report->load = loaded.failure;
            report->load_error = loaded.error;
            report->load_message = loaded.message;
            return report;
        }
        // A plain list is read in its mapping, guarded as a parser's step is:
        // a file cut shorter meanwhile fails with EIO, never SIGBUS.
        std::atomic<bool> lost{false};
        ReadResult read;
        {
            GuardedReads reads(loaded.content, &lost, nullptr);
            read = builder.add_list(loaded.content.data(), loaded.content.size(), lists[i].foreground);
        }
        if (lost.load()) {
            report->failure = CheckFailure::load;
            report->failed_list = i;
            report->load = LoadFailure::unreadable;
            report->load_error = EIO;
            return report;
        }
        if (read.error != ReadError::none) {
            report->failure = CheckFailure::read;
            report->failed_list = i;
            report->read = read;
            return report;
        }
        if (cancel.stop_requested()) {
            report->failure = CheckFailure::cancelled;
            return report;
        }
        // The list goes now: only the universe stays.
        loaded.content.release_now();
    }
    report->universe = builder.finish();
    report->read_seconds = seconds_since(start);

    start = std::chrono::steady_clock::now();
    report->graph = build_relation_graph(report->universe);
    report->graph_seconds = seconds_since(start);

    start = std::chrono::steady_clock::now();
    std::vector<bool> wanted(report->universe.packages.size());
    for (size_t p = 0; p < wanted.size(); ++p)
        wanted[p] = report->universe.packages[p].foreground;
    report->verdicts = check_installability(report->graph, wanted, cancel);
    report->check_seconds = seconds_since(start);
    if (report->verdicts.cancelled) {
        report->failure = CheckFailure::cancelled;
        return report;
    }
    if (report->verdicts.no_solver) {
        report->failure = CheckFailure::no_solver;
        return report;
    }

    if (options.explain) {
        start = std::chrono::steady_clock::now();
        Explainer explainer(report->universe, report->graph, report->verdicts, options.explanation);
        report->explanations.resize(wanted.size());
        for (uint32_t p = 0; p < wanted.size(); ++p) {
            if (wanted[p] && report->verdicts.verdicts[p] == Verdict::broken)
                report->explanations[p] = explainer.explain(p);
            if ((p & 255) == 0 && cancel.stop_requested()) {
                report->failure = CheckFailure::cancelled;
                return report;
            }
        }
        report->explain_seconds = seconds_since(start);
    }
    return report;
}

}  // namespace install
}  // namespace dralvo
