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

using knpy::create_unlocked;
