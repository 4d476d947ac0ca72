// Down-converters: an oscillator mixes the input to zero frequency and a rate converter
// (plain, or matched with the pulse's filter as its terminal stage) resamples it. `ddc`
// takes cf32; `ddcr` takes real binary32 samples, which a real-to-complex halfband first
// shifts down by a quarter of their rate and halves in rate. The push forms, with the
// converter and oscillator deviations per sample, are what the receivers' loops drive;
// they read the converter through the records below.
#pragma once

#include "resample/RateConverter.h"
#include "resample/hbdecim_r2c.h"
#include "sync/lo.h"

struct ddc {
    lo *osc;              // owned; runs at the input rate
    RateConverter *conv;  // owned
    uint32_t narrow;      // matched rectangle with pulse_sps below 4
};
static_assert(offsetof(ddc, osc) == 0 && offsetof(ddc, conv) == 8 && offsetof(ddc, narrow) == 16 &&
              sizeof(ddc) == 24, "down-converter record layout");

struct ddcr {
    hbdecim_r2c *hb;      // owned; 19 taps of KN_HB_FIR
    lo *osc;              // owned; runs at the decimated rate (cycles per decimated sample)
    RateConverter *conv;  // owned; at twice the overall rate
    double rate;          // overall output-to-input ratio
    uint32_t narrow;
};
static_assert(offsetof(ddcr, hb) == 0 && offsetof(ddcr, osc) == 8 && offsetof(ddcr, conv) == 16 &&
              offsetof(ddcr, rate) == 24 && offsetof(ddcr, narrow) == 32 && sizeof(ddcr) == 40,
              "real-input down-converter record layout");

// x times (cos + j sin) of the phase, from the shared sine table, in single precision.
inline kn_cf32 ddc_mix(uint32_t phase, kn_cf32 x)
{
    const float s = lo_sin_of(phase), c = lo_cos_of(phase);
    const float xr = x.real(), xi = x.imag();
    return kn_cf32(xr * c - xi * s, xr * s + xi * c);
}

// Push-form output bound of a converter of this rate.
inline uint64_t ddc_push_bound(double rate) { return rate <= 1.0 ? 3 : (uint64_t)rate + 2; }

// Per-call scratch of n samples; null when the size is out of bounds or memory runs out.
inline kn_cf32 *ddc_scratch(uint64_t n)
{
    uint64_t bytes;
    if (!kn_mul_ok(n, sizeof(kn_cf32), &bytes) || bytes > KN_MAX_BYTES) return nullptr;
    return (kn_cf32 *)std::malloc(bytes ? bytes : 1);
}

// One sample mixed, the phase advanced, then pushed into the converter with its tap.
inline uint64_t ddc_push_mixed(lo *o, RateConverter *conv, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                               int32_t *mixed_valid, kn_cf32 *tap, int32_t *tap_valid, kn_cf32 x, double conv_dev,
                               double osc_dev)
{
    const kn_cf32 m = ddc_mix(o->phase, x);
    o->phase += o->phase_inc + kn_freq_to_inc(osc_dev);
    if (mixed) *mixed = m;
    if (mixed_valid) *mixed_valid = 1;
    return RateConverter_execute_ctrl_push_tap(conv, y, capacity, tap, tap_valid, m, conv_dev);
}

// A complex-input down-converter: an oscillator at norm_freq (cycles per input sample, any
// double; -f shifts a carrier at f to zero) and a plain rate converter of rate outputs per
// input (> 0). Null for rate <= 0 or NaN, a rate the converter refuses, or exhausted memory.
KN_API ddc *ddc_create(double norm_freq, double rate);
// As ddc_create with a matched converter whose terminal stage is the pulse's filter: pulse
// RC_PULSE_IANDD (rectangle, integrate and dump) or RC_PULSE_RRC (root raised cosine of
// roll-off beta), span symbols, num_phases polyphase phases, pulse_sps input samples per
// symbol; compensation on. Null for rate <= 0, pulse RC_PULSE_NONE, any parameter
// RateConverter_create_matched refuses, or exhausted memory.
KN_API ddc *ddc_create_matched(int32_t pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate,
                               double beta, double pulse_sps);
// Destroys the oscillator, the converter and the down-converter; null is accepted. ddc_reset
// resets the oscillator's phase and the converter.
KN_API void ddc_destroy(ddc *d);
KN_API void ddc_reset(ddc *d);
// The oscillator's frequency (cycles per input sample); set_norm_freq retunes it keeping the
// phase.
KN_API double ddc_get_norm_freq(const ddc *d);
KN_API void ddc_set_norm_freq(ddc *d, double norm_freq);
// Read-backs of the converter: its rate, the input samples per symbol at its terminal stage,
// its clipped flag (0 or 1), and the narrow-pulse flag (1 for a rectangle of fewer than 4
// samples per symbol).
KN_API double ddc_get_rate(const ddc *d);
KN_API double ddc_get_bank_sps(const ddc *d);
KN_API int32_t ddc_get_clipped(const ddc *d);
KN_API uint32_t ddc_get_narrow_pulse(const ddc *d);
// RateConverter_set_telemetry of the converter with the same arguments: 0, or -4 (KN_EREJECT)
// with the previous attachment kept.
KN_API int32_t ddc_set_telemetry(ddc *d, kn_tlm *tlm, const char *prefix, int32_t decim);
// Mixes n samples of x (x times exp(j phase), the phase advancing by the increment after each)
// into a scratch buffer allocated for the call and resamples them, writing at most capacity
// outputs into y (further outputs are dropped); returns the number written. 0 for n = 0 or a
// failed allocation, with nothing changed. ddc_execute_ctrl adds osc_dev (cycles per sample,
// one value for the block) to each phase step and passes conv_dev (relative rate deviation) to
// the converter.
KN_API uint64_t ddc_execute(ddc *d, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity);
KN_API uint64_t ddc_execute_ctrl(ddc *d, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity,
                                 double conv_dev, double osc_dev);
// Push forms, allocating nothing: one sample x is mixed at the current phase, the phase
// advances by the increment plus the step of osc_dev, and the mixed sample goes into the
// converter with conv_dev. mixed and mixed_valid (each may be null) receive the mixed sample
// and 1; tap and tap_valid (each may be null) the converter's terminal-stage input and 1, or 0
// when an earlier stage absorbs the sample. Returns the outputs written into y, at most
// capacity (ddc_execute_ctrl_push_max_out).
KN_API uint64_t ddc_execute_ctrl_push_tap2(ddc *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                           int32_t *mixed_valid, kn_cf32 *tap, int32_t *tap_valid, kn_cf32 x,
                                           double conv_dev, double osc_dev);
KN_API uint64_t ddc_execute_ctrl_push_tap(ddc *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                          int32_t *mixed_valid, kn_cf32 x, double conv_dev, double osc_dev);
KN_API uint64_t ddc_execute_ctrl_push(ddc *d, kn_cf32 *y, uint64_t capacity, kn_cf32 x, double conv_dev,
                                      double osc_dev);
// Block-form output bound: n, which holds for rates up to 1 only (a larger rate sized by it
// loses outputs beyond n). ddc_execute_ctrl_push_max_out: the push-form bound, 3 for a rate up
// to 1, else trunc(rate) + 2 (saturating).
KN_API uint64_t ddc_execute_max_out(const ddc *d, uint64_t n);
KN_API uint64_t ddc_execute_ctrl_max_out(const ddc *d, uint64_t n);
KN_API uint64_t ddc_execute_ctrl_push_max_out(const ddc *d);
// "DDC_" state blob: the converter's rate, the oscillator's "LO__" blob and the converter's
// blob. set_state returns 0, or -4 (KN_EREJECT) for a wrong header or a rate that differs from
// the converter's (compared exactly), with nothing changed, or when a nested blob is refused
// (the oscillator may already be restored).
KN_API uint64_t ddc_state_bytes(const ddc *d);
KN_API void ddc_get_state(const ddc *d, uint8_t *out);
KN_API int32_t ddc_set_state(ddc *d, const uint8_t *blob);
// Restores blob_in when given (0 and nothing processed when it is refused), processes the block
// as ddc_execute and, when blob_out is given (ddc_state_bytes bytes), writes the state after
// the block; returns the outputs written.
KN_API uint64_t ddc_run(ddc *d, const uint8_t *blob_in, uint8_t *blob_out, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                        uint64_t capacity);

// A real-input down-converter: a real-to-complex halfband shifts the binary32 input down by a
// quarter of its rate and halves it, then the oscillator at norm_freq (cycles per halfband
// output sample) mixes and a converter at 2 rate resamples. rate: outputs per real input
// sample, 0 < rate < 0.5. Null for any other rate, a rate the converter refuses, or exhausted
// memory.
KN_API ddcr *ddcr_create(double norm_freq, double rate);
// As ddcr_create with a matched converter (pulse, span, num_phases, beta and pulse_sps as
// ddc_create_matched, pulse_sps counted at the halfband's output). Null for a rate outside (0,
// 0.5), pulse RC_PULSE_NONE, any parameter the converter refuses, or exhausted memory.
KN_API ddcr *ddcr_create_matched(int32_t pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate,
                                 double beta, double pulse_sps);
// Destroys the halfband, oscillator, converter and down-converter; null is accepted. ddcr_reset
// resets all three.
KN_API void ddcr_destroy(ddcr *d);
KN_API void ddcr_reset(ddcr *d);
// The oscillator's frequency (cycles per halfband output sample); set_norm_freq retunes it
// keeping the phase.
KN_API double ddcr_get_norm_freq(const ddcr *d);
KN_API void ddcr_set_norm_freq(ddcr *d, double norm_freq);
// Read-backs: the overall rate (outputs per real input), the converter's input samples per
// symbol at its terminal stage, its clipped flag (0 or 1) and the narrow-pulse flag.
KN_API double ddcr_get_rate(const ddcr *d);
KN_API double ddcr_get_bank_sps(const ddcr *d);
KN_API int32_t ddcr_get_clipped(const ddcr *d);
KN_API uint32_t ddcr_get_narrow_pulse(const ddcr *d);
// RateConverter_set_telemetry of the converter with the same arguments: 0, or -4 (KN_EREJECT)
// with the previous attachment kept.
KN_API int32_t ddcr_set_telemetry(ddcr *d, kn_tlm *tlm, const char *prefix, int32_t decim);
// Block forms of ddc_execute over n real samples: halfband, then mixing in place in one scratch
// buffer allocated for the call, then the converter; at most capacity outputs into y, the
// number written returned. 0 for n = 0, a lone sample held by the halfband or a failed
// allocation (nothing changed then). The _ctrl form adds osc_dev to each phase step and passes
// conv_dev to the converter.
KN_API uint64_t ddcr_execute(ddcr *d, const float *x, uint64_t n, kn_cf32 *y, uint64_t capacity);
KN_API uint64_t ddcr_execute_ctrl(ddcr *d, const float *x, uint64_t n, kn_cf32 *y, uint64_t capacity,
                                  double conv_dev, double osc_dev);
// Push forms of ddc_execute_ctrl_push_tap2 for one real sample x: when the halfband yields no
// sample, mixed_valid and tap_valid are set to 0 (when given), the oscillator does not advance
// and 0 is returned; otherwise as the complex forms.
KN_API uint64_t ddcr_execute_ctrl_push_tap2(ddcr *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                            int32_t *mixed_valid, kn_cf32 *tap, int32_t *tap_valid, float x,
                                            double conv_dev, double osc_dev);
KN_API uint64_t ddcr_execute_ctrl_push_tap(ddcr *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                           int32_t *mixed_valid, float x, double conv_dev, double osc_dev);
KN_API uint64_t ddcr_execute_ctrl_push(ddcr *d, kn_cf32 *y, uint64_t capacity, float x, double conv_dev,
                                       double osc_dev);
// 0 for the block forms: size y from the rate. ddcr_execute_ctrl_push_max_out: 3 (the overall
// rate is below 1).
KN_API uint64_t ddcr_execute_max_out(const ddcr *d, uint64_t n);
KN_API uint64_t ddcr_execute_ctrl_max_out(const ddcr *d, uint64_t n);
KN_API uint64_t ddcr_execute_ctrl_push_max_out(const ddcr *d);
// "DDCR" state blob: the overall rate, the halfband's, oscillator's and converter's blobs.
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header or another rate, with nothing
// changed, or at the first nested blob refused (those before it are already restored).
KN_API uint64_t ddcr_state_bytes(const ddcr *d);
KN_API void ddcr_get_state(const ddcr *d, uint8_t *out);
KN_API int32_t ddcr_set_state(ddcr *d, const uint8_t *blob);
// Restores blob_in when given (0 and nothing processed when it is refused), processes the block
// as ddcr_execute and, when blob_out is given (ddcr_state_bytes bytes), writes the state after
// the block; returns the outputs written.
KN_API uint64_t ddcr_run(ddcr *d, const uint8_t *blob_in, uint8_t *blob_out, const float *x, uint64_t n, kn_cf32 *y,
                         uint64_t capacity);
