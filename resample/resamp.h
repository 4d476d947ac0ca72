// Polyphase resampler on cf32 streams: P rows ("arms") of T taps selected by the top bits
// of a 32-bit phase accumulator, a direct interpolating block form (rate >= 1), a
// transposed decimating block form (rate < 1) and a per-sample control port whose rate a
// timing loop can deviate at every input. Also the Kaiser sizing helpers of such banks.
#pragma once

#include "common/clib_common.h"

#include <complex>

typedef std::complex<float> kn_cf32;

struct resamp {
    double rate;           // output samples per input sample
    uint64_t num_phases;   // P, a power of two
    uint64_t num_taps;     // T, at least 1
    uint32_t phase_bits;   // smallest k with 2^k >= P
    uint32_t interp;       // 1: direct interpolating block form (rate >= 1)
    float *bank;           // P x T, row-major, owned
    uint32_t phase;        // block forms' position; a full turn is one period of the slower side
    uint32_t inc;          // block forms' step
    kn_cf32 *ring;         // 2 x S, every sample stored at i and i + S
    uint64_t ring_size;    // S, smallest power of two >= T
    uint64_t mask;         // S - 1
    uint64_t widx;         // newest sample; moves downwards
    kn_cf32 *tapbuf;       // T: transposed form's contributions to the current output
    kn_cf32 *partial;      // T - 1 (one slot when T = 1): contributions to later outputs
    uint32_t ctrl_acc;     // control port's fractional position, 2^32 = one input
    uint32_t countdown;    // inputs still to come before the control port's next output
    uint32_t pending;      // inputs in the history whose countdown step is still to be taken
};
static_assert(offsetof(resamp, num_taps) == 16 && offsetof(resamp, bank) == 32 &&
              offsetof(resamp, phase) == 40 && offsetof(resamp, ring) == 48 &&
              offsetof(resamp, widx) == 72 && offsetof(resamp, ctrl_acc) == 96 &&
              offsetof(resamp, pending) == 104, "resampler record");

// Built-in bank: 4096 rows of 19 taps of a Kaiser-windowed sinc (60 dB design).
constexpr uint64_t RESAMP_BUILTIN_PHASES = 4096;
constexpr uint64_t RESAMP_BUILTIN_TAPS = 19;

// A resampler of rate outputs per input on the built-in bank: 4096 phases of 19 taps of a
// Kaiser-windowed sinc (60 dB). Any rate is accepted (a step that rounds to 0, from a rate <=
// 0, NaN or below about 2^-32, gives one output per input). Null only when memory is exhausted.
KN_API resamp *resamp_create(double rate);
// Copies the bank (P x T binary32, row-major). Null for P or T of 0, a P that is not a
// power of two (or above 2^32), a null bank, or a rate that is not positive (NaN included).
KN_API resamp *resamp_create_custom(uint64_t num_phases, uint64_t num_taps, const float *bank, double rate);
// Frees bank, ring, buffers and resampler; null is accepted. resamp_reset zeroes phase, control
// accumulator, history and partial sums, keeping rate, increment and bank.
KN_API void resamp_destroy(resamp *r);
KN_API void resamp_reset(resamp *r);
// "RSMP" state blob: phases, accumulators, history and partial sums; rate and bank are not in
// it. set_state returns 0, or -4 (KN_EREJECT) for a wrong header or length, a write index
// outside the history or more pending inputs than it holds, with nothing changed.
KN_API uint64_t resamp_state_bytes(const resamp *r);
KN_API void resamp_get_state(const resamp *r, uint8_t *out);
KN_API int32_t resamp_set_state(resamp *r, const uint8_t *blob);
KN_API double resamp_get_rate(const resamp *r);
// Replaces rate, block form and increment; history, phases and sums are kept.
KN_API void resamp_set_rate(resamp *r, double rate);
// Bank shape P and T; dc_gain: the sum of the T taps of row 0; get_ctrl_acc: the control
// accumulator over 2^32, in [0, 1).
KN_API uint64_t resamp_get_num_phases(const resamp *r);
KN_API uint64_t resamp_get_num_taps(const resamp *r);
KN_API double resamp_dc_gain(const resamp *r);
KN_API double resamp_get_ctrl_acc(const resamp *r);
// Block form chosen by the rate; never writes past capacity; inputs left when the
// output fills are not consumed.
KN_API uint64_t resamp_execute(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity);
// Inputs that n interpolated outputs consume from the present phase.
KN_API uint64_t resamp_interp_inputs_needed(const resamp *r, uint64_t n);
// Exactly n interpolated outputs; x must hold resamp_interp_inputs_needed(n) inputs.
KN_API uint64_t resamp_interp_fill(resamp *r, const kn_cf32 *x, kn_cf32 *y, uint64_t n);
// Control port: one input at rate + deviation; the input always enters the history.
KN_API uint64_t resamp_execute_ctrl_push(resamp *r, kn_cf32 *y, uint64_t capacity, kn_cf32 x, double deviation);
// Control port over n inputs, each at rate + deviations[i] (relative deviation); every input
// enters the history and outputs beyond capacity are dropped. Returns the outputs written.
KN_API uint64_t resamp_execute_ctrl(resamp *r, const kn_cf32 *x, const double *deviations, uint64_t n,
                                    kn_cf32 *y, uint64_t capacity);

// resamp_execute_ctrl with one deviation for every input (the outputs formed in batches).
uint64_t resamp_execute_ctrl_const(resamp *r, const kn_cf32 *x, uint64_t n, double deviation, kn_cf32 *y,
                                   uint64_t capacity);
// Most outputs one control-port input can yield at this deviation, for a resampler with no
// input pending; 0 when no bound holds (inputs pending, or a step that never carries).
uint64_t resamp_ctrl_push_bound(const resamp *r, double deviation);

// Kaiser window beta for a stopband attenuation in dB.
KN_API double kaiser_beta(double atten_db);
// Taps per row of a P-row Kaiser bank with passband and stopband edges pb < sb in cycles
// per sample of one row; 0 when P <= 0 or no design exists for the arguments (band edges
// out of order or NaN, a length no 32-bit count holds).
KN_API uint32_t kaiser_num_taps(int32_t num_phases, double atten_db, double pb, double sb);

// The same operations under the names the Python module binds, with the same arguments and
// results.
KN_API resamp *Resampler_create(double rate);
KN_API resamp *Resampler_create_custom(uint64_t num_phases, uint64_t num_taps, const float *bank, double rate);
KN_API void Resampler_destroy(resamp *r);
KN_API void Resampler_reset(resamp *r);
KN_API uint64_t Resampler_state_bytes(const resamp *r);
KN_API void Resampler_get_state(const resamp *r, uint8_t *out);
KN_API int32_t Resampler_set_state(resamp *r, const uint8_t *blob);
KN_API uint64_t Resampler_execute(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity);
// 65536 for both forms, the bound the module sizes a fresh result by.
KN_API uint64_t Resampler_execute_max_out(void);
// Runs over the smaller of the input and deviation counts.
KN_API uint64_t Resampler_execute_ctrl(resamp *r, const kn_cf32 *x, uint64_t nx, const double *deviations,
                                       uint64_t nd, kn_cf32 *y, uint64_t capacity);
KN_API uint64_t Resampler_execute_ctrl_max_out(void);
// Forwarders of the resamp_ read-backs and set_rate.
KN_API double Resampler_get_rate(const resamp *r);
KN_API void Resampler_set_rate(resamp *r, double rate);
KN_API double Resampler_get_ctrl_acc(const resamp *r);
KN_API uint64_t Resampler_get_num_phases(const resamp *r);
KN_API uint64_t Resampler_get_num_taps(const resamp *r);
