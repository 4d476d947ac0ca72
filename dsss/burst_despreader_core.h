// Burst despreader: per-sample despreading of one BPSK DSSS burst with its own carrier
// phase-locked loop and early-late code loop, both updated once per code period. An
// optional unmodulated preamble (a distinct acquisition code repeated acq_reps times) pulls
// the loops in with a full +-pi phase discriminator before the data code takes over. A
// period holding a non-finite sample (or one whose sums overflow) is output as it is but
// leaves the loops and the statistics unchanged, so tracking goes on with the next period.
#pragma once

#include "spectral/fft_core.h"
#include "sync/loop_filter.h"

// The first 280 bytes are the saved state image, field by field (code references as zero).
struct burst_despreader {
    uint8_t *code;          // data code copy, sf chips
    uint64_t sf;            // chips per data symbol
    uint64_t sps;           // samples per chip
    uint64_t N;             // samples per data symbol
    double w0;              // initial frequency, radians/sample
    double init_chip_phase; // chips
    uint8_t *acq_code;      // preamble code copy (null when off)
    uint64_t La;
    uint64_t acq_reps;
    uint64_t pre_left;      // preamble periods still to track
    loop_filter car;        // integrator: phase advance per code period
    loop_filter cod;        // integrator: code-rate offset
    double theta;           // carrier phase, radians (not wrapped)
    double omega;           // carrier frequency, radians/sample
    double code_phase;      // chips within the current period
    double code_rate;       // chips per nominal chip
    kn_cf32 early, prompt, late;
    double lock_metric;
    double snr_est;
    double sum_abs;         // sum of |Re P| / |P|
    double sum_re2;         // sum of (Re P)^2
    double sum_im2;         // sum of (Im P)^2
    uint64_t stat_n;
};
static_assert(offsetof(burst_despreader, stat_n) == 272 && sizeof(burst_despreader) == 280,
              "the state image is the record's first 280 bytes");

KN_API burst_despreader *burst_despreader_create(const uint8_t *code, uint64_t code_len, uint64_t sf, uint64_t sps,
                                                 double init_norm_freq, double init_chip_phase, double bn_carrier,
                                                 double bn_code);
KN_API void burst_despreader_destroy(burst_despreader *d);
KN_API void burst_despreader_set_acq(burst_despreader *d, const uint8_t *acq_code, uint64_t len, uint64_t acq_reps);
KN_API void burst_despreader_reset(burst_despreader *d);
KN_API uint64_t burst_despreader_steps(burst_despreader *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
KN_API uint64_t burst_despreader_bits(burst_despreader *d, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap);
KN_API uint64_t burst_despreader_steps_max_out(const burst_despreader *d);
KN_API uint64_t burst_despreader_bits_max_out(const burst_despreader *d);
KN_API double burst_despreader_get_bn_carrier(const burst_despreader *d);
KN_API double burst_despreader_get_bn_code(const burst_despreader *d);
KN_API double burst_despreader_get_norm_freq(const burst_despreader *d);
KN_API double burst_despreader_get_code_phase(const burst_despreader *d);
KN_API double burst_despreader_get_lock_metric(const burst_despreader *d);
KN_API double burst_despreader_get_snr_est(const burst_despreader *d);
KN_API double burst_despreader_get_lock_stat(const burst_despreader *d);
KN_API uint64_t burst_despreader_get_stat_n(const burst_despreader *d);
// The three setters ignore a value that is not finite (no loop can run on it).
KN_API void burst_despreader_set_bn_carrier(burst_despreader *d, double bn);
KN_API void burst_despreader_set_bn_code(burst_despreader *d, double bn);
KN_API void burst_despreader_set_norm_freq(burst_despreader *d, double f);
KN_API uint64_t burst_despreader_state_bytes(const burst_despreader *d);
KN_API void burst_despreader_get_state(const burst_despreader *d, uint8_t *blob);
KN_API int burst_despreader_set_state(burst_despreader *d, const uint8_t *blob);
