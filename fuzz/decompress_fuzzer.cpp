// libFuzzer target over the path from a buffer's bytes to its stanzas:
// recognise a compression format, decompress, validate, then read every
// stanza, as Parser.from_buffer does.
//
// The input sits in a heap buffer of exactly its size, so AddressSanitizer
// stops any read past it by a decoder or the reader. Corrupt input must give
// an error, never a crash; gzip's two decoders must agree on what is valid
// and on the bytes it holds; every field read lies inside the bytes the
// source gave.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "decode/decompress.h"
#include "index_reader.h"
#include "index_source.h"
#include "require.h"

namespace {

// Bounds a decompression bomb: more output counts as running out of memory.
const size_t max_output = size_t(64) << 20;

dralvo::DecompressOptions options(dralvo::GzipDecoder gzip)
{
    dralvo::DecompressOptions o;
    o.max_output = max_output;
    o.gzip = gzip;
    o.xz_threads = 2;
    return o;
}

void check_gzip_decoders_agree(const char *data, size_t size)
{
    dralvo::OwnedBuffer fast, named;
    const dralvo::DecompressResult a = dralvo::decompress(
        dralvo::Compression::gzip, data, size, fast, options(dralvo::GzipDecoder::libdeflate));
    const dralvo::DecompressResult b = dralvo::decompress(
        dralvo::Compression::gzip, data, size, named, options(dralvo::GzipDecoder::zlib));
    if (a.status == dralvo::DecompressStatus::out_of_memory ||
        b.status == dralvo::DecompressStatus::out_of_memory)
        return;   // the limit stops them at different points
    REQUIRE(a.status == b.status);
    if (a.status == dralvo::DecompressStatus::ok) {
        REQUIRE(fast.size() == named.size());
        REQUIRE(std::memcmp(fast.data(), named.data(), fast.size()) == 0);
    } else {
        REQUIRE(std::strncmp(a.message, "Truncated gzip data", 19) == 0 ||
                std::strncmp(a.message, "Corrupt gzip data: ", 19) == 0);
    }
}

void read_every_stanza(const dralvo::IndexSource &source)
{
    const char *const data = source.data;
    const char *const end = data + source.size;
    const char *pos = data;
    while (!dralvo::stanza_iteration_done(data, source.size, pos)) {
        const dralvo::StanzaResult r = dralvo::parse_record(
            pos, end, [&](const char *key_st, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                          const char *val_st, const char *val_end) {
                const char *const key_end = split.colon;
                REQUIRE(data <= key_st && key_st <= key_end && key_end < val_st);
                REQUIRE(val_st <= val_end && val_end < end);
                return true;
            });
        if (r.status != dralvo::StanzaStatus::ok)
            return;
        REQUIRE(r.next > pos && r.next <= end);
        pos = r.next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), input, size);
    const char *data = copy.get();

    const dralvo::Compression format = dralvo::detect_compression(data, size);
    if (format == dralvo::Compression::gzip)
        check_gzip_decoders_agree(data, size);

    const dralvo::LoadResult r =
        dralvo::load_index_bytes(data, static_cast<int64_t>(size), options(dralvo::GzipDecoder::libdeflate));
    switch (r.failure) {
    case dralvo::LoadFailure::none:
        REQUIRE(r.source.kind == (format == dralvo::Compression::none ? dralvo::SourceKind::borrowed
                                                                      : dralvo::SourceKind::owned));
        REQUIRE(dralvo::check_mapping(r.source.data, r.source.size));
        read_every_stanza(r.source);
        REQUIRE(dralvo::release_index_source(r.source) == 0);
        break;
    case dralvo::LoadFailure::corrupt: {
        REQUIRE(format != dralvo::Compression::none);
        const std::string message = r.message;
        const std::string name = dralvo::compression_name(format);
        REQUIRE(message == "Truncated " + name + " data" ||
                message.compare(0, name.size() + 15, "Corrupt " + name + " data: ") == 0);
        REQUIRE(r.source.kind == dralvo::SourceKind::none);
        break;
    }
    case dralvo::LoadFailure::invalid:
    case dralvo::LoadFailure::out_of_memory:
        REQUIRE(r.source.kind == dralvo::SourceKind::none);
        break;
    default:
        REQUIRE(false);   // bytes in memory have no file to fail on
    }
    return 0;
}
