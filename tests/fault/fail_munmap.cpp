// Preloaded into a test's child process: munmap of exactly
// DRALVO_FAIL_MUNMAP_LENGTH bytes fails with EINVAL, every other call goes to
// the C library. The module unmaps a file by its size, which no allocator's
// page-sized unmapping shares when the size is odd.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/mman.h>

extern "C" int munmap(void *addr, size_t length)
{
    static int (*real_munmap)(void *, size_t);
    const char *failing = std::getenv("DRALVO_FAIL_MUNMAP_LENGTH");
    if (failing && std::strtoull(failing, nullptr, 10) == length) {
        errno = EINVAL;
        return -1;
    }
    if (!real_munmap)
        real_munmap = reinterpret_cast<int (*)(void *, size_t)>(dlsym(RTLD_NEXT, "munmap"));
    return real_munmap(addr, length);
}
