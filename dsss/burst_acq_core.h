// Burst acquisition: a holder of one burst-form acquisition engine whose operations
// forward to the engine's.
#pragma once

#include "dsss/acq_core.h"

struct burst_acq {
    acq *engine;
};

// A holder of one acq_create_burst engine made with the same arguments; null when the engine
// cannot be built. burst_acq_destroy frees both (null accepted); the other operations forward
// to the engine's acq_ namesakes (reset, push, configure_search_raw 0 or -1 (KN_ERANGE), the
// "ACQR" blob with set_state 0 or -4 (KN_EREJECT)).
KN_API burst_acq *burst_acq_create(const uint8_t *code, uint64_t sf, uint64_t reps, uint64_t spc, int32_t noise_mode,
                                   double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                                   double pd);
KN_API void burst_acq_destroy(burst_acq *b);
KN_API void burst_acq_reset(burst_acq *b);
KN_API uint64_t burst_acq_push(burst_acq *b, const kn_cf32 *x, uint64_t n, acq_result_t *results,
                               uint64_t max_results);
KN_API int burst_acq_configure_search_raw(burst_acq *b, uint64_t doppler_bins, uint64_t n_noncoh);
KN_API uint64_t burst_acq_state_bytes(const burst_acq *b);
KN_API void burst_acq_get_state(const burst_acq *b, uint8_t *blob);
KN_API int burst_acq_set_state(burst_acq *b, const uint8_t *blob);
bool burst_acq_blob_fits(const burst_acq *b, const uint8_t *blob, uint64_t len);
