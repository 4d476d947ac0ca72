// Internal header: included by the library's own sources only, nothing in it is exported.
// Long calls of the burst-chain bindings run their work in slices without the interpreter
// lock and take the lock back between slices, about every 50 ms, to run the signal handlers,
// so that Ctrl-C (KeyboardInterrupt) ends a call that would run for seconds.
#pragma once

#include <chrono>

#include "common/kn_py.h"

namespace knpy {

// Calls work() (one slice, run without the interpreter lock; true while more remains) until
// it reports the end: true. When a signal handler raises between slices, the call stops
// there with the exception set: false. Whatever the slices did stays done.
template <class Work> bool in_slices(Work &&work)
{
    using clock = std::chrono::steady_clock;
    for (;;) {
        bool more;
        Py_BEGIN_ALLOW_THREADS
        const auto t0 = clock::now();
        do more = work();
        while (more && clock::now() - t0 < std::chrono::milliseconds(50));
        Py_END_ALLOW_THREADS
        if (!more) return true;
        if (PyErr_CheckSignals() < 0) return false;
    }
}

} // namespace knpy
