#include "mapping_guard.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One entry per thread that has read under a guard, taken at its first
// arming and given back when the thread ends (the key's destructor). The handler finds the
// faulting thread's entry by scanning them: thread-local storage may
// allocate on its first use in a thread, which a signal handler must not.
const int entry_count = 256;
GuardEntry entries[entry_count];
std::atomic<bool> taken[entry_count];
pthread_key_t entry_key;   // the thread's entry + 1 (null before its first step)
long page_size;

void give_back(void *entry)
{
    taken[reinterpret_cast<intptr_t>(entry) - 1].store(false, std::memory_order_release);
}

GuardEntry *thread_entry()
{
    const intptr_t held = reinterpret_cast<intptr_t>(pthread_getspecific(entry_key));
    if (held)
        return &entries[held - 1];
    for (intptr_t i = 0; i < entry_count; ++i) {
        bool expected = false;
        if (!taken[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            continue;
        if (pthread_setspecific(entry_key, reinterpret_cast<void *>(i + 1)) != 0) {
            taken[i].store(false, std::memory_order_release);
            return nullptr;
        }
        entries[i].thread = pthread_self();
        return &entries[i];
    }
    return nullptr;
}

struct sigaction before;   // SIGBUS's handling before ours

// As if the guard were not there: what handled SIGBUS before; for the
// default action, that action restored, and the faulting access runs again.
void pass_on(int signal_number, siginfo_t *info, void *context)
{
    if (before.sa_flags & SA_SIGINFO) {
        before.sa_sigaction(signal_number, info, context);
        return;
    }
    if (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN) {
        sigaction(SIGBUS, &before, nullptr);
        return;
    }
    before.sa_handler(signal_number);
}

void on_bus_error(int signal_number, siginfo_t *info, void *context)
{
    const char *address = static_cast<const char *>(info->si_addr);
    const pthread_t self = pthread_self();
    for (GuardEntry &entry : entries) {
        const char *begin = entry.begin.load(std::memory_order_acquire);
        if (!begin || address < begin || !pthread_equal(entry.thread, self))
            continue;
        const char *end = entry.end.load(std::memory_order_relaxed);
        if (address >= end)
            continue;
        // The mapping's own mark first: a thread that reads the zero pages
        // without a fault of its own then sees it.
        if (std::atomic<bool> *shared = entry.shared_lost.load(std::memory_order_relaxed))
            shared->store(true, std::memory_order_seq_cst);
        // Zero pages from the faulting one to the mapping's end: the read
        // goes on, and no later one faults. The system call itself, not
        // mmap(), which a sanitizer's interceptor may wrap.
        const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(uintptr_t)(page_size - 1);
        const long mapped = syscall(SYS_mmap, page, reinterpret_cast<uintptr_t>(end) - page,
                                    PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0);
        if (mapped == static_cast<long>(page)) {
            entry.lost_from.store(reinterpret_cast<const char *>(page), std::memory_order_relaxed);
            entry.lost.store(true, std::memory_order_relaxed);
            return;
        }
        break;   // left as it is: the fault is passed on
    }
    pass_on(signal_number, info, context);
}

pthread_once_t installed = PTHREAD_ONCE_INIT;
int install_error;

void install()
{
    page_size = sysconf(_SC_PAGESIZE);
    install_error = pthread_key_create(&entry_key, give_back);
    if (install_error)
        return;
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &before) < 0)
        install_error = errno;   // the key stays; nothing is ever armed
}

}  // namespace

int install_mapping_guard()
{
    pthread_once(&installed, install);
    return install_error;
}

GuardEntry *arm_mapping_guard(const char *begin, int64_t size, std::atomic<bool> *shared_lost)
{
    if (!page_size || install_error)
        return nullptr;
    GuardEntry *entry = thread_entry();
    if (!entry)
        return nullptr;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + size + page_size - 1) &
                          ~(uintptr_t)(page_size - 1);
    entry->lost.store(false, std::memory_order_relaxed);
    entry->shared_lost.store(shared_lost, std::memory_order_relaxed);
    entry->end.store(reinterpret_cast<const char *>(end), std::memory_order_relaxed);
    entry->begin.store(begin, std::memory_order_release);
    return entry;
}

void seal_lost_pages(const GuardEntry *guard)
{
    const char *from = guard->lost_from.load(std::memory_order_relaxed);
    const char *end = guard->end.load(std::memory_order_relaxed);
    mprotect(const_cast<char *>(from), static_cast<size_t>(end - from), PROT_NONE);
}
