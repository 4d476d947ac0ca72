/*
 * Data-aided SNR over samples [0, min(n, nbits)) as one range.
 */
#include "sync/snr_core.h"

KN_API double snr_data_aided_db(const kn_cf32 *x, uint64_t n, const uint8_t *bits, uint64_t nbits)
{
    return kn_snr_da_range(x, bits, 0, n < nbits ? n : nbits);
}
