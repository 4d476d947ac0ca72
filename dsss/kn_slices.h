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

// For a library call that cannot be cut into slices but asks a callback now and then whether
// to go on: run the call between begin() and end() (the interpreter lock released between
// them) with ask as the callback and this as its context. At most about every 50 ms, ask
// takes the lock back to run the signal handlers; once one raises, it answers "stop" (1) from
// then on and end() returns false with the exception set.
class signal_poll {
public:
    void begin()
    {
        next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        save_ = PyEval_SaveThread();
    }
    bool end()
    {
        PyEval_RestoreThread(save_);
        return !stop_;
    }
    static int ask(void *ctx)
    {
        signal_poll *s = (signal_poll *)ctx;
        if (s->stop_) return 1;
        const auto now = std::chrono::steady_clock::now();
        if (now < s->next_) return 0;
        PyEval_RestoreThread(s->save_);
        s->stop_ = PyErr_CheckSignals() < 0;
        s->save_ = PyEval_SaveThread();
        s->next_ = now + std::chrono::milliseconds(50);
        return s->stop_ ? 1 : 0;
    }

private:
    PyThreadState *save_ = nullptr;
    std::chrono::steady_clock::time_point next_;
    bool stop_ = false;
};

} // namespace knpy
