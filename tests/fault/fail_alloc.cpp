// Preloaded into a test's child process: after dralvo_fail_allocation(n),
// the n-th allocation the interpreter makes fails, once, as if memory ran
// out there; dralvo_failed_allocations() says whether it happened. A test
// walks n over every allocation of a call (a module's init) this way.
//
// With DRALVO_FAIL_ALLOC_TRACE_FD set, the refused allocation's call stack
// is written to that descriptor, and so is the file (the interpreter, or an
// extension module) of the instruction that crashes afterwards, if one does:
// a test can tell a crash of the interpreter's own out-of-memory handling
// from one of the code it tests.
//
// Python 3 has a hook for its allocators: the counting ones wrap those of
// every domain. 2.7 has none, but its libpython calls PyObject_Malloc and
// malloc through the PLT, where the definitions below take their place.
// Built without Python.h, like the rest of the tests' libraries: the few
// declarations the hook needs are stable since 3.5.
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

long fail_at;        // 0: nothing fails
long counted;        // allocations since dralvo_fail_allocation
long failed;         // allocations refused since then
bool interposing;    // 2.7: the definitions below count
int trace_fd = -1;

bool refuse()
{
    if (fail_at == 0)
        return false;
    if (++counted != fail_at)
        return false;
    ++failed;
    if (trace_fd >= 0) {
        void *frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), trace_fd);
    }
    return true;
}

void write_text(const char *text)
{
    if (write(trace_fd, text, std::strlen(text)) < 0)
        return;   // nothing left to tell it to
}

void report_crash(int signal_number, siginfo_t *, void *context)
{
    Dl_info where = {};
#if defined(__x86_64__)
    const ucontext_t *state = static_cast<ucontext_t *>(context);
    if (!dladdr(reinterpret_cast<void *>(state->uc_mcontext.gregs[REG_RIP]), &where))
        where.dli_fname = nullptr;
#else
    (void)context;
#endif
    write_text("\ncrash in ");
    write_text(where.dli_fname ? where.dli_fname : "?");
    write_text("\n");
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void trace_crashes()
{
    struct sigaction action = {};
    action.sa_sigaction = report_crash;
    action.sa_flags = SA_SIGINFO;
    const int crashes[] = {SIGSEGV, SIGBUS, SIGABRT};
    for (int signal_number : crashes)
        sigaction(signal_number, &action, nullptr);
}

// ---- Python 3: PyMem_SetAllocator -----------------------------------------

struct MemAllocatorEx {   // PyMemAllocatorEx
    void *ctx;
    void *(*malloc)(void *ctx, size_t size);
    void *(*calloc)(void *ctx, size_t count, size_t size);
    void *(*realloc)(void *ctx, void *ptr, size_t size);
    void (*free)(void *ctx, void *ptr);
};

const int domain_count = 3;   // PYMEM_DOMAIN_RAW, _MEM, _OBJ
MemAllocatorEx wrapped[domain_count];

void *counting_malloc(void *ctx, size_t size)
{
    const MemAllocatorEx *next = static_cast<MemAllocatorEx *>(ctx);
    return refuse() ? nullptr : next->malloc(next->ctx, size);
}

void *counting_calloc(void *ctx, size_t count, size_t size)
{
    const MemAllocatorEx *next = static_cast<MemAllocatorEx *>(ctx);
    return refuse() ? nullptr : next->calloc(next->ctx, count, size);
}

void *counting_realloc(void *ctx, void *ptr, size_t size)
{
    const MemAllocatorEx *next = static_cast<MemAllocatorEx *>(ctx);
    return refuse() ? nullptr : next->realloc(next->ctx, ptr, size);
}

void passing_free(void *ctx, void *ptr)
{
    const MemAllocatorEx *next = static_cast<MemAllocatorEx *>(ctx);
    next->free(next->ctx, ptr);
}

// False on an interpreter without the hook (2.7).
bool wrap_interpreter_allocators()
{
    typedef void (*AllocatorCall)(int domain, MemAllocatorEx *allocator);
    auto get = reinterpret_cast<AllocatorCall>(dlsym(RTLD_DEFAULT, "PyMem_GetAllocator"));
    auto set = reinterpret_cast<AllocatorCall>(dlsym(RTLD_DEFAULT, "PyMem_SetAllocator"));
    if (!get || !set)
        return false;
    static bool wrapped_already;
    if (!wrapped_already) {
        for (int domain = 0; domain < domain_count; ++domain) {
            get(domain, &wrapped[domain]);
            MemAllocatorEx counting = {&wrapped[domain], counting_malloc, counting_calloc,
                                       counting_realloc, passing_free};
            set(domain, &counting);
        }
        wrapped_already = true;
    }
    return true;
}

template <class Function>
Function next_definition(Function *cache, const char *name)
{
    if (!*cache)
        *cache = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    return *cache;
}

}  // namespace

// ---- 2.7: interposed definitions --------------------------------------------

extern "C" {

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);

void *malloc(size_t size)
{
    return interposing && refuse() ? nullptr : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    return interposing && refuse() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    return interposing && refuse() ? nullptr : __libc_realloc(ptr, size);
}

void *PyObject_Malloc(size_t size)
{
    static void *(*next)(size_t);
    if (interposing && refuse())
        return nullptr;
    return next_definition(&next, "PyObject_Malloc")(size);
}

void *PyObject_Realloc(void *ptr, size_t size)
{
    static void *(*next)(void *, size_t);
    if (interposing && refuse())
        return nullptr;
    return next_definition(&next, "PyObject_Realloc")(ptr, size);
}

// The test's controls, called through ctypes.
// 0 stops the refusals and keeps the count of those made.
void dralvo_fail_allocation(long n)
{
    fail_at = 0;
    if (n == 0)
        return;
    interposing = !wrap_interpreter_allocators();
    if (const char *fd = std::getenv("DRALVO_FAIL_ALLOC_TRACE_FD")) {
        void *frame;
        backtrace(&frame, 1);   // its first call loads libgcc, which allocates
        trace_fd = std::atoi(fd);
        trace_crashes();
    }
    counted = 0;
    failed = 0;
    fail_at = n;
}

long dralvo_failed_allocations()
{
    return failed;
}

}  // extern "C"
