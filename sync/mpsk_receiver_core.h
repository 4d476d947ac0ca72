// M-PSK receiver (M = 2, 4, 8): a down-converter mixes the input with its oscillator plus
// a carrier command, matched-filters it and converts it to m_out samples per symbol; the
// timing loop steers the converter's last stage so that every m_out-th output is a
// symbol strobe, and at each strobe an M-th-power discriminator drives the carrier loop
// whose output is fed back as the carrier command. A real-input form runs the same loops
// behind the real-input down-converter. The DSSS receivers embed it in their chains.
#pragma once

#include "sync/ddc.h"
#include "sync/ratesync_core.h"

// The loop set: timing loop, carrier loop and lock detector, hard decisions.
struct mpsk_rx {
    ratesync_loop sync;    // timing loop, Gardner detector
    loop_filter car_lf;    // carrier loop, scale 1; integ is the frequency in radians per symbol
    double nco_cmd;        // carrier command to the mixer, cycles per sample (negated loop output)
    double car_scale;      // 1 / (2 pi sps_car): radians per symbol to cycles per sample
    double car_error;      // last discriminator output
    double lock_ema;       // average of the M-th-power lock value
    lockdet car_lock;
    uint32_t m;
    double sps;            // input samples per symbol of the timing loop
    double sps_car;        // input samples per symbol seen by the carrier loop
    uint64_t m_out;
    double bn_car;
    double bn_agc_ratio;   // AGC bandwidth as a fraction of the smaller loop bandwidth
    double zeta;
    uint64_t sym_count;    // carrier updates since reset
    int64_t lock_time;     // sym_count at the first carrier lock since reset, -1 before
    uint32_t differential;
    uint32_t mem_valid;    // a previous phase index exists
    uint32_t prev_index;
    kn_cf32 rotation;      // applied to every output symbol
    kn_tlm *tlm;           // borrowed; null when detached
    int32_t tlm_ids[7];    // lock, car.e, car.freq, car.nco, car.locked, sym.i, sym.q
};
static_assert(offsetof(mpsk_rx, car_lf) == 320 && offsetof(mpsk_rx, car_lock) == 400 &&
              offsetof(mpsk_rx, m) == 432 && offsetof(mpsk_rx, sym_count) == 488 &&
              offsetof(mpsk_rx, differential) == 504 && offsetof(mpsk_rx, rotation) == 516 &&
              offsetof(mpsk_rx, tlm) == 528 && sizeof(mpsk_rx) == 568, "loop set record is embedded");

struct mpsk_receiver {
    union {
        ddc *dc;           // complex input
        ddcr *dcr;         // real input
    };
    mpsk_rx loops;
    uint32_t real_input;
    double norm_freq;      // carrier frequency, cycles per input sample
};

constexpr uint64_t MRXL_BLOB = 360;

KN_API void mpsk_rx_loops_init(mpsk_rx *l, uint32_t m, uint64_t m_out, int32_t ted, uint32_t differential,
                               double sps, double sps_car, double bn_car, double zeta, double bn_timing,
                               double bn_agc_ratio, double lock_thresh);
KN_API void mpsk_rx_config_carrier(mpsk_rx *l);
KN_API void mpsk_rx_loops_reset(mpsk_rx *l);
KN_API double mpsk_rx_freq_est(const mpsk_rx *l);
KN_API void mpsk_rx_set_freq_est(mpsk_rx *l, double f);
KN_API uint32_t mpsk_rx_symbol_to_bits(mpsk_rx *l, uint8_t *bits, kn_cf32 y);
KN_API int32_t mpsk_rx_set_telemetry(mpsk_rx *l, kn_tlm *tlm, const char *prefix, int32_t decim);
KN_API void mpsk_rx_tlm_flush(mpsk_rx *l, kn_cf32 y);
KN_API uint64_t mpsk_rx_loops_state_bytes(const mpsk_rx *l);
KN_API void mpsk_rx_loops_get_state(const mpsk_rx *l, uint8_t *out);
KN_API int32_t mpsk_rx_loops_set_state(mpsk_rx *l, const uint8_t *blob);

KN_API mpsk_receiver *mpsk_receiver_create(uint32_t m, uint64_t m_out, int32_t pulse, uint64_t span,
                                           uint32_t differential, uint64_t num_phases, double sps, double beta,
                                           double bn_car, double zeta, double bn_timing, double lock_thresh,
                                           double norm_freq, double bn_agc_ratio, int32_t agc);
KN_API mpsk_receiver *mpsk_receiver_create_real(uint32_t m, uint64_t m_out, int32_t pulse, uint64_t span,
                                                uint32_t differential, uint64_t num_phases, double sps,
                                                double beta, double bn_car, double zeta, double bn_timing,
                                                double lock_thresh, double norm_freq, double bn_agc_ratio,
                                                int32_t agc);
KN_API mpsk_receiver *mpsk_receiver_create_bpsk(int32_t pulse, uint64_t span, uint32_t differential, int32_t agc,
                                                double fs, double symbol_rate, double carrier_hz, double beta,
                                                double bn_car, double bn_timing);
KN_API void mpsk_receiver_destroy(mpsk_receiver *rx);
KN_API void mpsk_receiver_reset(mpsk_receiver *rx);
KN_API uint64_t mpsk_receiver_steps(mpsk_receiver *rx, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
KN_API uint64_t mpsk_receiver_steps_real(mpsk_receiver *rx, const float *x, uint64_t n, kn_cf32 *out,
                                         uint64_t cap);
KN_API uint64_t mpsk_receiver_bits(mpsk_receiver *rx, const kn_cf32 *x, uint64_t n, uint8_t *bits, uint64_t cap);
KN_API uint64_t mpsk_receiver_bits_real(mpsk_receiver *rx, const float *x, uint64_t n, uint8_t *bits,
                                        uint64_t cap);
KN_API uint64_t mpsk_receiver_steps_max_out(void);
KN_API uint64_t mpsk_receiver_steps_real_max_out(void);
KN_API uint64_t mpsk_receiver_bits_max_out(void);
KN_API uint64_t mpsk_receiver_bits_real_max_out(void);
KN_API void mpsk_receiver_set_norm_freq(mpsk_receiver *rx, double f);
KN_API double mpsk_receiver_get_norm_freq(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_nco_freq(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_lock(const mpsk_receiver *rx);
KN_API int32_t mpsk_receiver_get_locked(const mpsk_receiver *rx);
KN_API int64_t mpsk_receiver_get_lock_time(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_last_error(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_timing_rate(const mpsk_receiver *rx);
KN_API uint32_t mpsk_receiver_get_m(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_sps(const mpsk_receiver *rx);
KN_API uint64_t mpsk_receiver_get_m_out(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_zeta(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_bn_agc_ratio(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_lock_thresh(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_lock_drop_thresh(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_sync_lock_thresh(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_sync_lock_drop_thresh(const mpsk_receiver *rx);
KN_API uint64_t mpsk_receiver_get_num_phases(const mpsk_receiver *rx);
KN_API int32_t mpsk_receiver_get_clipped(const mpsk_receiver *rx);
KN_API double mpsk_receiver_get_agc_gain_db(const mpsk_receiver *rx);
KN_API int32_t mpsk_receiver_set_telemetry(mpsk_receiver *rx, kn_tlm *tlm, const char *prefix, int32_t decim);
KN_API uint64_t mpsk_receiver_state_bytes(const mpsk_receiver *rx);
KN_API void mpsk_receiver_get_state(const mpsk_receiver *rx, uint8_t *out);
KN_API int32_t mpsk_receiver_set_state(mpsk_receiver *rx, const uint8_t *blob);
