// The bytes a parser reads, wherever they come from: a mapped index file, the
// decompressed content of a compressed one (memory of the parser's own), or
// a caller's buffer that the parser reads in place.
//
// Loading recognises compressed content by its magic number and decodes its
// first chunk at once, so bad data, or content that is no index, fails
// here. Content that fits in that chunk is then whole, like any other, and
// the validity rule applies to it now; longer content is read through a
// stream window, decoded ahead by a thread, and its end is checked when the
// reader reaches it.
//
// Lenient framing (any deb822 file) accepts any content, empty included. It
// recognises clear-signed content by its armour line and checks it whole,
// and the parser then reads the signed text (memory of its own), the
// signature block coming back beside it. Compressed content is decoded whole
// for that when its first chunk starts with the armour line (after white
// space); other compressed content streams as in strict framing, and an
// armour line the reader meets later is refused there (streamed_lenient.h).
//
// Nothing here knows the interpreter; a caller's buffer is the binding's to
// hold and release.
#ifndef DRALVO_INDEX_SOURCE_H
#define DRALVO_INDEX_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "content_bytes.h"
#include "decode/decompress.h"
#include "stream/stream_window.h"

namespace dralvo {

enum class LoadFailure {
    none,
    open, fstat, mmap,   // the file could not be mapped: `error` is the errno
    read,                // a file whose size reads as 0 could not be read to its end: `error`
    not_regular,         // lenient: a pipe, socket, device or directory, which it neither
                         // maps nor reads to its end (`error` ENODEV)
    invalid,             // the content does not end with a blank line, or is no index at all
                         // (then `message` says why, for the lenient reader's error)
    corrupt,             // the compressed data is bad: `message` says how
    out_of_memory,       // decompressing ran out of memory
    too_large,           // the content is longer than max_output
    window_too_large,    // the stream's window is past the cap: `message` says
    cancelled,           // the cancel hook said stop
    unreadable,          // the file's pages could not be read (cut shorter under its mapping):
                         // `error` EIO, as a read gives
    armour,              // lenient: clear-signed content refused; either framing: PGP armour
                         // outside the compressed stream (`offset`, `line` in the input then)
};

enum class Framing {
    strict,    // the index format as Packages and status files have it
    lenient,   // any deb822 file (lenient_reader.h), clear-signed or not
};

struct LoadOptions {
    Framing framing = Framing::strict;
    DecompressOptions decompress;
    // Decode compressed content whole, even when it is long (for readers
    // that need all of it at once: the cancel hook then bounds the wait).
    bool whole = false;
    // Chunks of the stream (tests and benchmarks try other sizes).
    size_t chunk_size = default_chunk_size;
    // The group of streams ChunkStream::stop_all_threads stops together.
    const void *stream_group = nullptr;
};

struct FreeBytes {
    void operator()(char *bytes) const { std::free(bytes); }
};

struct LoadResult {
    LoadFailure failure = LoadFailure::none;
    int error = 0;                          // on open, fstat, mmap
    char message[128] = {0};                // on corrupt, window_too_large, armour
    int64_t offset = 0, line = 0;           // on armour: where, in the content before the armour goes
    ContentBytes content;                   // on success: the whole content...
    std::unique_ptr<StreamWindow> stream;   // ...or, for long compressed content, its window
    // On success over clear-signed content: a copy of its signature block.
    std::unique_ptr<char, FreeBytes> signature;
    size_t signature_size = 0;
};

// Maps `path`; compressed content is decoded (its mapping then belongs to
// the stream, or goes once the content is whole). On failure nothing stays
// mapped, allocated or open.
LoadResult load_index_file(const char *path, const LoadOptions &options = LoadOptions());

// The caller's bytes: borrowed when they are not compressed, else decoded;
// a stream reads them in place, so they must outlive it. On failure nothing
// stays allocated.
LoadResult load_index_bytes(const char *data, int64_t size, const LoadOptions &options = LoadOptions());

// Any content (mapped, owned or borrowed), compressed or not, as the two
// above load theirs.
LoadResult load_index_content(ContentBytes input, const LoadOptions &options = LoadOptions());

// A copy of [data, data + size) in memory of the reader's own; false when
// the system refuses it.
bool copy_to_owned(const char *data, size_t size, ContentBytes *copy);

// The failure of a decoder's status (ok: none).
LoadFailure load_failure_of(DecompressStatus status);

// The whole content of a stream, decoded again from the start (the window
// keeps no bytes behind it), bounded by max_output and polling `cancel`.
// `*failure` set on failure (the stream is untouched either way).
ContentBytes decode_whole(ChunkStream &stream, const CancelHook &cancel, LoadResult *failure);

}  // namespace dralvo

#endif
