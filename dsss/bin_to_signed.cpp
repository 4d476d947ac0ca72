// Exported form of the shared signed FFT-bin fold.
#include "dsss/acq_core.h"

KN_API int64_t bin_to_signed(uint64_t bin, uint64_t n) { return kn_fftfreq_index(bin, n); }
