// Burst acquisition forwarders.
#include "dsss/burst_acq_core.h"

#include <cstdlib>

// The holder is zero-allocated before the engine is built. If acq_create_burst fails, the holder
// is freed and null is returned, so a null result leaves nothing allocated.
KN_API burst_acq *burst_acq_create(const uint8_t *code, uint64_t sf, uint64_t reps, uint64_t spc, int32_t noise_mode,
                                   double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                                   double pd)
{
    burst_acq *b = (burst_acq *)calloc(1, sizeof(burst_acq));
    if (!b) return nullptr;
    b->engine = acq_create_burst(code, sf, reps, spc, noise_mode, chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd);
    if (!b->engine) {
        free(b);
        return nullptr;
    }
    return b;
}

// Accepts null. The engine is destroyed before the holder that points to it is freed.
KN_API void burst_acq_destroy(burst_acq *b)
{
    if (!b) return;
    acq_destroy(b->engine);
    free(b);
}

// None of these forwarders checks b for null, so each needs a holder from burst_acq_create.
KN_API void burst_acq_reset(burst_acq *b) { acq_reset(b->engine); }

KN_API uint64_t burst_acq_push(burst_acq *b, const kn_cf32 *x, uint64_t n, acq_result_t *results,
                               uint64_t max_results)
{
    return acq_push(b->engine, x, n, results, max_results);
}

KN_API int burst_acq_configure_search_raw(burst_acq *b, uint64_t doppler_bins, uint64_t n_noncoh)
{
    return acq_configure_search_raw(b->engine, doppler_bins, n_noncoh);
}

KN_API uint64_t burst_acq_state_bytes(const burst_acq *b) { return acq_state_bytes(b->engine); }
KN_API void burst_acq_get_state(const burst_acq *b, uint8_t *blob) { acq_get_state(b->engine, blob); }
KN_API int burst_acq_set_state(burst_acq *b, const uint8_t *blob) { return acq_set_state(b->engine, blob); }
// The only forwarder declared without KN_API; it passes the blob check straight to acq_blob_fits
// on the engine.
bool burst_acq_blob_fits(const burst_acq *b, const uint8_t *blob, uint64_t len)
{
    return acq_blob_fits(b->engine, blob, len);
}
