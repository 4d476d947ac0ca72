// The streaming kernels built for AVX-512 (F, BW, DQ, VL).
#include "resample/stream_kern.h"
#include "resample/stream_kern_body.h"

#define KN_V kn_v512
#define KN_SUFFIX(name) name##_avx512
#include "resample/stream_kern_inst.h"
