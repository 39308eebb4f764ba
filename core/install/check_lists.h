// The installability check of a set of lists, from file names to verdicts:
// the one call the bindings and the benchmarks make. Each list is loaded
// (plain or compressed, as the index readers load it), read into the
// universe and given back before the next, so that only the universe stays
// in memory.
#ifndef DRALVO_INSTALL_CHECK_LISTS_H
#define DRALVO_INSTALL_CHECK_LISTS_H

#include <memory>
#include <string>
#include <vector>

#include "cancel.h"
#include "checker.h"
#include "explainer.h"
#include "index_source.h"
#include "relation_graph.h"
#include "universe.h"

namespace dralvo {
namespace install {

struct ListFile {
    std::string path;
    bool foreground = true;   // checked; background lists only satisfy relations
};

struct CheckOptions {
    UniverseOptions universe;
    bool explain = false;        // reasons for each broken package
    ExplainOptions explanation;
};

enum class CheckFailure : uint8_t {
    none,
    no_solver,   // the build has no SAT solver (checker_available())
    load,        // a list could not be loaded: `load` says why
    read,        // a list breaks the format: `read` says where
    cancelled,   // the cancel hook said stop
};

struct CheckReport {
    CheckFailure failure = CheckFailure::none;
    size_t failed_list = 0;   // on load and read: which list
    LoadFailure load = LoadFailure::none;
    int load_error = 0;                 // errno, for open/fstat/mmap
    std::string load_message;           // for corrupt data
    ReadResult read;

    Universe universe;
    RelationGraph graph;
    CheckResult verdicts;
    // One per package when explaining (empty for the installable ones).
    std::vector<Explanation> explanations;
    // Seconds spent in each part, for the benchmarks.
    double read_seconds = 0, graph_seconds = 0, check_seconds = 0, explain_seconds = 0;
};

// Checks every package of the foreground lists. The report holds the
// universe and its graph, for the explanations' texts.
std::unique_ptr<CheckReport> check_lists(const std::vector<ListFile> &lists, const CheckOptions &options,
                                         const CancelHook &cancel = CancelHook());

}  // namespace install
}  // namespace dralvo

#endif
