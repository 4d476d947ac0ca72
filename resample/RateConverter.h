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

KN_API RateConverter *RateConverter_create(int32_t compensate, double rate);
KN_API RateConverter *RateConverter_create_matched(int32_t compensate, uint32_t pulse, uint64_t span,
                                                   uint64_t num_phases, double rate, double beta, double pulse_sps);
KN_API void RateConverter_destroy(RateConverter *rc);
KN_API void RateConverter_reset(RateConverter *rc);
KN_API uint64_t RateConverter_execute(RateConverter *rc, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity);
KN_API uint64_t RateConverter_execute_ctrl(RateConverter *rc, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                                           uint64_t capacity, double deviation);
KN_API uint64_t RateConverter_execute_ctrl_push_tap(RateConverter *rc, kn_cf32 *y, uint64_t capacity, kn_cf32 *tap,
                                                    int32_t *tap_valid, kn_cf32 x, double deviation);
KN_API uint64_t RateConverter_execute_ctrl_push(RateConverter *rc, kn_cf32 *y, uint64_t capacity, kn_cf32 x,
                                                double deviation);
KN_API uint64_t RateConverter_convert(int32_t compensate, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                                      uint64_t capacity, double rate);
KN_API uint64_t RateConverter_execute_max_out(const RateConverter *rc);
KN_API uint64_t RateConverter_execute_ctrl_max_out(const RateConverter *rc);
KN_API uint64_t RateConverter_execute_ctrl_push_max_out(const RateConverter *rc);
KN_API void RateConverter_set_rate(RateConverter *rc, double rate);
KN_API double RateConverter_get_rate(const RateConverter *rc);
KN_API int32_t RateConverter_num_stages(const RateConverter *rc);
KN_API int32_t RateConverter_get_narrow_pulse(const RateConverter *rc);
KN_API int32_t RateConverter_get_clipped(const RateConverter *rc);
KN_API double RateConverter_gain(const RateConverter *rc);
KN_API uint64_t RateConverter_num_bank_shape(const RateConverter *rc);
KN_API uint64_t RateConverter_bank_shape_value(const RateConverter *rc, uint64_t which);
KN_API int32_t RateConverter_stage_label(const RateConverter *rc, int32_t index, char *buf, uint64_t size);
KN_API const char *RateConverter_stages_value(const RateConverter *rc, uint64_t index);
KN_API uint64_t RateConverter_state_bytes(const RateConverter *rc);
KN_API void RateConverter_get_state(const RateConverter *rc, uint8_t *out);
KN_API int32_t RateConverter_set_state(RateConverter *rc, const uint8_t *blob);
KN_API int32_t RateConverter_enable_agc(RateConverter *rc, double bandwidth, double alpha);
KN_API double RateConverter_agc_ref_db(const RateConverter *rc);
KN_API double RateConverter_agc_gain_db(const RateConverter *rc);
KN_API int32_t RateConverter_set_telemetry(RateConverter *rc, kn_tlm *tlm, const char *prefix, int32_t decim);
KN_API double RateConverter_get_bank_sps(const RateConverter *rc);
