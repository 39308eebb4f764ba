// The streaming pipeline without the interpreter: compressed files decoded
// by the decoder thread into a ring of chunks while this thread splits every
// stanza of them into fields (a sink that only counts), against decoding the
// whole content first and splitting it after; for chunks of 256 KiB to 4 MiB.
// Each row is `<file>/<path>/<chunk KiB>`; `decode only` takes the chunks
// and splits nothing.
//
//   stream_bench [--benchmark_* flags] FILE...
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/decompress.h"
#include "index_reader.h"
#include "mapped_file.h"
#include "stream/chunk_stream.h"
#include "stream/stream_window.h"
#include "stream/streamed_stanza.h"

namespace {

// `data` points into a mapping that the struct does not own; it stays valid until main unmaps it
// after the runs.
struct Input {
    std::string name;
    dralvo::Compression format;
    const char *data;
    size_t size;
};

// The registered benchmarks point at these elements, so the vector must stay unchanged from
// registration until the runs are over.
std::vector<Input> inputs;

// The counter is held by pointer so that the const call operator can raise it, and so that a
// temporary or copied sink still adds to the caller's total.
struct CountingSink {
    size_t *fields;
    bool operator()(const char *, const dralvo::LineSplit<dralvo::NothingKnown> &, const char *,
                    const char *) const
    {
        ++*fields;
        return true;
    }
};

// Opens a stream over the mapped bytes and starts its decoder thread. The bytes are only borrowed,
// so the mapping has to outlive the stream.
std::unique_ptr<dralvo::ChunkStream> open_stream(const Input &in, size_t chunk_size)
{
    dralvo::DecompressResult failure;
    std::unique_ptr<dralvo::ChunkStream> stream = dralvo::ChunkStream::open(
        in.format, dralvo::ContentBytes(dralvo::SourceKind::borrowed, in.data, static_cast<int64_t>(in.size)),
        dralvo::DecompressOptions(), &failure, chunk_size);
    if (stream)
        stream->start_thread();
    return stream;
}

// Times the stream's decoding and the handover of chunks. Opening the stream and tearing it down
// fall inside the loop, so they count as well.
void decode_only(benchmark::State &state, const Input *in, size_t chunk_size)
{
    size_t bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<dralvo::ChunkStream> stream = open_stream(*in, chunk_size);
        for (;;) {
            const dralvo::Next n = stream->next(1000, dralvo::CancelHook());
            // A timeout only means that no chunk was ready yet, so the wait starts again.
            if (n.status == dralvo::NextStatus::timeout)
                continue;
            if (n.status != dralvo::NextStatus::chunk)
                break;
            // The size is read before release(), because a released chunk goes back to the stream
            // and may no longer be looked at.
            bytes += n.chunk->size;
            stream->release(n.chunk);
        }
    }
    // `bytes` already sums over all iterations, so it is not multiplied by their number.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Splits stanzas from the window until the reader needs more data, then extends the window and
// tries again. Window and stream are new in each iteration, so every pass decodes the file from
// its start.
void pipeline(benchmark::State &state, const Input *in, size_t chunk_size)
{
    size_t fields = 0, bytes = 0;
    for (auto _ : state) {
        dralvo::StreamWindow window(open_stream(*in, chunk_size));
        for (;;) {
            const dralvo::StreamedStanza s =
                dralvo::read_streamed_stanza<dralvo::MemchrNewlines>(window, CountingSink{&fields});
            if (s.step == dralvo::StreamedStep::stanza)
                continue;
            if (s.step != dralvo::StreamedStep::need_more)
                break;
            dralvo::WindowStatus status;
            // The empty body is intended: extend() does the waiting, and only a timeout repeats
            // it.
            while ((status = window.extend(1000, dralvo::CancelHook())) == dralvo::WindowStatus::timeout) {
            }
            // `ended` goes back to the reader just as `ready` does, since the window may still
            // hold unread stanzas; the reader's own step then ends the loop.
            if (status != dralvo::WindowStatus::ready && status != dralvo::WindowStatus::ended) {
                state.SkipWithError("the stream failed");
                return;
            }
        }
        // Has to be read here, while the window that owns the stream still exists.
        bytes += window.stream().content_size();
    }
    benchmark::DoNotOptimize(fields);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The baseline without chunks: splitting starts only when the whole content is in `out`, so the
// two costs add up instead of overlapping. It takes no chunk size and is registered once per file.
void whole_then_split(benchmark::State &state, const Input *in)
{
    size_t fields = 0, bytes = 0;
    for (auto _ : state) {
        dralvo::OwnedBuffer out;
        if (dralvo::decompress(in->format, in->data, in->size, out).status != dralvo::DecompressStatus::ok) {
            state.SkipWithError("decompression failed");
            return;
        }
        const char *pos = out.data();
        const int64_t size = static_cast<int64_t>(out.size());
        while (!dralvo::stanza_iteration_done(out.data(), size, pos)) {
            const dralvo::StanzaResult r = dralvo::parse_record(pos, out.data() + size, CountingSink{&fields});
            if (r.status != dralvo::StanzaStatus::ok)
                break;
            pos = r.next;
        }
        bytes += out.size();
    }
    benchmark::DoNotOptimize(fields);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

bool load(const char *path)
{
    const dralvo::MappedFile mapped = dralvo::map_whole_file(path);
    if (mapped.failure != dralvo::MapFailure::none) {
        std::fprintf(stderr, "stream_bench: cannot map %s: %s\n", path, std::strerror(mapped.error));
        return false;
    }
    // With no slash in the path, npos + 1 wraps to 0 and the name is the whole path.
    const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
    Input in{name, dralvo::detect_compression(mapped.data, static_cast<size_t>(mapped.size)), mapped.data,
             static_cast<size_t>(mapped.size)};
    if (in.format == dralvo::Compression::none) {
        std::fprintf(stderr, "stream_bench: %s is not compressed\n", path);
        return false;
    }
    inputs.push_back(in);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [--benchmark_* flags] FILE...\n", argv[0]);
        return 2;
    }
    inputs.reserve(argc - 1);
    for (int i = 1; i < argc; ++i)
        if (!load(argv[i]))
            return 1;
    for (const Input &in : inputs) {
        // Real time is needed here: the decoder works on its own thread, and this thread's CPU
        // time would leave that work out.
        auto add = [](const std::string &row, auto... args) {
            benchmark::RegisterBenchmark(row.c_str(), args...)->Unit(benchmark::kMillisecond)->UseRealTime();
        };
        add(in.name + "/whole, then split", whole_then_split, &in);
        // Sizes are in KiB, and the shift turns them into bytes: 256 << 10 is 262144. Five sizes
        // with two rows each, plus the baseline, make 11 rows per file.
        for (size_t kib : {256, 512, 1024, 2048, 4096}) {
            add(in.name + "/streamed, split/" + std::to_string(kib), pipeline, &in, kib << 10);
            add(in.name + "/decode only/" + std::to_string(kib), decode_only, &in, kib << 10);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The streams borrow these bytes, so unmapping has to wait until all runs are done.
    for (const Input &in : inputs)
        dralvo::unmap_index_file(in.data, static_cast<int64_t>(in.size));
    return 0;
}
