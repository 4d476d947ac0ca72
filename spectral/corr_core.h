// FFT cross-correlator with coherent integrate-and-dump over frames of n samples, and
// the pieces it shares with the 2-D correlator (spectrum zero-padding, the
// multiply-accumulate kernel, the count + accumulator state blob).
#pragma once

#include "spectral/fft_core.h"

struct corr_state_t {
    fft *fwd;         // n points, forward
    fft *inv;         // n_out points, backward
    kn_cf32 *rconj;   // conj(FFT(ref)), n
    kn_cf32 *spec;    // frame spectrum, n
    kn_cf32 *acc;     // accumulated products, n
    kn_cf32 *pad;     // padded spectrum, n_out (only when n_out != n)
    uint64_t n, n_out, dwell, count;
    kn_cf32 *scratch; // n_out, allocated when a dump does not fit the caller's capacity
};

// A 1-D correlator of n-sample frames against ref (n cf32, copied as its conjugate spectrum:
// ref may be released), dumping every dwell frames (0: accumulates and never dumps) through an
// inverse transform of n_out points (0: n; >= n, the spectrum zero-padded). nthreads is passed
// to the engines, which do not use it. Null for n = 0, n_out < n, sizes that overflow, or
// exhausted memory. corr_destroy frees it (null accepted); corr_reset zeroes the accumulator
// and the count; corr_set_ref replaces the reference (n cf32) and resets.
KN_API corr_state_t *corr_create(const kn_cf32 *ref, uint64_t n, uint64_t dwell, int nthreads, uint64_t n_out);
KN_API void corr_destroy(corr_state_t *c);
KN_API void corr_reset(corr_state_t *c);
KN_API void corr_set_ref(corr_state_t *c, const kn_cf32 *ref);
// Adds one frame (exactly n samples; len is not consulted) to the accumulator as FFT(frame)
// conj(FFT(ref)). At the dwell-th frame writes min(n_out, cap) lags of the circular
// cross-correlation, sum of x[(j + m) mod n] conj(ref[j]) over the frames (scaled by 1 / n
// after the inverse transform), clears accumulator and count and returns that count; otherwise
// 0. A dump that needs the scratch (cap < n_out) and cannot have it writes nothing and returns
// 0, clearing as any dump.
KN_API uint64_t corr_execute(corr_state_t *c, const kn_cf32 *frame, uint64_t len, kn_cf32 *out, uint64_t cap);
// n_out, the most a dump writes.
KN_API uint64_t corr_execute_max_out(const corr_state_t *c);
// "CORR" state blob (24 + 8 n bytes): the frame count and the accumulator. set_state returns 0,
// or -4 (KN_EREJECT) for a wrong header or a count not below a non-zero dwell, with nothing
// changed.
KN_API uint64_t corr_state_bytes(const corr_state_t *c);
KN_API void corr_get_state(const corr_state_t *c, uint8_t *out);
KN_API int corr_set_state(corr_state_t *c, const uint8_t *blob);

// Zero-pads one spectrum line of L bins into M >= L bins: the positive half stays at the
// start, the negative half moves to the end, and for even L the Nyquist bin is split in
// two halves (at L/2 and M - L/2). M == L copies the line unchanged.
KN_API void corr2d_zeropad_1d(const kn_cf32 *in, uint64_t L, kn_cf32 *out, uint64_t M);

namespace kn_corr_detail {

inline kn_cf32 *alloc_cf32(uint64_t n) { return (kn_cf32 *)kn_calloc(n, sizeof(kn_cf32)); }

// Where a dump is transformed: out when it holds all n_out outputs, else the scratch
// (allocated on first need; null when it cannot be had).
inline kn_cf32 *dump_target(kn_cf32 *&scratch, uint64_t n_out, kn_cf32 *out, uint64_t cap)
{
    if (cap >= n_out) return out;
    if (!scratch) scratch = alloc_cf32(n_out);
    return scratch;
}

// acc[k] += x[k] * r[k] in single precision (written out so that it vectorises and
// skips the library's NaN-recovering complex multiply).
inline void mac(kn_cf32 *acc, const kn_cf32 *x, const kn_cf32 *r, uint64_t n)
{
    float *a = reinterpret_cast<float *>(acc);
    const float *xs = reinterpret_cast<const float *>(x);
    const float *rs = reinterpret_cast<const float *>(r);
    for (uint64_t k = 0; k < n; ++k) {
        const float xr = xs[2 * k], xi = xs[2 * k + 1], rr = rs[2 * k], ri = rs[2 * k + 1];
        a[2 * k] += xr * rr - xi * ri;
        a[2 * k + 1] += xr * ri + xi * rr;
    }
}

inline void scale(kn_cf32 *v, uint64_t n, float s)
{
    float *f = reinterpret_cast<float *>(v);
    for (uint64_t k = 0; k < 2 * n; ++k) f[k] *= s;
}

inline void conj_inplace(kn_cf32 *v, uint64_t n)
{
    float *f = reinterpret_cast<float *>(v);
    for (uint64_t k = 0; k < n; ++k) f[2 * k + 1] = -f[2 * k + 1];
}

// Blob of both correlators: header, count (u64), accumulator (n cf32).
inline uint64_t blob_bytes(uint64_t n) { return KN_BLOB_HDR + 8 + 8 * n; }
void blob_write(uint8_t *p, const char tag[4], uint64_t count, const kn_cf32 *acc, uint64_t n);
// Header checks, then a count that must lie below dwell (when dwell > 0): a larger one
// would keep the correlator from ever dumping again. No side effects.
int blob_check(const uint8_t *p, const char tag[4], uint64_t dwell, uint64_t n);
void blob_read(const uint8_t *p, uint64_t *count, kn_cf32 *acc, uint64_t n);

} // namespace kn_corr_detail

// Validation of a "CORR" blob without restoring it (for composites that must check
// everything before changing anything): 0 or -4.
int corr_check_state(const corr_state_t *c, const uint8_t *blob);
