// The installability check over lists, without the interpreter: where the
// time goes (reading, resolving, deciding, explaining), how each package was
// decided, peak memory. bench/check_vs_peers.py times it against
// dose-distcheck and installcheck.
//
//   check_bench [--architectures NATIVE[,FOREIGN...]] [--explain] [--broken]
//               [--bg LIST]... LIST...
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "install/check_lists.h"

using namespace dralvo::install;

static std::string text(const Universe &u, uint32_t id)
{
    const dralvo::ByteRange r = u.text(id);
    return std::string(r.begin, r.size());
}

int main(int argc, char **argv)
{
    CheckOptions options;
    options.universe.architectures.native = "amd64";
    std::vector<ListFile> lists;
    bool print_broken = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--architectures" && i + 1 < argc) {
            std::string v = argv[++i];
            size_t comma = v.find(',');
            options.universe.architectures.native = v.substr(0, comma);
            while (comma != std::string::npos) {
                const size_t next = v.find(',', comma + 1);
                options.universe.architectures.foreign.push_back(v.substr(comma + 1, next - comma - 1));
                comma = next;
            }
        } else if (a == "--explain") {
            options.explain = true;
        } else if (a == "--broken") {
            print_broken = true;
        } else if (a == "--bg" && i + 1 < argc) {
            lists.push_back({argv[++i], false});
        } else {
            lists.push_back({a, true});
        }
    }
    std::unique_ptr<CheckReport> report = check_lists(lists, options);
    if (report->failure != CheckFailure::none) {
        std::fprintf(stderr, "check_bench: failed (%d) at list %zu, offset %lld\n", (int)report->failure,
                     report->failed_list, (long long)report->read.offset);
        return 2;
    }
    const Universe &u = report->universe;
    size_t broken = 0, checked = 0, reasons = 0;
    for (size_t p = 0; p < u.packages.size(); ++p) {
        if (!u.packages[p].foreground)
            continue;
        ++checked;
        if (report->verdicts.verdicts[p] == Verdict::broken) {
            ++broken;
            if (options.explain)
                reasons += report->explanations[p].reasons.size();
            if (print_broken)
                std::printf("%s %s %s\n", text(u, u.packages[p].name).c_str(), text(u, u.packages[p].version).c_str(),
                            text(u, u.packages[p].arch_text).c_str());
        }
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const CheckStats &s = report->verdicts.stats;
    std::fprintf(stderr,
                 "packages %zu checked %zu broken %zu (propagation %u, solver %u) installable: sets %u, solver %u; "
                 "greedy tries %u, solver calls %u; reasons %zu\n"
                 "read %.3f s, graph %.3f s, check %.3f s (propagation %.3f, sets %.3f, solver %.3f over %u "
                 "packages), explain %.3f s; peak RSS %ld MB\n",
                 u.packages.size(), checked, broken, s.broken_by_propagation, s.broken_by_solver,
                 s.installable_by_sets, s.installable_by_solver, s.greedy_tries, s.solver_calls, reasons,
                 report->read_seconds, report->graph_seconds, report->check_seconds, s.propagation_seconds,
                 s.sets_seconds, s.solver_seconds, s.solver_variables, report->explain_seconds,
                 usage.ru_maxrss / 1024);
    return 0;
}
