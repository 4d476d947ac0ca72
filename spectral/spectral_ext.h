// Internal header: included by the library's own sources only, nothing in it is exported.
// Type registration hooks of module spectral, one per binding source.
#pragma once

#include "common/kn_py.h"

// Ready the types of one binding source (in module order) / add them to the module.
KN_HIDDEN int spectral_fft_ready(void);
KN_HIDDEN int spectral_fft_add(PyObject *m);
KN_HIDDEN int spectral_corr_ready(void);
KN_HIDDEN int spectral_corr_add(PyObject *m);
KN_HIDDEN int spectral_detector_ready(void);
KN_HIDDEN int spectral_detector_add(PyObject *m);
KN_HIDDEN int spectral_psd_ready(void);
KN_HIDDEN int spectral_psd_add(PyObject *m);

// The module's functions (window and spectrum utilities), in module order.
KN_HIDDEN extern PyMethodDef spectral_util_methods[];

// Reference and output sizes of the correlators, shared by the correlation detectors: a
// ValueError naming the parameter and its range, or MemoryError when the arrays they size
// could not fit in memory. False with the error set.
KN_HIDDEN bool spectral_corr_sizes_ok(const char *type, uint64_t n, uint64_t n_out);
KN_HIDDEN bool spectral_corr2d_sizes_ok(const char *type, uint64_t ny, uint64_t nx, uint64_t dwell, uint64_t ny_out,
                                        uint64_t nx_out);

// A library create run without the interpreter lock: making an FFT-based object takes the
// FFT planner, which may be busy for seconds measuring another engine's plan on its worker
// thread, and other Python threads go on meanwhile. The arguments must stay valid (held
// arrays, plain values).
template <class F> inline auto create_unlocked(F &&make)
{
    decltype(make()) h;
    Py_BEGIN_ALLOW_THREADS
    h = make();
    Py_END_ALLOW_THREADS
    return h;
}
