// Cascaded rate converter: up to three stages planned from the rate (halfband
// decimators, a CIC decimator, a polyphase resampler), in plain form or ending in a
// resampler whose bank is a pulse-shaped matched filter, optionally preceded by an AGC.
// The rate synchroniser reads the stage count, kinds, pointers, pulse, span and beta
// directly: the record layout below is part of the interface.
#pragma once

#include <complex>
#include "common/clib_common.h"
#include "kn_tlm/kn_tlm_core.h"
#include "resample/agc.h"

typedef std::complex<float> kn_cf32;

struct cic;
struct fir;
struct hbdecim;
struct resamp;

enum : int32_t { RC_STAGE_HB = 0, RC_STAGE_CIC = 1, RC_STAGE_RESAMP = 2 };
enum : int32_t { RC_PULSE_IANDD = 0, RC_PULSE_RRC = 1, RC_PULSE_NONE = 2 };
constexpr int32_t RC_MAX_STAGES = 3;

// A CIC stage: the decimator and, when the droop is corrected, a 7-tap real compensator.
struct rc_cic_stage {
    cic *c;
    fir *comp;  // null without compensation
    uint32_t R;
    uint32_t compensate;
};

struct RateConverter {
    double rate;                      // overall output-to-input ratio
    int32_t compensate;               // non-zero: correct CIC droop
    int32_t num_stages;               // 1 to 3; 0 after a failed rebuild
    int32_t kinds[RC_MAX_STAGES];     // RC_STAGE_*
    void *stages[RC_MAX_STAGES];      // hbdecim*, rc_cic_stage* or resamp*, owned
    kn_cf32 *work_a;                  // work buffers between stages, owned
    kn_cf32 *work_b;
    uint64_t work_cap;                // samples each work buffer holds
    int32_t pulse;                    // RC_PULSE_*
    double beta;                      // RRC roll-off
    uint64_t span;                    // one-sided RRC span in symbols
    double pulse_sps;                 // pulse period in output samples
    uint64_t num_phases;              // arms of the matched bank
    uint8_t narrow_pulse;             // rectangle with pulse_sps < 4
    agc *agc_obj;                     // AGC before the terminal stage, owned, or null
    double bank_sps;                  // input samples per symbol at the terminal stage
    double pulse_energy;
    double agc_ref_db;
    double agc_bw;                    // as last given to RateConverter_enable_agc
    double agc_alpha;
    kn_tlm *tlm;                      // borrowed
    char prefix[32];
    uint32_t decim;
};
static_assert(offsetof(RateConverter, rate) == 0 && offsetof(RateConverter, compensate) == 8 &&
              offsetof(RateConverter, num_stages) == 12 && offsetof(RateConverter, kinds) == 16 &&
              offsetof(RateConverter, stages) == 32 && offsetof(RateConverter, work_a) == 56 &&
              offsetof(RateConverter, work_b) == 64 && offsetof(RateConverter, work_cap) == 72 &&
              offsetof(RateConverter, pulse) == 80 && offsetof(RateConverter, beta) == 88 &&
              offsetof(RateConverter, span) == 96 && offsetof(RateConverter, pulse_sps) == 104 &&
              offsetof(RateConverter, num_phases) == 112 && offsetof(RateConverter, narrow_pulse) == 120 &&
              offsetof(RateConverter, agc_obj) == 128 && offsetof(RateConverter, bank_sps) == 136 &&
              offsetof(RateConverter, pulse_energy) == 144 && offsetof(RateConverter, agc_ref_db) == 152 &&
              offsetof(RateConverter, agc_bw) == 160 && offsetof(RateConverter, agc_alpha) == 168 &&
              offsetof(RateConverter, tlm) == 176 && offsetof(RateConverter, prefix) == 184 &&
              offsetof(RateConverter, decim) == 216 && sizeof(RateConverter) == 224,
              "rate converter record layout");
static_assert(offsetof(rc_cic_stage, comp) == 8 && offsetof(rc_cic_stage, R) == 16 &&
              offsetof(rc_cic_stage, compensate) == 20 && sizeof(rc_cic_stage) == 24, "CIC stage holder");

// A plain converter of rate outputs per input (> 0, finite), planned as up to three stages:
// halfband decimators, a CIC decimator (droop corrected by a 7-tap compensator when compensate
// is non-zero) and a polyphase resampler. Null for another rate or a stage that cannot be
// built.
KN_API RateConverter *RateConverter_create(int32_t compensate, double rate);
// A converter whose terminal resampler's bank is the pulse's matched filter, scaled so that a
// symbol of that pulse peaks at unit amplitude: pulse RC_PULSE_IANDD (rectangle) or
// RC_PULSE_RRC (root raised cosine of roll-off beta, 0 <= beta <= 1, span >= 1 symbols each
// side), num_phases arms (a power of two >= 2), pulse_sps output samples per symbol (> 0), rate
// > 0 finite; a preceding CIC's droop is folded into the bank when compensate is non-zero. Null
// for any other value or a failed build.
KN_API RateConverter *RateConverter_create_matched(int32_t compensate, uint32_t pulse, uint64_t span,
                                                   uint64_t num_phases, double rate, double beta, double pulse_sps);
// Frees stages, work buffers, AGC and converter; null is accepted. RateConverter_reset resets
// every stage and the AGC, keeping plan, rate and parameters.
KN_API void RateConverter_destroy(RateConverter *rc);
KN_API void RateConverter_reset(RateConverter *rc);
// Converts n samples of x, writing at most capacity outputs into y (further outputs are
// dropped; a null y holds none); returns the number written. 0 without stages, for a null x
// with n > 0, or when the work buffers cannot grow (nothing changed then).
// RateConverter_execute_ctrl steers the resampler stage by deviation (relative rate deviation,
// applied with every input); a matched converter's execute is execute_ctrl with deviation 0.
KN_API uint64_t RateConverter_execute(RateConverter *rc, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity);
KN_API uint64_t RateConverter_execute_ctrl(RateConverter *rc, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                                           uint64_t capacity, double deviation);
// Push forms for one sample x, allocating nothing: the earlier stages run on x and, when it
// reaches the terminal stage (after the AGC, when there is one), tap and tap_valid (each may be
// null) receive it and 1, else 0; the terminal stage runs with deviation. Returns the outputs
// written into y, at most capacity (execute_ctrl_push_max_out). With capacity 0 or a null y the
// sample is not taken and 0 is returned.
KN_API uint64_t RateConverter_execute_ctrl_push_tap(RateConverter *rc, kn_cf32 *y, uint64_t capacity, kn_cf32 *tap,
                                                    int32_t *tap_valid, kn_cf32 x, double deviation);
KN_API uint64_t RateConverter_execute_ctrl_push(RateConverter *rc, kn_cf32 *y, uint64_t capacity, kn_cf32 x,
                                                double deviation);
// One-shot plain conversion of n samples at rate into at most capacity outputs; the number
// written, 0 when the converter cannot be built.
KN_API uint64_t RateConverter_convert(int32_t compensate, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                                      uint64_t capacity, double rate);
// Output bounds: execute, for a block of 65536 inputs, 65538 for rate <= 1, else trunc(65536
// rate) + 2; execute_ctrl 0 (the caller sizes y); the push forms 3 for rate <= 1, else
// trunc(rate) + 2 (saturating).
KN_API uint64_t RateConverter_execute_max_out(const RateConverter *rc);
KN_API uint64_t RateConverter_execute_ctrl_max_out(const RateConverter *rc);
KN_API uint64_t RateConverter_execute_ctrl_push_max_out(const RateConverter *rc);
// Re-plans and rebuilds the stages for a new rate (> 0, finite; anything else is ignored),
// rebuilding the AGC at the new terminal rate (its gain starts again from 0 dB). A failed
// rebuild leaves a converter without stages that outputs nothing until a later successful
// set_rate.
KN_API void RateConverter_set_rate(RateConverter *rc, double rate);
// Read-backs: the rate; the stage count (0 after a failed rebuild); the narrow-pulse flag (1
// for a rectangle of pulse_sps < 4); the clipped flag, 1 when any CIC stage has clipped, else
// 0; the product of the stages' DC gains (1 without stages).
KN_API double RateConverter_get_rate(const RateConverter *rc);
KN_API int32_t RateConverter_num_stages(const RateConverter *rc);
KN_API int32_t RateConverter_get_narrow_pulse(const RateConverter *rc);
KN_API int32_t RateConverter_get_clipped(const RateConverter *rc);
KN_API double RateConverter_gain(const RateConverter *rc);
// 2 when the last stage is a resampler, else 0; bank_shape_value gives that stage's taps per
// arm when which is non-zero, else its arms.
KN_API uint64_t RateConverter_num_bank_shape(const RateConverter *rc);
KN_API uint64_t RateConverter_bank_shape_value(const RateConverter *rc, uint64_t which);
// Writes the label of stage index ("HalfbandDecimator", "CIC(R)", "CIC(R)+FIR",
// "Resampler(rate)", "Resampler(rate,rrc)" or "Resampler(rate,iandd)" for a matched terminal
// stage) into buf of size bytes (cut to fit; null writes nothing) and returns 1, or 0 for an
// index outside the stages. RateConverter_stages_value returns the label in a 64-byte buffer
// private to the calling thread, valid until its next call, or null for an index outside the
// stages.
KN_API int32_t RateConverter_stage_label(const RateConverter *rc, int32_t index, char *buf, uint64_t size);
KN_API const char *RateConverter_stages_value(const RateConverter *rc, uint64_t index);
// "RCVT" state blob (version 2): the header, every stage's own blob in stage order (a CIC's
// compensator after it), then the AGC's. set_state returns 0, or -4 (KN_EREJECT) for a wrong
// header or length with nothing changed, or for a refused stage blob, the parts before it
// keeping their restored state.
KN_API uint64_t RateConverter_state_bytes(const RateConverter *rc);
KN_API void RateConverter_get_state(const RateConverter *rc, uint8_t *out);
KN_API int32_t RateConverter_set_state(RateConverter *rc, const uint8_t *blob);
// Puts an AGC before the terminal stage of a matched converter, replacing any earlier one:
// bandwidth (> 0, finite) normalised to the symbol rate, alpha the level-smoothing factor in
// (0, 1]; it attaches itself to the converter's telemetry. 0, or -4 (KN_EREJECT) for a plain
// converter or another value with nothing changed, or when the AGC cannot be made, the
// converter then left without one.
KN_API int32_t RateConverter_enable_agc(RateConverter *rc, double bandwidth, double alpha);
// The AGC reference level, 10 log10(pulse energy / bank_sps) dB (0 for a plain converter);
// agc_gain_db: the AGC's applied gain in dB, 0 without an AGC.
KN_API double RateConverter_agc_ref_db(const RateConverter *rc);
KN_API double RateConverter_agc_gain_db(const RateConverter *rc);
// Stores tlm, the prefix (null: "agc", cut to 31 characters) and decim for the AGC, attaching
// it now when there is one (probes "<prefix>.gain_db" and ".level_db") or later when enabled; a
// null tlm detaches. 0, or the AGC's registration result (-4, KN_EREJECT).
KN_API int32_t RateConverter_set_telemetry(RateConverter *rc, kn_tlm *tlm, const char *prefix, int32_t decim);
// Input samples per symbol at the terminal stage (0 for a plain converter).
KN_API double RateConverter_get_bank_sps(const RateConverter *rc);
