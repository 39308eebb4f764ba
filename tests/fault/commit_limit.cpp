// Preloaded into a test's child process: anonymous writable memory mapped or
// grown through mmap and mremap counts against DRALVO_COMMIT_LIMIT bytes,
// and a request past it fails with ENOMEM, as the kernel refuses memory
// under strict overcommit (vm.overcommit_memory=2) whatever address space is
// left. The count is of what this library saw mapped, less what was
// unmapped through it: the allocator's own mmap calls inside the C library
// pass it by, which is fine for a test of buffers that grow by mremap.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/mman.h>

namespace {

std::atomic<size_t> committed{0};

size_t commit_limit()
{
    const char *limit = std::getenv("DRALVO_COMMIT_LIMIT");
    return limit ? std::strtoull(limit, nullptr, 10) : 0;
}

bool refused(size_t more)
{
    const size_t limit = commit_limit();
    return limit && committed.load() + more > limit;
}

template <class F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    static auto real_mmap = real<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
    const bool counted = (flags & MAP_ANONYMOUS) && (prot & PROT_WRITE);
    if (counted && refused(length)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void *p = real_mmap(addr, length, prot, flags, fd, offset);
    if (counted && p != MAP_FAILED)
        committed += length;
    return p;
}

extern "C" void *mremap(void *old_address, size_t old_size, size_t new_size, int flags, ...)
{
    static auto real_mremap = real<void *(*)(void *, size_t, size_t, int, ...)>("mremap");
    void *new_address = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list args;
        va_start(args, flags);
        new_address = va_arg(args, void *);
        va_end(args);
    }
    if (new_size > old_size && refused(new_size - old_size)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void *p = real_mremap(old_address, old_size, new_size, flags, new_address);
    if (p != MAP_FAILED) {
        if (new_size > old_size)
            committed += new_size - old_size;
        else
            committed -= std::min(committed.load(), old_size - new_size);
    }
    return p;
}

extern "C" int munmap(void *addr, size_t length)
{
    static auto real_munmap = real<int (*)(void *, size_t)>("munmap");
    const int r = real_munmap(addr, length);
    if (r == 0)
        committed -= std::min(committed.load(), length);
    return r;
}
