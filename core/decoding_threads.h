// What the threads that decode share (the decoder thread, those of gzip's
// members): their start, and condition variables that wait on the
// monotonic clock, with the deadlines of their timed waits (a change of the
// time of day must not stretch or cut a wait).
#ifndef DRALVO_DECODING_THREADS_H
#define DRALVO_DECODING_THREADS_H

#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <ctime>

namespace dralvo {

inline void init_monotonic_condition(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// The deadline `ms` milliseconds from now, for pthread_cond_timedwait.
inline timespec monotonic_deadline(unsigned ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Starts `run(arg)` in a thread with a stack of `stack` bytes (decoders
// keep their state on the heap: a small stack is address space saved under
// a limit). Signals go to the interpreter's threads, never to it; but not
// SIGBUS, which a fault of its own raises (and the guard of its reads
// handles): blocked, the system would end the process with it. False when
// none can start.
inline bool start_decoding_thread(pthread_t *thread, size_t stack, void *(*run)(void *), void *arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setstacksize(&attr, stack);
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGBUS);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const bool started = pthread_create(thread, &attr, run, arg) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

}  // namespace dralvo

#endif
