/*
 * Each sample k below min(n, nbits) gets the data-aided estimate over its clipped centred window;
 * samples that have no bit get NaN.
 */
#include <limits>

#include "sync/snr_core.h"

KN_API void snr_data_aided_db_series(const kn_cf32 *x, uint64_t n, const uint8_t *bits,
                                     uint64_t nbits, uint64_t win, double *out)
{
    const uint64_t L = n < nbits ? n : nbits;
    const kn_snr_window wd(win, L);
    for (uint64_t k = 0; k < L; ++k) out[k] = kn_snr_da_range(x, bits, wd.lo((int64_t)k), wd.hi((int64_t)k));
    for (uint64_t k = L; k < n; ++k) out[k] = std::numeric_limits<double>::quiet_NaN();
}
