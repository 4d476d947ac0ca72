// Asynchronous DSSS receiver: a continuous spread M-PSK receiver for a fast-moving
// carrier. After the search finds the signal, a refine stage (carrier oscillator frozen at
// the coarse Doppler, code loop, rate converter, carrier acquisition) measures the
// residual carrier; the live chain (code loop, squaring carrier loop, rate converter,
// M-PSK receiver) then starts a whole number of code periods after the hand-off with the
// hand-off chip phase and the refined Doppler, and a symbol-lock decision of its own
// follows the emitted symbols.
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
    // Per-call scratch of the tracking path, grown on demand.
    kn_cf32 *track_part;
    uint64_t track_part_cap;
    kn_cf32 *track_conv;
    uint64_t track_conv_cap;
};

KN_API async_dsss_receiver *async_dsss_receiver_create(
    const uint8_t *code, uint64_t sf, uint64_t spc, uint64_t m, uint64_t segments, uint64_t sps, double chip_rate,
    double symbol_rate, double cn0_dbhz, double pfa, double pd, double doppler_uncertainty,
    double refine_max_error_db, double refine_design_margin_db, int32_t differential,
    uint64_t refine_samples_per_symbol, uint64_t refine_n_fft, uint64_t refine_zero_pad, int32_t refine_sequential,
    uint64_t refine_max_n_blocks, double carrier_freq_hz);
KN_API void async_dsss_receiver_destroy(async_dsss_receiver *r);
KN_API void async_dsss_receiver_reset(async_dsss_receiver *r);
KN_API uint64_t async_dsss_receiver_steps(async_dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out,
                                          uint64_t cap);
KN_API uint64_t async_dsss_receiver_steps_max_out(const async_dsss_receiver *r);
KN_API int32_t async_dsss_receiver_configure_search_raw(async_dsss_receiver *r, uint64_t doppler_bins,
                                                        uint64_t n_noncoh);
KN_API void async_dsss_receiver_configure_lock_raw(async_dsss_receiver *r, double up_thresh, double down_thresh,
                                                   uint64_t n_looks, double alpha, uint32_t n_up, uint32_t n_down);
KN_API int32_t async_dsss_receiver_configure_chain_raw(async_dsss_receiver *r, uint64_t segments, uint64_t sps,
                                                       int32_t n);
KN_API uint64_t async_dsss_receiver_state_bytes(const async_dsss_receiver *r);
KN_API void async_dsss_receiver_get_state(const async_dsss_receiver *r, uint8_t *out);
KN_API int32_t async_dsss_receiver_set_state(async_dsss_receiver *r, const uint8_t *blob);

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
