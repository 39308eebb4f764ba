// Each decompression path of the parser against its library's own one-call
// decompression of the same data, into a buffer of exactly the right size:
// the least the library can take (gzip: ISA-L's one call per member where
// the build has ISA-L). Files come as arguments, any mix of the
// formats; each row is `<path>/<format>` or `<reference>/<format>`.
//
//   decompress_bench [--benchmark_* flags] FILE...
#include <benchmark/benchmark.h>

#include <bzlib.h>
#if DRALVO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compressed_files.h"
#include "decode/decompress.h"

namespace {

struct Input : bench::CompressedFile {
    size_t content_size = 0;   // found by the parser's own path before timing
};

// Filled by load() before any benchmark is registered. The benchmarks hold pointers to the
// elements, so the vector must not change once registration starts.
std::vector<Input> inputs;

// Times decompress() with the given options. The output buffer is built and destroyed inside the
// loop, so its allocation and release count towards each iteration.
void parser_path(benchmark::State &state, const Input *in, dralvo::DecompressOptions options)
{
    for (auto _ : state) {
        dralvo::OwnedBuffer out;
        const dralvo::DecompressResult r = dralvo::decompress(in->format, in->data, in->size, out, options);
        // A size other than the one load() measured fails the row, so a short result cannot pass
        // for a fast one.
        if (r.status != dralvo::DecompressStatus::ok || out.size() != in->content_size) {
            state.SkipWithError("decompression failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts decompressed bytes, which makes the rows of one file comparable: 10
    // iterations over 5000000 bytes of content give 50000000.
    state.SetBytesProcessed(state.iterations() * in->content_size);
}

// gzip's members, each by zlib's inflate over all of the output at once.
bool zlib_members(const Input &in, char *out, size_t capacity)
{
    size_t pos = 0, written = 0;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    inflateInit2(&z, 16 + MAX_WBITS);
    while (pos < in.size) {
        inflateReset(&z);
        z.next_in = (Bytef *)in.data + pos;
        z.avail_in = static_cast<uInt>(in.size - pos);
        z.next_out = (Bytef *)out + written;
        z.avail_out = static_cast<uInt>(capacity - written);
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
            inflateEnd(&z);
            return false;
        }
        pos = in.size - z.avail_in;
        written = capacity - z.avail_out;
    }
    inflateEnd(&z);
    return written == in.content_size;
}

// gzip's members, each in one call: ISA-L's where the build has it (the
// fast inflate), else zlib's.
bool gzip_one_call(const Input &in, char *out, size_t capacity)
{
#if DRALVO_HAVE_ISAL
    size_t pos = 0, written = 0;
    std::unique_ptr<inflate_state> state(new inflate_state);
    while (pos < in.size) {
        isal_inflate_init(state.get());
        state->crc_flag = ISAL_GZIP;
        state->next_in = (uint8_t *)in.data + pos;
        state->avail_in = static_cast<uint32_t>(in.size - pos);
        state->next_out = (uint8_t *)out + written;
        state->avail_out = static_cast<uint32_t>(capacity - written);
        if (isal_inflate_stateless(state.get()) != ISAL_DECOMP_OK)
            return false;
        pos = in.size - state->avail_in;
        written = capacity - state->avail_out;
    }
    return written == in.content_size;
#else
    return zlib_members(in, out, capacity);
#endif
}

// One call of the library over the whole input; false when it cannot do so.
bool one_call(const Input &in, char *out, size_t capacity)
{
    switch (in.format) {
    case dralvo::Compression::gzip:
        return gzip_one_call(in, out, capacity);
    case dralvo::Compression::xz: {
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        return lzma_stream_buffer_decode(&memlimit, LZMA_CONCATENATED, nullptr,
                                         reinterpret_cast<const uint8_t *>(in.data), &in_pos,
                                         in.size, reinterpret_cast<uint8_t *>(out), &out_pos,
                                         capacity) == LZMA_OK;
    }
    case dralvo::Compression::zstd:
        return ZSTD_decompress(out, capacity, in.data, in.size) == in.content_size;
    case dralvo::Compression::lz4: {
        LZ4F_dctx *d = nullptr;
        LZ4F_createDecompressionContext(&d, LZ4F_VERSION);
        size_t written = capacity, consumed = in.size;
        const size_t status = LZ4F_decompress(d, out, &written, in.data, &consumed, nullptr);
        LZ4F_freeDecompressionContext(d);
        return status == 0 && written == in.content_size;
    }
    case dralvo::Compression::bzip2: {
        unsigned written = static_cast<unsigned>(capacity);
        return BZ2_bzBuffToBuffDecompress(out, &written, const_cast<char *>(in.data),
                                          static_cast<unsigned>(in.size), 0, 0) == BZ_OK;
    }
    case dralvo::Compression::none:
        break;
    }
    return false;
}

// `fresh`: a new output buffer for each call, as a caller that keeps the
// content has to give it (its pages are faulted in as the library writes);
// else one buffer, warm after the first call: the library alone.
void library_one_call(benchmark::State &state, const Input *in, bool fresh)
{
    std::unique_ptr<char[]> out(new char[in->content_size]);
    for (auto _ : state) {
        // The new buffer is allocated before reset() frees the old one, so both exist for a
        // moment. new char[] leaves the bytes unset, so no time goes into clearing them.
        if (fresh)
            out.reset(new char[in->content_size]);
        if (!one_call(*in, out.get(), in->content_size)) {
            state.SkipWithError("the library's one call failed");
            return;
        }
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * in->content_size);
}

// zlib has no one call for gzip: inflate over all of the input and output,
// member by member.
void zlib_one_call(benchmark::State &state, const Input *in)
{
    std::unique_ptr<char[]> out(new char[in->content_size]);
    for (auto _ : state) {
        if (!zlib_members(*in, out.get(), in->content_size)) {
            state.SkipWithError("zlib failed");
            return;
        }
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * in->content_size);
}

// The parser's own path decodes the file first, and the library's one call
// must give the same bytes.
bool ready(Input &in)
{
    dralvo::OwnedBuffer out;
    const dralvo::DecompressResult r = dralvo::decompress(in.format, in.data, in.size, out);
    if (r.status != dralvo::DecompressStatus::ok) {
        std::fprintf(stderr, "decompress_bench: %s: %s\n", in.path.c_str(),
                     r.status == dralvo::DecompressStatus::corrupt ? r.message : "out of memory");
        return false;
    }
    in.content_size = out.size();
    std::unique_ptr<char[]> reference(new char[in.content_size]);
    if (!one_call(in, reference.get(), in.content_size) ||
        std::memcmp(reference.get(), out.data(), in.content_size) != 0) {
        std::fprintf(stderr, "decompress_bench: %s: the library's one call gives other bytes\n",
                     in.path.c_str());
        return false;
    }
    return true;
}

void add_rows(const Input &in)
{
    const std::string format = dralvo::compression_name(in.format);
    const std::string &name = in.name;
    dralvo::DecompressOptions options;
    bench::add_row(name + "/parser", parser_path, &in, options);
    bench::add_row(name + "/" + format + " one call, new buffer", library_one_call, &in, true);
    bench::add_row(name + "/" + format + " one call, warm buffer", library_one_call, &in, false);
    if (in.format == dralvo::Compression::gzip) {
        options.gzip = dralvo::GzipDecoder::zlib;
        bench::add_row(name + "/parser, zlib", parser_path, &in, options);
        bench::add_row(name + "/zlib one inflate", zlib_one_call, &in);
    }
    if (in.format == dralvo::Compression::xz) {
        options.xz_threads = 1;
        bench::add_row(name + "/parser, one thread", parser_path, &in, options);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::run_over_compressed_files(argc, argv, "decompress_bench", inputs, ready, add_rows);
}
