// The streaming kernels built for AVX2.
#include "resample/stream_kern.h"
#include "resample/stream_kern_body.h"

#define KN_V kn_v256
#define KN_SUFFIX(name) name##_avx2
#include "resample/stream_kern_inst.h"
