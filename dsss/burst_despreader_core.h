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

// A despreader for BPSK spread by code (the first sf chips of code_len, low bit of each byte, 1
// meaning -1; 1 <= sf <= code_len), sps >= 2 samples per chip, starting at init_norm_freq
// (cycles per sample) and init_chip_phase (chips); bn_carrier and bn_code: carrier and code
// loop bandwidths normalised to the code-period rate (damping 1/sqrt 2). Null for a null code,
// another sf or sps, or exhausted memory.
KN_API burst_despreader *burst_despreader_create(const uint8_t *code, uint64_t code_len, uint64_t sf, uint64_t sps,
                                                 double init_norm_freq, double init_chip_phase, double bn_carrier,
                                                 double bn_code);
// Frees the code copies and the despreader; null is accepted.
KN_API void burst_despreader_destroy(burst_despreader *d);
// Arms a preamble of acq_reps periods of acq_code (len chips, copied), tracked with a full +-pi
// phase discriminator before the data code; a null code, len 0 or acq_reps 0 turns the preamble
// off. Any previous preamble is discarded.
KN_API void burst_despreader_set_acq(burst_despreader *d, const uint8_t *acq_code, uint64_t len, uint64_t acq_reps);
// Start state: loops reset at the initial frequency and chip phase, carrier phase 0, code rate
// 1, the preamble re-armed, accumulators and statistics zeroed; codes and bandwidths stay.
KN_API void burst_despreader_reset(burst_despreader *d);
// Despreads n samples of x, writing at most cap prompt symbols (cf32), or hard bits (one byte
// each, 0 or 1) for the bits form, into out (non-null); returns the number written, 0 for a
// null despreader.
KN_API uint64_t burst_despreader_steps(burst_despreader *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
KN_API uint64_t burst_despreader_bits(burst_despreader *d, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap);
// 0 for both forms: size out by the input length.
KN_API uint64_t burst_despreader_steps_max_out(const burst_despreader *d);
KN_API uint64_t burst_despreader_bits_max_out(const burst_despreader *d);
// Read-backs: the loop bandwidths; the carrier frequency (cycles per sample); the code phase
// (chips within the period); the mean |Re P| / |P| of the payload prompts; the SNR estimate
// (Re^2 - Im^2) / Im^2 (linear, 0 when not positive); the lock statistic sqrt(n sum Re^2 / sum
// Im^2) (0 before any payload period); the payload periods counted.
KN_API double burst_despreader_get_bn_carrier(const burst_despreader *d);
KN_API double burst_despreader_get_bn_code(const burst_despreader *d);
KN_API double burst_despreader_get_norm_freq(const burst_despreader *d);
KN_API double burst_despreader_get_code_phase(const burst_despreader *d);
KN_API double burst_despreader_get_lock_metric(const burst_despreader *d);
KN_API double burst_despreader_get_snr_est(const burst_despreader *d);
KN_API double burst_despreader_get_lock_stat(const burst_despreader *d);
KN_API uint64_t burst_despreader_get_stat_n(const burst_despreader *d);
// Re-design the carrier or code loop filter for bandwidth bn, keeping damping, scale and
// integrator. set_norm_freq sets the carrier frequency to f (cycles per sample) and the
// integrator to the matching advance per active code period; the carrier phase and everything
// else are kept.
// A value that is not finite is ignored (no loop can run on it).
KN_API void burst_despreader_set_bn_carrier(burst_despreader *d, double bn);
KN_API void burst_despreader_set_bn_code(burst_despreader *d, double bn);
KN_API void burst_despreader_set_norm_freq(burst_despreader *d, double f);
// "BDSP" state blob (296 bytes, version 2): the despreader's record with the code references
// zeroed; a restore keeps the object's own codes. set_state returns 0, or -4 (KN_EREJECT) for a
// null despreader, a wrong header, other lengths (sf, sps, La) or preamble counters that do not
// fit its acquisition code, with nothing changed.
KN_API uint64_t burst_despreader_state_bytes(const burst_despreader *d);
KN_API void burst_despreader_get_state(const burst_despreader *d, uint8_t *blob);
KN_API int burst_despreader_set_state(burst_despreader *d, const uint8_t *blob);
