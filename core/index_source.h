// The bytes a parser reads, wherever they come from: a mapped index file, the
// decompressed content of a compressed one (memory of the parser's own), or
// a caller's buffer that the parser reads in place.
//
// Loading recognises compressed content by its magic number, decompresses it
// whole, and applies the validity rule to the bytes the parser will read.
// Nothing here knows the interpreter; a caller's buffer is the binding's to
// hold and release.
#ifndef DRALVO_INDEX_SOURCE_H
#define DRALVO_INDEX_SOURCE_H

#include <cstdint>

#include "decode/decompress.h"

namespace dralvo {

enum class SourceKind {
    none,       // nothing to read
    mapped,     // a file's mapping, unmapped on release
    owned,      // decompressed content, freed on release
    borrowed,   // the caller's bytes, read in place; the caller releases them
};

struct IndexSource {
    SourceKind kind;
    const char *data;
    int64_t size;
};

enum class LoadFailure {
    none,
    open, fstat, mmap,   // the file could not be mapped: `error` is the errno
    invalid,             // the content does not end with a blank line
    corrupt,             // the compressed data is bad: `message` says how
    out_of_memory,       // decompressing ran out of memory
};

struct LoadResult {
    LoadFailure failure;
    int error;              // on open, fstat, mmap
    char message[128];      // on corrupt
    IndexSource source;     // on success; kind none otherwise
};

// Maps `path`; compressed content is decompressed and the mapping released.
// On failure nothing stays mapped, allocated or open.
LoadResult load_index_file(const char *path, const DecompressOptions &options = DecompressOptions());

// The caller's bytes: borrowed when they are not compressed, else their
// decompressed copy (owned). On failure nothing stays allocated.
LoadResult load_index_bytes(const char *data, int64_t size,
                            const DecompressOptions &options = DecompressOptions());

// Unmaps or frees what a load gave; a borrowed source is left to its owner.
// Gives 0, or the errno of a failed unmap.
int release_index_source(const IndexSource &source);

}  // namespace dralvo

#endif
