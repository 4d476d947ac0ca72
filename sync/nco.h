// Integer phase generator: the oscillator's accumulator without the table, handing out
// raw, scaled or overflow-flagged phases.
#pragma once

#include "sync/lo.h"

struct nco {
    uint32_t phase;
    uint32_t phase_inc;
    double norm_freq;
    uint32_t scale;  // output range of the scaled forms; 0 gives raw phases
};

// An integer phase generator with phase 0, the increment of norm_freq (cycles per sample, any
// double, wrapped into [0, 1)) and the output range scale of the scaled forms (0: raw phases),
// fixed at creation. Null only when memory is exhausted. nco_destroy frees it (null accepted);
// nco_reset sets the phase to 0.
KN_API nco *nco_create(double norm_freq, uint32_t scale);
KN_API void nco_destroy(nco *o);
KN_API void nco_reset(nco *o);
// Frequency, phase and increment access as for the oscillator: set_norm_freq keeps the phase; a
// full turn is 2^32.
KN_API double nco_get_norm_freq(const nco *o);
KN_API void nco_set_norm_freq(nco *o, double f);
KN_API uint32_t nco_get_phase(const nco *o);
KN_API void nco_set_phase(nco *o, uint32_t phase);
KN_API uint32_t nco_get_phase_inc(const nco *o);

// Generators: each writes m = min(n, cap) values, the phase before each step's advance, and
// returns m. u32: the raw phase. scaled: (phase * scale) >> 32 in 64 bits, 0 .. scale - 1 (raw
// when scale is 0). ovf: the raw phase, and flags[k] = 1 when that step's add carries past
// 2^32, else 0. The _ctrl forms advance by the increment plus that of ctrl[k] (n doubles, a
// frequency offset in cycles per sample); ovf_ctrl flags a wrap in the direction of the total
// frequency ctrl[k] + norm_freq (up when positive, down when negative, always at a whole cycle
// per sample or more, never at 0 or NaN).
KN_API uint64_t nco_steps_u32(nco *o, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_scaled(nco *o, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_ovf(nco *o, uint64_t n, uint32_t *out, uint8_t *flags, uint64_t cap);
KN_API uint64_t nco_steps_u32_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_scaled_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_ovf_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint8_t *flags,
                                       uint64_t cap);
// 65536 for each generator, the output bound they advertise; they write min(n, cap) whatever n
// is.
KN_API uint64_t nco_steps_u32_max_out(void);
KN_API uint64_t nco_steps_u32_scaled_max_out(void);
KN_API uint64_t nco_steps_u32_ovf_max_out(void);
KN_API uint64_t nco_steps_u32_ctrl_max_out(void);
KN_API uint64_t nco_steps_u32_scaled_ctrl_max_out(void);
KN_API uint64_t nco_steps_u32_ovf_ctrl_max_out(void);

// "NCO_" state blob (20 bytes): the phase only; frequency, increment and scale stay those of
// the object. set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t nco_state_bytes(const nco *o);
KN_API void nco_get_state(const nco *o, uint8_t *out);
KN_API int nco_set_state(nco *o, const uint8_t *blob);
