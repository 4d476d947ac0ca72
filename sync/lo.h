// Phase-accumulator oscillator over the process-wide sine table, and the rule that
// turns a normalised frequency into a 32-bit phase increment.
#pragma once

#include "common/clib_common.h"

#include <cmath>
#include <complex>

typedef std::complex<float> kn_cf32;

// A full turn is 2^32; every phase addition wraps modulo 2^32.
struct lo {
    uint32_t phase;
    uint32_t phase_inc;
    double norm_freq;  // as last set, unwrapped
};
static_assert(sizeof(lo) == 16 && offsetof(lo, phase_inc) == 4 && offsetof(lo, norm_freq) == 8,
              "oscillator record is read directly by the receivers");

// 65536 single-precision sines, indexed by the top 16 bits of a phase; filled by the
// first lo_init of the process and constant afterwards.
KN_API float lo_sin_lut[65536];

// Frequency (cycles per sample, any double) to phase increment: frac(f) * 2^32 truncated;
// 0 when that is not positive (0, NaN, infinities), 0xFFFFFFFF when frac(f) rounds to 1.
inline uint32_t kn_freq_to_inc(double f)
{
    const double fr = f - std::floor(f);
    const double v = fr * kn_turn;
    if (!(v > 0)) return 0;
    if (fr >= 1.0) return 0xFFFFFFFFu;
    return (uint32_t)(uint64_t)v;
}

// Helpers shared by the two accumulator records (oscillator and NCO): retuning keeps
// the phase; their blobs carry the phase only.
template <class Acc> inline void kn_acc_tune(Acc *o, double f)
{
    o->phase_inc = kn_freq_to_inc(f);
    o->norm_freq = f;
}
inline void kn_phase_blob_write(uint8_t *out, const char tag[4], uint32_t phase)
{
    kn_wr{kn_blob_write_header(out, tag, 1, 20)}.put<uint32_t>(phase);
}
inline int kn_phase_blob_read(const uint8_t *blob, const char tag[4], uint32_t *phase)
{
    if (kn_blob_check_header(blob, tag, 1, 20) != KN_OK) return KN_EREJECT;
    *phase = kn_load<uint32_t>(blob + KN_BLOB_HDR);
    return KN_OK;
}

inline float lo_sin_of(uint32_t p) { return lo_sin_lut[p >> 16]; }
inline float lo_cos_of(uint32_t p) { return lo_sin_lut[((p >> 16) + 16384) & 0xFFFF]; }

// Fills the sine table once per process; returns after the table is complete.
KN_API void lo_table_init(void);

// Initialises an oscillator on memory the caller owns: fills the sine table on the first call
// of the process, then phase 0, the increment of norm_freq (cycles per sample, any double,
// wrapped into [0, 1)) and norm_freq kept as given.
KN_API void lo_init(lo *o, double norm_freq);
// An oscillator initialised as lo_init; null only when memory is exhausted. lo_destroy frees it
// (null accepted); lo_reset sets the phase to 0 and keeps the frequency.
KN_API lo *lo_create(double norm_freq);
KN_API void lo_destroy(lo *o);
KN_API void lo_reset(lo *o);
// The frequency last set (cycles per sample, unwrapped). lo_set_norm_freq retunes to f (any
// double) keeping the phase, so retuning is phase-continuous.
KN_API double lo_get_norm_freq(const lo *o);
KN_API void lo_set_norm_freq(lo *o, double f);
// Plain access to the phase accumulator and the increment (a full turn is 2^32).
KN_API uint32_t lo_get_phase(const lo *o);
KN_API void lo_set_phase(lo *o, uint32_t phase);
KN_API uint32_t lo_get_phase_inc(const lo *o);
// Writes min(n, cap) samples exp(j 2 pi phase / 2^32) from the sine table (no interpolation),
// advancing the phase by the increment after each; returns the number written. lo_steps_ctrl
// adds, after each sample k, the increment of ctrl[k] (n doubles, a frequency offset in cycles
// per sample, acting from the next sample and never stored).
KN_API uint64_t lo_steps(lo *o, uint64_t n, kn_cf32 *out, uint64_t cap);
KN_API uint64_t lo_steps_ctrl(lo *o, const double *ctrl, uint64_t n, kn_cf32 *out, uint64_t cap);
// 65536, the output bound the oscillator advertises; the steps themselves write min(n, cap)
// whatever n is.
KN_API uint64_t lo_steps_max_out(void);
KN_API uint64_t lo_steps_ctrl_max_out(void);
// "LO__" state blob (20 bytes): the phase only; frequency and increment stay those of the
// object. set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t lo_state_bytes(const lo *o);
KN_API void lo_get_state(const lo *o, uint8_t *out);
KN_API int lo_set_state(lo *o, const uint8_t *blob);
