// Type registration hooks of module spectral, one per binding source.
#pragma once

#include "common/kn_py.h"

// Ready the types of one binding source (in module order) / add them to the module.
KN_HIDDEN int spectral_fft_ready(void);
KN_HIDDEN int spectral_fft_add(PyObject *m);
