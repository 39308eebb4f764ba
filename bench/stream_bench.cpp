// The streaming pipeline without the interpreter: compressed files decoded
// by the decoder thread into a ring of chunks while this thread splits every
// stanza of them into fields (a sink that only counts), against decoding the
// whole content first and splitting it after; for chunks of 256 KiB to 4 MiB.
// Each row is `<file>/<path>/<chunk KiB>`; `decode only` takes the chunks
// and splits nothing. gzip files have the same two rows again with zlib's
// inflate (`, zlib`), beside the fast one this build has
// (dralvo.gzip_inflate), and without threads for the members (`, one thread`).
//
//   stream_bench [--benchmark_* flags] FILE...
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compressed_files.h"
#include "decode/decompress.h"
#include "index_reader.h"
#include "stream/chunk_stream.h"
#include "stream/stream_window.h"
#include "stream/streamed_stanza.h"

namespace {

typedef bench::CompressedFile Input;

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

std::unique_ptr<dralvo::ChunkStream> open_stream(const Input &in, size_t chunk_size,
                                                 const dralvo::DecompressOptions &options)
{
    dralvo::DecompressResult failure;
    std::unique_ptr<dralvo::ChunkStream> stream = dralvo::ChunkStream::open(
        in.format, dralvo::ContentBytes(dralvo::SourceKind::borrowed, in.data, static_cast<int64_t>(in.size)),
        options, &failure, chunk_size);
    if (stream)
        stream->start_thread();
    return stream;
}

void decode_only(benchmark::State &state, const Input *in, size_t chunk_size,
                 dralvo::DecompressOptions options)
{
    size_t bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<dralvo::ChunkStream> stream = open_stream(*in, chunk_size, options);
        for (;;) {
            const dralvo::Next n = stream->next(1000, dralvo::CancelHook());
            if (n.status == dralvo::NextStatus::timeout)
                continue;
            if (n.status != dralvo::NextStatus::chunk)
                break;
            bytes += n.chunk->size;
            stream->release(n.chunk);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void pipeline(benchmark::State &state, const Input *in, size_t chunk_size, dralvo::DecompressOptions options)
{
    size_t fields = 0, bytes = 0;
    for (auto _ : state) {
        dralvo::StreamWindow window(open_stream(*in, chunk_size, options));
        for (;;) {
            const dralvo::StreamedStanza s =
                dralvo::read_streamed_stanza<dralvo::MemchrNewlines>(window, CountingSink{&fields});
            if (s.step == dralvo::StreamedStep::stanza)
                continue;
            if (s.step != dralvo::StreamedStep::need_more)
                break;
            dralvo::WindowStatus status;
            while ((status = window.extend(1000, dralvo::CancelHook())) == dralvo::WindowStatus::timeout) {
            }
            if (status != dralvo::WindowStatus::ready && status != dralvo::WindowStatus::ended) {
                state.SkipWithError("the stream failed");
                return;
            }
        }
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

void add_rows(const Input &in)
{
    bench::add_row(in.name + "/whole, then split", whole_then_split, &in);
    const dralvo::DecompressOptions options;
    for (size_t kib : {256, 512, 1024, 2048, 4096}) {
        bench::add_row(in.name + "/streamed, split/" + std::to_string(kib), pipeline, &in, kib << 10, options);
        bench::add_row(in.name + "/decode only/" + std::to_string(kib), decode_only, &in, kib << 10, options);
    }
    if (in.format == dralvo::Compression::gzip) {
        dralvo::DecompressOptions zlib = options, one_thread = options;
        zlib.gzip = dralvo::GzipDecoder::zlib;
        one_thread.gzip_threads = 1;
        const size_t chunk = dralvo::default_chunk_size;
        const std::string kib = "/" + std::to_string(chunk >> 10);
        bench::add_row(in.name + "/streamed, split, zlib" + kib, pipeline, &in, chunk, zlib);
        bench::add_row(in.name + "/decode only, zlib" + kib, decode_only, &in, chunk, zlib);
        bench::add_row(in.name + "/streamed, split, one thread" + kib, pipeline, &in, chunk, one_thread);
        bench::add_row(in.name + "/decode only, one thread" + kib, decode_only, &in, chunk, one_thread);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::run_over_compressed_files(argc, argv, "stream_bench", inputs,
                                            [](Input &) { return true; }, add_rows);
}
