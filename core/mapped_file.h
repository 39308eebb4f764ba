// Read-only, private mapping of a whole package index file.
//
// The interpreter-free half of opening a parser: open, fstat, mmap, close;
// the validity rule is the reader's. Failures come back as the step that
// failed plus the system error number, so the caller can build its own
// exception from them.
// Sizes are int64_t, never off_t: mapped_file.cpp alone sets
// _FILE_OFFSET_BITS, and no other file needs to agree with it.
#ifndef DRALVO_MAPPED_FILE_H
#define DRALVO_MAPPED_FILE_H

#include <cstdint>

#include "cancel.h"
#include "decode/owned_buffer.h"

namespace dralvo {

enum class MapFailure { none, open, fstat, mmap };

struct MappedFile {
    MapFailure failure;   // none on success
    int error;            // errno of the failed call
    const char *data;     // on success: first byte of the mapping
    int64_t size;         // on success, or a failed mmap: the file's size
    bool regular;         // on success, or a failed mmap: fstat found a regular file
};

// Maps `path` whole, whatever it holds. On any failure
// nothing stays mapped and no descriptor stays open.
MappedFile map_whole_file(const char *path);

// Unmaps what map_whole_file returned. Gives 0, or the errno of munmap.
int unmap_index_file(const char *data, int64_t size);

enum class ReadFailure { none, open, read, too_large, out_of_memory, cancelled };

struct ReadFile {
    ReadFailure failure;   // none on success
    int error;             // errno of the failed open or read
};

// Reads the file at `path` to its end into `out`, for a regular file whose
// size reads as 0 until it is read (procfs, sysfs): it cannot be mapped.
// At most `limit` bytes (0: no bound); `cancel` is polled between reads.
ReadFile read_whole_file(const char *path, uint64_t limit, const CancelHook &cancel, OwnedBuffer &out);

}  // namespace dralvo

#endif
