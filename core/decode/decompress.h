// Compressed index content: recognised by its magic number, decompressed
// whole into memory of the caller's own.
//
// Decoding is the libraries' (libdeflate and zlib, liblzma, libzstd, liblz4,
// libbz2). Concatenated streams, members or frames of one format read as
// their command-line tools read them: one after the other, as one content.
// Every checksum the format carries is verified.
#ifndef DRALVO_DECOMPRESS_H
#define DRALVO_DECOMPRESS_H

#include <cstddef>

#include "owned_buffer.h"

namespace dralvo {

enum class Compression { none, gzip, xz, zstd, lz4, bzip2 };

// The format whose magic number `data` starts with, or none.
Compression detect_compression(const char *data, size_t size);

// "gzip", "xz", "zstd", "lz4", "bzip2" (and "none").
const char *compression_name(Compression format);

enum class DecompressStatus {
    ok,
    corrupt,         // truncated or corrupt data; `message` says which and why
    out_of_memory,   // the system (or the limit) refused memory
};

struct DecompressResult {
    DecompressStatus status;
    char message[128];   // on corrupt: e.g. "Truncated xz data", NUL-terminated
};

// gzip has two decoders: libdeflate (the fast one, used by default) and zlib
// (which also names the fault when libdeflate only says the data is bad).
enum class GzipDecoder { libdeflate, zlib };

struct DecompressOptions {
    size_t max_output = 0;   // more decompressed bytes than this: out_of_memory (0: no bound)
    GzipDecoder gzip = GzipDecoder::libdeflate;
    unsigned xz_threads = 0;   // 0: one per processor
};

// Decompresses the whole of [data, data + size), in `format` (not none),
// appending to `out`. On failure `out` holds an unspecified part; the caller
// resets it.
DecompressResult decompress(Compression format, const char *data, size_t size, OwnedBuffer &out,
                            const DecompressOptions &options = DecompressOptions());

}  // namespace dralvo

#endif
