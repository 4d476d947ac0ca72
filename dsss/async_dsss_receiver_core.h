// Asynchronous DSSS receiver: a continuous spread M-PSK receiver for a fast-moving
// carrier. After the search finds the signal, a refine stage (carrier oscillator frozen at
// the coarse Doppler, code loop, rate converter, carrier acquisition, then a fine stage on
// the modulation's power of the same samples) measures the residual carrier; the live
// chain (code loop, squaring carrier loop, rate converter, M-PSK receiver) then starts a
// whole number of code periods after the hand-off with the hand-off chip phase and the
// refined Doppler, and a symbol-lock decision of its own follows the emitted symbols.
#pragma once

#include "dsss/acq_core.h"
#include "dsss/carrier_acq_core.h"
#include "resample/RateConverter.h"
#include "sync/costas.h"
#include "sync/dll_core.h"
#include "sync/mpsk_receiver_core.h"

struct async_dsss_receiver {
    struct acq *acq;
    costas refine_car_loop;       // only its oscillator is used, frozen at the coarse Doppler
    struct dll *refine_dll;
    RateConverter *refine_rc;
    struct carrier_acq *carrier_acq;
    uint64_t refine_segments;
    // Samples fed to the refine stage since the hit; once tracking, the count from the hit
    // to the live chain's first sample (the chain waits until it is reached).
    uint64_t refine_count;
    kn_cf32 *refine_part;
    uint64_t refine_part_cap;
    kn_cf32 *refine_conv;
    uint64_t refine_conv_cap;
    // The refine stage's latest rate-converted samples (a ring of refine_fine_cap) and the
    // count written since the hit, for the fine frequency stage.
    kn_cf32 *refine_fine;
    uint64_t refine_fine_cap;
    uint64_t refine_fine_count;
    costas car_loop;
    struct dll *dll;
    RateConverter *rc;
    mpsk_receiver *rx;
    uint64_t period;
    kn_cf32 *derot, *pend;
    uint64_t pending;
    uint8_t *code;
    uint64_t sf, spc;
    int32_t m, differential;
    uint64_t segments, sps;
    int32_t n;
    double chip_rate, symbol_rate, cn0_dbhz, pfa, pd;
    double refine_max_error_db;
    uint64_t refine_samples_per_symbol;
    double refine_design_margin_db;
    uint64_t refine_n_fft, refine_zero_pad;
    uint8_t refine_sequential;
    uint64_t refine_max_n_blocks;
    double carrier_freq_hz;
    int32_t state;                // 0 searching, 1 refining, 2 tracking
    double chip_phase;            // hand-off chip phase
    double coarse_doppler_hz;
    double doppler_hz;
    double cn0_dbhz_est;
    uint64_t search_count;
    double sym_a, sym_b;          // averages of I^2 - Q^2 and I^2 + Q^2
    double lock_metric;
    double sym_alpha;
    lockdet sym_lock;
    // Four and eight points: the carrier loop's blocks of `blk` code periods (0 for two
    // points: no blocks). blk > 1 (whole periods per symbol): blocks at each of the blk
    // offsets are kept side by side, five doubles per offset in blk_acc (the block in
    // progress's sum and lag products between consecutive periods, re and im each, and
    // the average |sum|^2 of its completed blocks); the loop updates on the blocks of the
    // offset blk_pick with the most energy. blk_at: periods since the live chain started,
    // modulo blk; blk_n: blocks held (or periods watched) so far for the one retune,
    // their lag sum and M-th powers following the offsets in blk_acc; blk_prev: the last
    // period's sum.
    uint64_t blk, blk_at, blk_pick, blk_n;
    // One period per block: the oscillator's phase and increment at the first watched period.
    uint32_t blk_ph0, blk_inc0;
    double blk_prev[2];
    // One period per symbol, four points: averages of the period sums' |q|^2 and of the
    // real part of |q|^2 e^{j 4 arg q} against the loop (the fourth power's coherent level),
    // which scale the carrier loop's phase error.
    double car_pow, car_coh;
    double *blk_acc;
    // Per-call scratch of the tracking path, grown on demand.
    kn_cf32 *track_part;
    uint64_t track_part_cap;
    kn_cf32 *track_conv;
    uint64_t track_conv_cap;
    kn_cf32 *track_sym;
    uint64_t track_sym_cap;
    // Symbols waiting to go out (a ring of queue_cap from queue_head): the kept stretch
    // demodulated when the refine ends, and whatever did not fit a call's output since.
    kn_cf32 *queue;
    uint64_t queue_cap, queue_head, queued;
    // The signal's amplitude per partial, squared: the average over code periods of the
    // products of adjacent partials (conjugate first), from the refine's first period on,
    // and the periods it has taken (its weight is the larger of 1 / count and a floor).
    double amp_lag[2];
    uint64_t amp_count;
    // The symbol the seam between the kept stretch and the live chain cuts: its sum so far (the
    // stretch's part, then the live partials times seam_gain, both complex), the live partials it
    // still takes, the seam symbols still to build (the next ones wholly live) and the live
    // demodulator's outputs still to drop (those of symbols the seam gives).
    double seam_acc[2], seam_gain[2];
    uint64_t seam_left, seam_syms, seam_drop;
    // The hand-off check's offsets, periods, noise sum and sums (kn_rx_hand_begin's layout).
    double hand[264];
};

// A receiver of a continuous M-PSK stream spread by code (sf chips, the low bit of each byte; 0
// stands for +1), sampled at spc samples per chip at chip_rate (chips/s, > 0). m: 2, 4 or 8;
// differential: non-zero for differential decoding. segments, sps: partial correlations per
// code period and converter samples per symbol of the live chain. symbol_rate (symbols/s, > 0).
// cn0_dbhz (dB-Hz), pfa, pd, doppler_uncertainty (Hz): the search's design, as
// acq_create_continuous. The refine stage: code-loop look-back sized for refine_max_error_db
// (dB), carrier acquisition at refine_samples_per_symbol samples per symbol over
// refine_n_fft-point blocks zero-padded by refine_zero_pad, designed refine_design_margin_db
// below cn0_dbhz, sequential tests when refine_sequential is non-zero, at most
// refine_max_n_blocks blocks. carrier_freq_hz: the carrier (Hz, >= 0; > 0 aids the code loops
// with Doppler / carrier_freq_hz). Null for a null code, a zero count, non-positive rates,
// another m, a negative carrier, a refused search or chain, or exhausted memory.
KN_API async_dsss_receiver *async_dsss_receiver_create(
    const uint8_t *code, uint64_t sf, uint64_t spc, uint64_t m, uint64_t segments, uint64_t sps, double chip_rate,
    double symbol_rate, double cn0_dbhz, double pfa, double pd, double doppler_uncertainty,
    double refine_max_error_db, double refine_design_margin_db, int32_t differential,
    uint64_t refine_samples_per_symbol, uint64_t refine_n_fft, uint64_t refine_zero_pad, int32_t refine_sequential,
    uint64_t refine_max_n_blocks, double carrier_freq_hz);
// Destroys both chains, the carrier acquisition, the search and the buffers; null is accepted.
// async_dsss_receiver_reset returns to searching with both chains rebuilt at chip phase 0 and
// Doppler 0 (segments, sps and n kept).
KN_API void async_dsss_receiver_destroy(async_dsss_receiver *r);
KN_API void async_dsss_receiver_reset(async_dsss_receiver *r);
// Consumes all n samples of x through search, refine and tracking and writes at most cap
// carrier-corrected symbols into out; returns the number written. When the refine ends, the
// symbols of the samples it kept come out first, then the live ones, in stream order;
// symbols beyond cap wait in a bounded queue and go out first in the next calls.
KN_API uint64_t async_dsss_receiver_steps(async_dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out,
                                          uint64_t cap);
// 0: the output bound is not fixed; size out by the symbols the block can hold.
KN_API uint64_t async_dsss_receiver_steps_max_out(const async_dsss_receiver *r);
// Pins the search's Doppler rows and non-coherent looks (acq_configure_search_raw) and restarts
// the search count: 0, or -1 (KN_ERANGE) when the engine refuses, nothing changed.
KN_API int32_t async_dsss_receiver_configure_search_raw(async_dsss_receiver *r, uint64_t doppler_bins,
                                                        uint64_t n_noncoh);
// Sets the live code loop's lock test directly (thresholds, n_looks, smoothing alpha, runs n_up
// and n_down); lost when the live chain is rebuilt.
KN_API void async_dsss_receiver_configure_lock_raw(async_dsss_receiver *r, double up_thresh, double down_thresh,
                                                   uint64_t n_looks, double alpha, uint32_t n_up, uint32_t n_down);
// Re-pins the live chain to segments partials per period, sps converter samples per symbol and
// n samples per symbol at the M-PSK receiver (sps a multiple of n; n even, at most 8 and at
// most sps), continuing past the partial period in progress at the current code phase and
// carrier. 0, or -1 (KN_ERANGE) for a refused or unallocatable chain, the prior chain then kept.
KN_API int32_t async_dsss_receiver_configure_chain_raw(async_dsss_receiver *r, uint64_t segments, uint64_t sps,
                                                       int32_t n);
// "ADRX" state blob (version 6): the state, hand-off values, symbol-lock averages and pending
// samples, then the blobs of the search, both chains and the carrier acquisition, then the
// fine frequency stage's sample count and ring, then the carrier loop's block sums, then
// the symbols waiting to go out (their count and queue_cap slots), the amplitude, then the
// seam symbol's sum, gain and counts, then the hand-off check's sums (version 5, without the
// last two, is still read with them cleared; an older version is refused).
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header, another chain shape (segments,
// sps, n, look-back, block length) or state, too many pending samples, or a refused nested
// blob, the parts before it keeping their restored state.
KN_API uint64_t async_dsss_receiver_state_bytes(const async_dsss_receiver *r);
KN_API void async_dsss_receiver_get_state(const async_dsss_receiver *r, uint8_t *out);
KN_API int32_t async_dsss_receiver_set_state(async_dsss_receiver *r, const uint8_t *blob);
// Whether a blob of len bytes is one set_state reads (this version's size or version 5's).
bool async_dsss_receiver_blob_fits(const async_dsss_receiver *r, const uint8_t *blob, uint64_t len);

// Read-backs: tracking and refining flags (0 or 1); the Doppler (Hz) and C/N0 estimate (dB-Hz)
// of the hand-off; the chain shape (segments, sps, n); the live code loop's phase (chips) and
// rate; the M-PSK receiver's lock average, carrier estimate and mixer frequency (cycles per
// sample); the symbol-lock flag, metric and up threshold; the code loop's lock flag; the
// chip-rate carrier loop's last error and frequency (cycles per sample at chip_rate spc); the
// M-PSK receiver's last carrier error.
KN_API int32_t async_dsss_receiver_get_tracking(const async_dsss_receiver *r);
KN_API int32_t async_dsss_receiver_get_refining(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_doppler_hz(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_cn0_dbhz_est(const async_dsss_receiver *r);
KN_API uint64_t async_dsss_receiver_get_segments(const async_dsss_receiver *r);
KN_API uint64_t async_dsss_receiver_get_sps(const async_dsss_receiver *r);
KN_API int32_t async_dsss_receiver_get_n(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_chip_phase(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_code_rate(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_lock(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_norm_freq(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_nco_freq(const async_dsss_receiver *r);
KN_API int32_t async_dsss_receiver_get_locked(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_lock_metric(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_lock_threshold(const async_dsss_receiver *r);
KN_API int32_t async_dsss_receiver_get_code_locked(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_car_last_error(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_car_nco_freq(const async_dsss_receiver *r);
KN_API double async_dsss_receiver_get_mpsk_last_error(const async_dsss_receiver *r);
