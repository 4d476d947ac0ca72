// M-PSK (M = 2, 4, 8) Gray labelling, mapping, hard and differential demapping and max-log
// soft demapping. Stateless; every function is exported.
//
// Labelling: a label v (0..M-1, bits least significant first) sits at circle position
// k = Gray decoding of v, at the point exp(j(2 pi k / M + phi)), phi = pi/4 for M = 4 and 0
// otherwise. A received point is decided to the nearest position by a rounded scaled
// angle, and the decided label is the Gray code of that position.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include "common/clib_common.h"

typedef std::complex<float> kn_cf32;

// ---- labelling helpers shared with the receivers ---------------------------------------
inline bool kn_mpsk_valid(int M) { return M == 2 || M == 4 || M == 8; }

inline unsigned kn_mpsk_gray(unsigned k) { return k ^ (k >> 1); }

inline unsigned kn_mpsk_graydec(unsigned v)
{
    unsigned k = v;
    for (unsigned s = v >> 1; s; s >>= 1) k ^= s;
    return k;
}

inline double kn_mpsk_phi(int M) { return M == 4 ? M_PI / 4.0 : 0.0; }

// Point of circle position k (double-precision angle, stored in single precision).
inline kn_cf32 kn_mpsk_point(unsigned k, int M)
{
    double a = 2.0 * M_PI * (double)k / (double)M + kn_mpsk_phi(M);
    return kn_cf32{(float)std::cos(a), (float)std::sin(a)};
}

// Hard-decision circle position of y: round half away from zero on the sign bit (so -0.0
// counts as negative), truncate, keep the low bits.
inline unsigned kn_mpsk_decide_pos(kn_cf32 y, int M)
{
    double x = (double)M / (2.0 * M_PI) * (std::atan2((double)y.imag(), (double)y.real()) - kn_mpsk_phi(M));
    double r = std::signbit(x) ? x - 0.49999999999999994 : x + 0.49999999999999994;
    long k = (long)r;
    return (unsigned)((unsigned long)k & (unsigned long)(M - 1));
}

// ---- exported functions ---------------------------------------------------------------
// Each writes nothing and returns 0 when M is not 2, 4 or 8; otherwise it returns the
// number of values written.
KN_API int mpsk_bits_per_symbol(int M);
// map: out[i] = the unit-circle point of Gray label labels[i] (QPSK rotated by pi/4). demap:
// the decided label of each x[i], one byte each. diff_map: differential mapping from phase
// index 0 (no reference symbol is emitted). diff_demap: differential hard decoding from phase
// index 0, the inverse of diff_map on noiseless input up to a common rotation after the first
// symbol. Each writes n values.
KN_API uint64_t mpsk_map(const uint8_t *labels, uint64_t n, kn_cf32 *out, int M);
KN_API uint64_t mpsk_demap(const kn_cf32 *x, uint64_t n, uint8_t *out, int M);
KN_API uint64_t mpsk_diff_map(const uint8_t *labels, uint64_t n, kn_cf32 *out, int M);
KN_API uint64_t mpsk_diff_demap(const kn_cf32 *x, uint64_t n, uint8_t *out, int M);
// Max-log bit LLRs, positive for bit 0: n * bits_per_symbol values, the bits of each symbol
// least significant first. Nothing is written (0 returned) for another M, for n0 that is
// not positive in single precision, or when cap < n * bits_per_symbol.
KN_API uint64_t mpsk_soft_demap(const kn_cf32 *y, uint64_t n, float *llrs, uint64_t cap, int M,
                                float n0);

