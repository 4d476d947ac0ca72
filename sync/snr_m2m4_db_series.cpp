/*
 * Each sample gets the M2M4 estimate over its clipped centred window.
 */
#include "sync/snr_core.h"

KN_API void snr_m2m4_db_series(const kn_cf32 *x, uint64_t n, uint64_t win, double *out)
{
    const kn_snr_window wd(win, n);
    for (uint64_t k = 0; k < n; ++k) out[k] = kn_snr_m2m4_range(x, wd.lo((int64_t)k), wd.hi((int64_t)k));
}
