// Large-file offsets for open/fstat/mmap on 32-bit systems. Set here, before
// any header, because only this file calls them; the interface in
// mapped_file.h uses int64_t, never off_t, so every other file may see any
// setting.
#define _FILE_OFFSET_BITS 64

#include "mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dralvo {

static MappedFile map_failed(MapFailure step, int error)
{
    return {step, error, nullptr, 0, false};
}

MappedFile map_whole_file(const char *path)
{
    const size_t size_mask = static_cast<size_t>(getpagesize()) - 1;

    // O_NONBLOCK: opening a FIFO read-only would otherwise wait for a writer
    // with the interpreter lock held. O_NOCTTY: a session leader without a
    // terminal would otherwise acquire a terminal device named as an index.
    // Neither changes anything for regular files, and a FIFO or device then
    // fails at mmap like any unmappable file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return map_failed(MapFailure::open, errno);

    struct stat stat_buf;
    if (fstat(fd, &stat_buf) != 0) {
        int error = errno;
        close(fd);
        return map_failed(MapFailure::fstat, error);
    }
    const int64_t size = stat_buf.st_size;
    const size_t mapsize = static_cast<size_t>(size);

    void *data = mmap(nullptr, (mapsize + size_mask) & ~size_mask, PROT_READ,
                      MAP_PRIVATE, fd, 0);
    const bool regular = S_ISREG(stat_buf.st_mode);
    if (data == MAP_FAILED) {
        int error = errno;
        close(fd);
        return {MapFailure::mmap, error, nullptr, size, regular};
    }
    close(fd);   // the mapping stays valid; a parser never holds a descriptor
    return {MapFailure::none, 0, static_cast<const char *>(data), size, regular};
}

ReadFile read_whole_file(const char *path, uint64_t limit, const CancelHook &cancel, OwnedBuffer &out)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {ReadFailure::open, errno};
    // One byte past the limit tells content that ends there from content that goes on.
    const size_t bound = limit && limit < SIZE_MAX ? static_cast<size_t>(limit) + 1 : SIZE_MAX;
    ReadFile result = {ReadFailure::none, 0};
    for (;;) {
        if (out.spare_size() == 0 && !out.reserve_spare(size_t(64) << 10, bound)) {
            result = {out.size() >= bound ? ReadFailure::too_large : ReadFailure::out_of_memory, 0};
            break;
        }
        const ssize_t n = read(fd, out.spare(), out.spare_size());
        if (n < 0 && errno == EINTR) {
            if (cancel.stop_requested()) {
                result = {ReadFailure::cancelled, 0};
                break;
            }
            continue;
        }
        if (n < 0) {
            result = {ReadFailure::read, errno};
            break;
        }
        if (n == 0)
            break;
        out.commit(static_cast<size_t>(n));
        if (limit && out.size() > limit) {
            result = {ReadFailure::too_large, 0};
            break;
        }
    }
    close(fd);
    return result;
}

int unmap_index_file(const char *data, int64_t size)
{
    if (munmap(const_cast<char *>(data), static_cast<size_t>(size)) != 0)
        return errno;
    return 0;
}

}  // namespace dralvo
