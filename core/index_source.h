// The bytes a parser reads, wherever they come from: a mapped index file, the
// decompressed content of a compressed one (memory of the parser's own), or
// a caller's buffer that the parser reads in place.
//
// Loading recognises compressed content by its magic number and decompresses
// it whole. Strict framing then applies the validity rule (a final blank
// line) to the bytes the parser will read. Lenient framing accepts any
// content, empty included, but recognises clear-signed content by its armour
// line and checks it whole: the parser then reads the signed text (memory of
// its own), and the signature block comes back beside it.
// Nothing here knows the interpreter; a caller's buffer is the binding's to
// hold and release.
#ifndef DRALVO_INDEX_SOURCE_H
#define DRALVO_INDEX_SOURCE_H

#include <cstddef>
#include <cstdint>

#include "decode/decompress.h"

namespace dralvo {

enum class SourceKind {
    none,       // nothing to read
    empty,      // empty content (lenient framing): nothing to release, no stanza
    mapped,     // a file's mapping, unmapped on release
    owned,      // decompressed content or a signed text, freed on release
    borrowed,   // the caller's bytes, read in place; the caller releases them
};

struct IndexSource {
    SourceKind kind;
    const char *data;
    int64_t size;
};

enum class Framing {
    strict,    // the index format as Packages and status files have it
    lenient,   // any deb822 file (lenient_reader.h), clear-signed or not
};

struct LoadOptions {
    Framing framing = Framing::strict;
    DecompressOptions decompress;
};

enum class LoadFailure {
    none,
    open, fstat, mmap,   // the file could not be mapped: `error` is the errno
    invalid,             // strict: the content does not end with a blank line
    corrupt,             // the compressed data is bad: `message` says how
    out_of_memory,       // decompressing ran out of memory
    armour,              // lenient: clear-signed content refused: `message`, `offset`, `line`
};

struct LoadResult {
    LoadFailure failure;
    int error;              // on open, fstat, mmap
    char message[128];      // on corrupt, armour
    int64_t offset, line;   // on armour: where, in the content before the armour is taken off
    IndexSource source;     // on success; kind none otherwise
    // On success over clear-signed content: a copy of its signature block
    // (malloc), the caller's to free(); null otherwise.
    char *signature;
    size_t signature_size;
};

// Maps `path`; compressed content is decompressed and the mapping released.
// On failure nothing stays mapped, allocated or open.
LoadResult load_index_file(const char *path, const LoadOptions &options);

// The caller's bytes: borrowed when they are not compressed (nor
// clear-signed, in lenient framing), else the parser's own copy of what is
// read. On failure nothing stays allocated.
LoadResult load_index_bytes(const char *data, int64_t size, const LoadOptions &options);

// Strict framing with `options` for the decompression.
inline LoadResult load_index_file(const char *path, const DecompressOptions &options = DecompressOptions())
{
    return load_index_file(path, LoadOptions{Framing::strict, options});
}

inline LoadResult load_index_bytes(const char *data, int64_t size,
                                   const DecompressOptions &options = DecompressOptions())
{
    return load_index_bytes(data, size, LoadOptions{Framing::strict, options});
}

// Unmaps or frees what a load gave; a borrowed source is left to its owner.
// Gives 0, or the errno of a failed unmap.
int release_index_source(const IndexSource &source);

}  // namespace dralvo

#endif
