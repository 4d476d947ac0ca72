// Type objects and registration hooks of module resample, one hook per type.
#pragma once

#include "common/kn_py.h"

#include <complex>

typedef std::complex<float> kn_cf32;

// Each hook readies its type (final, static); the start-up readies and adds them in the
// module's order.
KN_HIDDEN extern PyTypeObject FarrowObjType;
KN_HIDDEN int FarrowObj_ready(void);

// The module's functions, in module order.
KN_HIDDEN extern PyMethodDef resample_methods[];
