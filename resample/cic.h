// Four-stage CIC decimator (differential delay 1) with a power-of-two ratio R, in
// wrapping 64-bit integers on an offset-binary 16-bit image of each cf32 component, and
// the closed-form design of the FIR that compensates its passband droop.
#pragma once

#include "common/clib_common.h"

#include <complex>

typedef std::complex<float> kn_cf32;

struct cic {
    uint64_t integ_i[4];  // integrators 1 to 4 of the I component (all wrap modulo 2^64)
    uint64_t integ_q[4];
    uint64_t comb_i[4];   // comb delays 1 to 4
    uint64_t comb_q[4];
    uint32_t R;           // power of two in [2, 2048]
    uint32_t phase;       // inputs since the last output, 0 .. R - 1
    uint32_t shift;       // 4 * log2(R): the gain R^4 is 2^shift
    uint8_t clip;         // sticky: an input component had to be clipped
};
static_assert(offsetof(cic, R) == 128 && offsetof(cic, phase) == 132 && offsetof(cic, shift) == 136 &&
              offsetof(cic, clip) == 140 && sizeof(cic) == 144, "CIC record is read directly by the rate converter");

// A decimator of ratio R, a power of two in [2, 2048]; null for another R or exhausted memory.
// cic_destroy frees it (null accepted); cic_reset zeroes accumulators, phase and clip flag,
// keeping R. Usable input range per component: [-2, 32767/16384]; components outside it (and
// NaN, which becomes 0) set the sticky clip flag.
KN_API cic *cic_create(uint32_t R);
KN_API void cic_destroy(cic *c);
KN_API void cic_reset(cic *c);
// A valid R replaces R and resets; any other R leaves the object as it was.
KN_API void cic_reconfigure(cic *c, uint32_t R);
// Decimates all n_in samples of x by R, writing at most cap outputs into y (further outputs are
// dropped) and returning the number written; the clip flag is set when an input component lies
// outside the usable range.
KN_API uint64_t cic_decimate(cic *c, const kn_cf32 *x, uint64_t n_in, kn_cf32 *y, uint64_t cap);
// 0: the caller sizes the output (at most (phase + n_in) / R outputs).
KN_API uint64_t cic_decimate_max_out(const cic *c);
// R^4 / 2^shift, that is 1.0.
KN_API double cic_dc_gain(const cic *c);
// "CIC_" state blob (149 bytes): accumulators, combs, phase and clip flag. set_state returns 0,
// or -4 (KN_EREJECT) for a wrong header or a phase not below R, with nothing changed.
KN_API uint64_t cic_state_bytes(const cic *c);
KN_API void cic_get_state(const cic *c, uint8_t *out);
KN_API int cic_set_state(cic *c, const uint8_t *blob);

// |B2|, |B4|, ... |B18| are what the design uses; the table holds the signed values.
KN_API const double ciccomp_berno[9];

// Linear-phase droop compensator of M taps for a CIC of order N and ratio R, run at the
// CIC's output rate: DC gain 1, response times the CIC's maximally flat at DC. M up to
// 19 (odd) or 18 (even); another M, or R = 0, writes M zeros and returns -4; else 0.
KN_API int ciccompmf(double *h, uint32_t N, uint32_t R, uint32_t M);
// Solves the n x n row-major system in place (the right-hand side becomes the solution)
// by Gaussian elimination with partial pivoting; -4 when a pivot is zero.
KN_API int ciccomp_solve(double *a, double *b, uint32_t n);
