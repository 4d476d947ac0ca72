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
