/*
 * Blind M2M4 SNR over all n samples as one range.
 */
#include "sync/snr_core.h"

KN_API double snr_m2m4_db(const kn_cf32 *x, uint64_t n) { return kn_snr_m2m4_range(x, 0, n); }
