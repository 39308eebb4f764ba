// Compressed index content: recognised by its magic number, decompressed
// whole into memory of the caller's own (here), or chunk by chunk
// (stream_decoder.h).
//
// Decoding is the libraries' (ISA-L's inflate where the build has it, and
// zlib, liblzma, libzstd, liblz4, libbz2). Concatenated streams, members or
// frames of one format read as their command-line tools read them: one
// after the other, as one content. Every checksum the format carries is
// verified. Bytes a container holds outside its compressed stream (a gzip
// header's fields, skippable frames, bytes after the end) are never
// content, and are refused when they hold PGP armour: gpgv, which verifies
// a file's bytes, would find a signed message there that is not the text
// decoded.
#ifndef DRALVO_DECOMPRESS_H
#define DRALVO_DECOMPRESS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cancel.h"
#include "owned_buffer.h"

namespace dralvo {

enum class Compression { none, gzip, xz, zstd, lz4, bzip2 };

// The format whose magic number `data` starts with, or none. Skippable
// frames (zstd's and lz4's) are looked past: the first frame after them
// names the format, and a content of whole skippable frames alone is zstd's.
Compression detect_compression(const char *data, size_t size);

// "gzip", "xz", "zstd", "lz4", "bzip2" (and "none").
const char *compression_name(Compression format);

enum class DecompressStatus {
    ok,
    corrupt,         // truncated or corrupt data; `message` says which and why
    out_of_memory,   // the system refused memory
    too_large,       // the content is longer than max_output
    window_too_large,   // the stream asks for a decoder window past the cap; `message` says
    cancelled,       // the cancel hook said stop
    unreadable,      // the input's pages could not be read (a file cut shorter under its
                     // mapping): set by the guard of the reads (mapping_guard.h), never a decoder
    armour,          // PGP armour outside the compressed stream: `message`, `offset`, `line`
};

struct DecompressResult {
    DecompressStatus status = DecompressStatus::ok;
    char message[128] = {0};   // on corrupt, window_too_large, armour: e.g. "Truncated xz data"
    // On armour: where the armour text starts in the compressed input, and
    // on which of its lines (1-based), as gpgv reading the file meets it.
    int64_t offset = 0, line = 0;
};

// gzip's inflate: `fast` is ISA-L's where the build has it (twice zlib's
// speed), with zlib decoding again any member ISA-L fails on, for zlib's
// message and bytes; without ISA-L, and with `zlib`, zlib alone.
enum class GzipDecoder { fast, zlib };

// "isa-l" or "zlib": what `fast` is in this build.
const char *gzip_inflate_name();

// The most threads a gzip decoder of many members starts
// (DecompressOptions::gzip_threads).
constexpr unsigned max_gzip_threads = 4;

// The default bound on decompressed content: far above any Debian list (a
// release's main Packages list holds under 100 MB), far below what a few
// kilobytes of hostile input could otherwise claim.
constexpr uint64_t default_max_output = uint64_t(4) << 30;

// Decoder windows: what a stream may ask for before decoding starts. zstd:
// 2^27 bytes (128 MiB), libzstd's own default, which every level up to
// --ultra -22 fits; xz: 128 MiB of decoder memory, twice what `xz -9e`
// (64 MiB dictionary) needs. Debian's archive uses xz -6 (8 MiB) and gzip.
constexpr unsigned zstd_window_log_max = 27;
constexpr uint64_t xz_memory_limit = uint64_t(128) << 20;
// The threads of xz's threaded decoder, for a file of several blocks, and
// their blocks within xz_memory_limit: eight decode a Packages list of 4 MiB
// blocks as fast as fifteen (the reader takes it no faster), and each holds
// a block of its own.
constexpr unsigned xz_max_threads = 8;

struct DecompressOptions {
    uint64_t max_output = default_max_output;   // 0: no bound but the system's
    GzipDecoder gzip = GzipDecoder::fast;
    unsigned xz_threads = 0;   // 0: one per processor; at most xz_max_threads
    // Threads decoding the members of a gzip file of many ahead of the one
    // read: 0, one per processor up to max_gzip_threads; 1, none.
    unsigned gzip_threads = 0;
    // The input left past which those threads start (tests lower it).
    size_t gzip_ahead_input = size_t(64) << 10;
    // Polled between windows of work; stop ends the decoding as `cancelled`.
    CancelHook cancel;
    // Set when the input is a file's mapping: the mark of its lost pages
    // (mapping_guard.h). The caller guards its own thread's reads; a decoder
    // that reads the input in threads of its own arms each one's guard with
    // this mark, and stops once it is set (what was read then is zeros).
    std::atomic<bool> *input_lost = nullptr;
};

// Decompresses the whole of [data, data + size), in `format` (not none),
// appending to `out`, which grows geometrically (a refused growth is
// out_of_memory at once). On failure `out` holds an unspecified part; the
// caller resets it.
DecompressResult decompress(Compression format, const char *data, size_t size, OwnedBuffer &out,
                            const DecompressOptions &options = DecompressOptions());

}  // namespace dralvo

#endif
