// A guard around a thread's reads of a file's mapping: a step's reads of the
// parser's own mapping, a decoder's reads of the compressed file it decodes.
//
// A file truncated in place under its mapping (or one whose pages cannot be
// read: a hole on a full tmpfs) raises SIGBUS when the lost pages are
// touched, which would kill the process. While a thread's guard is armed on
// a mapping, such a fault on it maps zero pages over the rest of the mapping
// and marks the guard lost; the faulting read then goes on, over zeros, and
// the reader, which checks the mark before it hands anything out (and at
// each poll of its cancel hook), fails with the IOError the read would have
// given. A step then makes the zero pages unreadable (seal_lost_pages).
//
// No jump: the reader runs to a failure of its own, through its usual
// release of what it made, so nothing is left half made, every reference is
// dropped, and the busy flag is cleared as after any failed step. What was
// read as zeros never leaves the reader. The guard is lifted while the
// reader runs Python code (its cancel hook's signal handlers): a fault of
// that code (reading a view of the mapping, say) is not the reader's, and
// goes, like any SIGBUS that is not on the armed mapping of the faulting
// thread, to whatever handled SIGBUS before (by default: the process dies).
// A caller's buffer read in place is never guarded: its pages are not the
// parser's to replace.
//
// Several threads may read one mapping (a decoder thread and the step that
// decodes the whole content again): a guard armed with a shared mark has
// that mark set too, before the zero pages go in, so a thread that reads
// them later without a fault of its own still sees that the bytes are lost.
//
// Nothing here knows the interpreter.
#ifndef DRALVO_MAPPING_GUARD_H
#define DRALVO_MAPPING_GUARD_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

// A thread's guard (one per thread that has read under one; see mapping_guard.cpp).
struct GuardEntry {
    std::atomic<const char *> begin;   // null: not armed
    std::atomic<const char *> end;     // the mapping's end, page-rounded
    std::atomic<bool> lost;
    std::atomic<const char *> lost_from;   // the first page mapped over with zeros
    std::atomic<std::atomic<bool> *> shared_lost;   // the mapping's own mark, or null
    pthread_t thread;                  // the entry's owner, set when taken
};

// Installs the SIGBUS handler, once per process. 0, or an errno.
int install_mapping_guard();

// Arms the calling thread's guard on the mapping [begin, begin + size),
// which starts on a page; a fault there sets `shared_lost` too, where it is
// given. Null, and the reads unguarded, in a process with hundreds of
// threads reading at once, or before install_mapping_guard. Runs no Python
// code.
GuardEntry *arm_mapping_guard(const char *begin, int64_t size, std::atomic<bool> *shared_lost = nullptr);

// Until armed again, a fault on the mapping is not the guard's. Null: nothing.
inline void disarm_mapping_guard(GuardEntry *guard)
{
    if (guard)
        guard->begin.store(nullptr, std::memory_order_release);
}

// True once a fault took bytes of the armed mapping away (they read as zeros).
inline bool mapping_bytes_lost(const GuardEntry *guard)
{
    return guard && guard->lost.load(std::memory_order_relaxed);
}

// After a step that lost bytes, disarmed: the zero pages become unreadable,
// so that a view of the content that reads them later ends the process (as
// the lost pages would have) instead of reading zeros for the file's bytes.
void seal_lost_pages(const GuardEntry *guard);

#endif
