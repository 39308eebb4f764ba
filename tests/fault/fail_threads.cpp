// Preloaded into a test's child process: pthread_create fails with EAGAIN,
// as it does when a limit on threads or address space is reached, so the
// test sees what runs when no decoder thread can start.
#include <cerrno>
#include <pthread.h>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}
