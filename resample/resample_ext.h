// Internal header: included by the library's own sources only, nothing in it is exported.
// Type objects and registration hooks of module resample, one hook per type.
#pragma once

#include "common/kn_py.h"

#include <complex>

typedef std::complex<float> kn_cf32;

// Each hook readies its type (final, static); the start-up readies and adds them in the
// module's order.
KN_HIDDEN extern PyTypeObject ResamplerObjType;
KN_HIDDEN int ResamplerObj_ready(void);
KN_HIDDEN extern PyTypeObject HalfbandDecimatorObjType;
KN_HIDDEN int HalfbandDecimatorObj_ready(void);
KN_HIDDEN extern PyTypeObject CICObjType;
KN_HIDDEN int CICObj_ready(void);
KN_HIDDEN extern PyTypeObject RateConverterObjType;
KN_HIDDEN int RateConverterObj_ready(void);
KN_HIDDEN extern PyTypeObject FarrowObjType;
KN_HIDDEN int FarrowObj_ready(void);
KN_HIDDEN extern PyTypeObject HalfbandDecimatorQ15ObjType;
KN_HIDDEN int HalfbandDecimatorQ15Obj_ready(void);
KN_HIDDEN extern PyTypeObject MatchedRateConverterObjType;
KN_HIDDEN int MatchedRateConverterObj_ready(void);
KN_HIDDEN extern PyTypeObject HalfbandDecimatorKnType;
KN_HIDDEN int HalfbandDecimatorKn_ready(void);
KN_HIDDEN extern PyTypeObject HalfbandDecimatorR2CType;
KN_HIDDEN int HalfbandDecimatorR2C_ready(void);

// The module's functions, in module order.
KN_HIDDEN extern PyMethodDef resample_methods[];
