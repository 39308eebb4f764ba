// The binding's cancel hook (core/cancel.h): long work in the core stops
// when a signal handler raised an exception (Ctrl-C's KeyboardInterrupt).
#ifndef DRALVO_INTERRUPTS_H
#define DRALVO_INTERRUPTS_H

#include "compat.h"

#include "cancel.h"

// Runs the interpreter's pending signal handlers; true (stop) when one
// raised, with its exception set. Needs the interpreter lock: work that runs
// without it polls from the thread that holds it.
inline bool pending_signal_raised(void *)
{
    return PyErr_CheckSignals() < 0;
}

// A hook for core work run with the interpreter lock held.
inline dralvo::CancelHook signal_cancel_hook()
{
    dralvo::CancelHook hook;
    hook.stop = pending_signal_raised;
    return hook;
}

#endif
