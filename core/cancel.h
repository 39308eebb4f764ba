// Cancel hook: how a caller stops long work in the core.
//
// The core never sees the interpreter, so it cannot check for a pending
// signal itself. Loops that can run for long (decoding, a huge value, a huge
// buffer) poll the hook between windows of work, often enough that a stop
// is seen within about 50 ms, and rarely enough that polling costs nothing
// measurable. A hook that says stop makes the work end with its own
// "cancelled" status; the caller knows why (its exception is already set).
#ifndef DRALVO_CANCEL_H
#define DRALVO_CANCEL_H

#include <cstddef>

namespace dralvo {

struct CancelHook {
    // True: stop now. Called from the thread that runs the work.
    bool (*stop)(void *context) = nullptr;
    void *context = nullptr;

    bool stop_requested() const { return stop && stop(context); }
};

// Bytes of work between two polls: a few milliseconds of the slowest loop
// that polls (bzip2 decoding, at about 20 MB/s, takes ~50 ms for 1 MiB).
constexpr size_t cancel_poll_bytes = 1u << 20;

// Items between two polls, for loops whose items cost more than their bytes
// (a relation made into objects: about 1 us, for 2 bytes of "a|a|...").
constexpr unsigned cancel_poll_items = 4096;

// Where the window of work that starts at `from` ends: cancel_poll_bytes
// on, or at `end` (a pointer past the buffer would be undefined).
inline const char *cancel_window_end(const char *from, const char *end)
{
    return static_cast<size_t>(end - from) > cancel_poll_bytes ? from + cancel_poll_bytes : end;
}

}  // namespace dralvo

#endif
