// What the benchmarks over compressed files share (decompress_bench,
// stream_bench): their FILE arguments mapped and checked to be compressed,
// rows timed in milliseconds of real time, and the run.
#ifndef DRALVO_BENCH_COMPRESSED_FILES_H
#define DRALVO_BENCH_COMPRESSED_FILES_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decompress.h"
#include "mapped_file.h"

namespace bench {

struct CompressedFile {
    std::string path;   // as given
    std::string name;   // its last component, which the rows are named by
    dralvo::Compression format;
    const char *data;   // the mapping
    size_t size;
};

// A row of `run(state, args...)`.
template <class Run, class... Args>
void add_row(const std::string &row, Run run, Args... args)
{
    benchmark::RegisterBenchmark(row.c_str(), run, args...)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The main() of a benchmark `tool` over compressed FILE arguments, kept in
// `files` (a File is a CompressedFile with what the benchmark adds):
// `ready(file)` prepares each as it is mapped (false: it said why, and the
// run stops with 1); `rows(file)` then adds its rows; the files are unmapped
// after the run. 2 for a usage error.
template <class File, class Ready, class Rows>
int run_over_compressed_files(int argc, char **argv, const char *tool, std::vector<File> &files,
                              Ready &&ready, Rows &&rows)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [--benchmark_* flags] FILE...\n", argv[0]);
        return 2;
    }
    files.reserve(argc - 1);   // the rows hold pointers into it
    int status = 0;
    for (int i = 1; i < argc && status == 0; ++i) {
        const char *path = argv[i];
        const dralvo::MappedFile mapped = dralvo::map_whole_file(path);
        if (mapped.failure != dralvo::MapFailure::none) {
            std::fprintf(stderr, "%s: cannot map %s: %s\n", tool, path, std::strerror(mapped.error));
            status = 1;
            break;
        }
        File file;
        static_cast<CompressedFile &>(file) = {
            path, std::string(path).substr(std::string(path).rfind('/') + 1),
            dralvo::detect_compression(mapped.data, static_cast<size_t>(mapped.size)), mapped.data,
            static_cast<size_t>(mapped.size)};
        files.push_back(file);
        if (file.format == dralvo::Compression::none) {
            std::fprintf(stderr, "%s: %s is not compressed\n", tool, path);
            status = 1;
        } else if (!ready(files.back())) {
            status = 1;
        }
    }
    if (status == 0) {
        for (const File &file : files)
            rows(file);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    for (const File &file : files)
        dralvo::unmap_index_file(file.data, static_cast<int64_t>(file.size));
    return status;
}

}  // namespace bench

#endif
