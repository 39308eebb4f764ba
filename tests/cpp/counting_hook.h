// A cancel hook (cancel.h) for the tests: counts its polls, and says stop at
// the `stop_at`-th (0: never).
#ifndef DRALVO_TESTS_COUNTING_HOOK_H
#define DRALVO_TESTS_COUNTING_HOOK_H

#include "cancel.h"

struct CountingHook {
    int polls = 0;
    int stop_at = 0;

    static bool poll(void *context)
    {
        CountingHook *self = static_cast<CountingHook *>(context);
        return ++self->polls == self->stop_at;
    }

    dralvo::CancelHook hook() { return dralvo::CancelHook{poll, this}; }
};

#endif
