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

// Initialises a loop set on memory the caller owns: m the order (2, 4 or 8; QPSK outputs are
// rotated by pi/4), m_out converter outputs per symbol, ted the timing detector, differential 0
// or 1 (differential decoding of the decisions), sps the timing loop's input samples per symbol
// and sps_car those the carrier loop sees, bn_car and bn_timing the loops' noise bandwidths
// (normalised to the symbol rate), zeta their damping, bn_agc_ratio the AGC bandwidth as a
// fraction of the smaller one, lock_thresh the carrier lock threshold (unlock at 0.8 of it,
// runs 8 up and 32 down). Telemetry is detached and the set reset. Nothing is validated.
KN_API void mpsk_rx_loops_init(mpsk_rx *l, uint32_t m, uint64_t m_out, int32_t ted, uint32_t differential,
                               double sps, double sps_car, double bn_car, double zeta, double bn_timing,
                               double bn_agc_ratio, double lock_thresh);
// Redesigns the carrier loop filter from bn_car and zeta (integrator kept) and sets the
// radians-per-symbol to cycles-per-sample factor 1 / (2 pi sps_car).
KN_API void mpsk_rx_config_carrier(mpsk_rx *l);
// Start state: timing loop reset, carrier integrator, command, error and lock average zeroed,
// differential memory cleared, symbol count 0, lock_time -1, carrier detector unlocked.
KN_API void mpsk_rx_loops_reset(mpsk_rx *l);
// Carrier loop's frequency estimate in cycles per sample (at sps_car). mpsk_rx_set_freq_est
// sets it to f and the mixer command to -f (the integrator 0 when the factor is not positive).
KN_API double mpsk_rx_freq_est(const mpsk_rx *l);
KN_API void mpsk_rx_set_freq_est(mpsk_rx *l, double f);
// Hard decision of y: position k, Gray label k ^ (k >> 1), differentially decoded against the
// previous position when differential is set (the memory advances). Writes the label's bits,
// least significant first, one byte each, into bits (room for 3) and returns their number (1, 2
// or 3); 0 for an order other than 2, 4, 8.
KN_API uint32_t mpsk_rx_symbol_to_bits(mpsk_rx *l, uint8_t *bits, kn_cf32 y);
// Attaches the probes "<prefix>.lock", ".car.e", ".car.freq", ".car.nco", ".car.locked",
// ".sym.i" and ".sym.q" (null prefix: "rx"), then the timing loop under "<prefix>.sync", at
// decimation decim; a null tlm detaches. 0, or -4 (KN_EREJECT) when a registration fails or two
// names resolve to one id, the loop set's previous attachment then staying in force.
// mpsk_rx_tlm_flush emits the seven values with the symbol y, then the timing loop's probes.
KN_API int32_t mpsk_rx_set_telemetry(mpsk_rx *l, kn_tlm *tlm, const char *prefix, int32_t decim);
KN_API void mpsk_rx_tlm_flush(mpsk_rx *l, kn_cf32 y);
// "MRXL" state blob (360 bytes, version 7): carrier command, error, lock average, counters,
// differential memory and carrier detector state, then the nested "RSLP" timing-loop and "LPFL"
// carrier-filter blobs; parameters and telemetry are not in it. set_state returns 0, or -4
// (KN_EREJECT) for a wrong header with nothing changed, or the first nested refusal after the
// fields before it were set.
KN_API uint64_t mpsk_rx_loops_state_bytes(const mpsk_rx *l);
KN_API void mpsk_rx_loops_get_state(const mpsk_rx *l, uint8_t *out);
KN_API int32_t mpsk_rx_loops_set_state(mpsk_rx *l, const uint8_t *blob);

// A complex-input receiver. m: 2, 4 or 8. m_out: converter outputs per symbol, even in 2 .. 8,
// 0 selecting 2 floor(sps / 2) capped at 8. pulse: RC_PULSE_IANDD (rectangle) or RC_PULSE_RRC
// (root raised cosine of roll-off beta in [0, 1]) over span > 0 symbols. differential: 0 or 1.
// num_phases: a power of two >= 2 (0: 64). sps: input samples per symbol, >= m_out. bn_car,
// bn_timing: finite loop bandwidths >= 0 (normalised to the symbol rate). zeta: damping > 0 and
// finite (0: 0.7071). lock_thresh: carrier lock threshold (0: 0.4999). norm_freq: carrier
// frequency, cycles per input sample. bn_agc_ratio: in (0, 1) (0: 0.05). agc: non-zero enables
// the AGC at min(bn_car, bn_timing) bn_agc_ratio. Null for any other value, exhausted memory or
// a down-converter that cannot be built.
KN_API mpsk_receiver *mpsk_receiver_create(uint32_t m, uint64_t m_out, int32_t pulse, uint64_t span,
                                           uint32_t differential, uint64_t num_phases, double sps, double beta,
                                           double bn_car, double zeta, double bn_timing, double lock_thresh,
                                           double norm_freq, double bn_agc_ratio, int32_t agc);
// As mpsk_receiver_create for real binary32 input, through the real-input down-converter (the
// carrier at norm_freq cycles per real input sample): sps must exceed 2 m_out, and the default
// m_out is 2 floor(sps / 4) capped at 8.
KN_API mpsk_receiver *mpsk_receiver_create_real(uint32_t m, uint64_t m_out, int32_t pulse, uint64_t span,
                                                uint32_t differential, uint64_t num_phases, double sps,
                                                double beta, double bn_car, double zeta, double bn_timing,
                                                double lock_thresh, double norm_freq, double bn_agc_ratio,
                                                int32_t agc);
// A BPSK receiver with all defaults (m_out, num_phases, zeta, lock_thresh, bn_agc_ratio): fs
// the sample rate (Hz, > 0), symbol_rate (Hz, > 0), carrier_hz the carrier (Hz, |carrier_hz| <
// fs / 2); pulse, span, differential, agc, beta, bn_car and bn_timing as mpsk_receiver_create.
// Null for any other value or when that create fails.
KN_API mpsk_receiver *mpsk_receiver_create_bpsk(int32_t pulse, uint64_t span, uint32_t differential, int32_t agc,
                                                double fs, double symbol_rate, double carrier_hz, double beta,
                                                double bn_car, double bn_timing);
// Destroys the down-converter and the receiver; null is accepted. mpsk_receiver_reset resets
// the down-converter and the loop set (carrier at rest at norm_freq, both loops unlocked).
KN_API void mpsk_receiver_destroy(mpsk_receiver *rx);
KN_API void mpsk_receiver_reset(mpsk_receiver *rx);
// Demodulates all n samples of x (cf32 for the plain forms, binary32 for _real; a non-finite
// sample is taken as 0) and writes at most cap carrier-corrected symbols into out, or at most
// cap hard bits (one byte each, least significant bit of each label first, the last symbol's
// bits cut at cap) into bits; returns the number written. A form called on a receiver of the
// other input kind writes nothing and returns 0.
KN_API uint64_t mpsk_receiver_steps(mpsk_receiver *rx, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
KN_API uint64_t mpsk_receiver_steps_real(mpsk_receiver *rx, const float *x, uint64_t n, kn_cf32 *out,
                                         uint64_t cap);
KN_API uint64_t mpsk_receiver_bits(mpsk_receiver *rx, const kn_cf32 *x, uint64_t n, uint8_t *bits, uint64_t cap);
KN_API uint64_t mpsk_receiver_bits_real(mpsk_receiver *rx, const float *x, uint64_t n, uint8_t *bits,
                                        uint64_t cap);
// 0 for all four: size the output by the input length (at most one symbol per input sample,
// times the bits per symbol for the bit forms).
KN_API uint64_t mpsk_receiver_steps_max_out(void);
KN_API uint64_t mpsk_receiver_steps_real_max_out(void);
KN_API uint64_t mpsk_receiver_bits_max_out(void);
KN_API uint64_t mpsk_receiver_bits_real_max_out(void);
// Retunes the carrier to f (cycles per input sample) and clears the carrier loop's integrator
// and command; timing is not touched.
KN_API void mpsk_receiver_set_norm_freq(mpsk_receiver *rx, double f);
// Read-backs: the carrier estimate (norm_freq plus the loop's estimate) and the mixer frequency
// (norm_freq plus the command), cycles per input sample; the lock average, the carrier locked
// flag (0 or 1), the carrier update count at the first lock (-1 before), the last carrier
// error, the timing loop's samples per symbol; the settings m, sps, m_out, zeta, bn_agc_ratio,
// the carrier and timing lock and drop thresholds and the converter's polyphase arms; the
// converter's clipped flag (0 or 1) and its AGC gain in dB.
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
// Attaches the loop set (mpsk_rx_set_telemetry), then the down-converter under "<prefix>.agc"
// (null prefix: "rx"); a null tlm detaches both. 0, or -4 (KN_EREJECT) when a registration
// fails (a failure of the down-converter's part detaches the loop set again).
KN_API int32_t mpsk_receiver_set_telemetry(mpsk_receiver *rx, kn_tlm *tlm, const char *prefix, int32_t decim);
// "MPSK" (complex input, version 6) or "MPSR" (real input, version 2) state blob: 16 + the
// down-converter's blob + 360 bytes, the down-converter's blob then the "MRXL" blob. set_state
// returns 0, or -4 (KN_EREJECT) for a wrong header or the other input kind with nothing
// changed, or the first nested refusal (the parts before it already restored).
KN_API uint64_t mpsk_receiver_state_bytes(const mpsk_receiver *rx);
KN_API void mpsk_receiver_get_state(const mpsk_receiver *rx, uint8_t *out);
KN_API int32_t mpsk_receiver_set_state(mpsk_receiver *rx, const uint8_t *blob);
