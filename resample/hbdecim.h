// Halfband 2:1 decimator on cf32 samples. Of the halfband low-pass only the centre tap
// (0.5) and the odd-offset taps are non-zero, so each input pair feeds a delay branch and
// a symmetric FIR branch and yields one output.
#pragma once

#include "common/clib_common.h"

#include <complex>

typedef std::complex<float> kn_cf32;

// FIR branch of the halfband used by the rate converter and the real-input
// down-converter: 18 symmetric taps followed by a 0.
constexpr uint64_t KN_HB_FIR_LEN = 19;
inline constexpr float KN_HB_FIR[KN_HB_FIR_LEN] = {
    0.001579053234308958f, -0.004675773438066244f, 0.010443178936839104f, -0.020174624398350716f,
    0.035798925906419754f, -0.06086637079715729f, 0.10411340743303299f, -0.19753780961036682f,
    0.6316009163856506f,   0.6316009163856506f,   -0.19753780961036682f, 0.10411340743303299f,
    -0.06086637079715729f, 0.035798925906419754f, -0.020174624398350716f, 0.010443178936839104f,
    -0.004675773438066244f, 0.001579053234308958f, 0.0f,
};

struct hbdecim {
    uint64_t num_taps;  // FIR-branch length n as given (at least 1)
    uint64_t centre;    // n / 2, the delay-branch position
    uint32_t even;      // 1 when n is even
    float *taps;        // n values, h[k] * 0.5
    kn_cf32 *ring_a;    // 2 * size, first sample of each pair (mirrored)
    uint64_t size;      // smallest power of two >= n
    uint64_t mask;      // size - 1
    uint64_t idx_a;     // newest sample of ring A
    kn_cf32 *ring_b;    // 2 * size, second sample of each pair
    uint64_t idx_b;
    uint32_t pending;   // 1 when the last call ended on an unpaired input
    kn_cf32 held;       // that input
    kn_cf32 *line_a;    // scratch: a batch of pairs, newest first, ahead of the ring's
    kn_cf32 *line_b;    // n - 1 newest samples, for outputs computed side by side
};

// A decimator by 2 from n >= 1 halfband taps h (binary32, copied): the filter of 4 floor(n / 2)
// - 1 taps whose odd offsets from the centre carry h[floor(n / 2) - 1] .. h[0] (the branch h[0
// .. n - 1] is taken as symmetric: only its first n / 2 taps are used). Null for n = 0, null
// taps or exhausted memory.
KN_API hbdecim *hbdecim_create(uint64_t n, const float *taps);
// Frees taps, rings and decimator; null is accepted. hbdecim_reset clears both rings and the
// held sample.
KN_API void hbdecim_destroy(hbdecim *d);
KN_API void hbdecim_reset(hbdecim *d);
// Decimates n_in samples of x by 2, one output per input pair, at most cap outputs into y; a
// sample left without a partner is held for the next call, and inputs after the capacity
// stopped the loop are dropped. Returns the number written (0 for n_in or cap 0).
KN_API uint64_t hbdecim_execute(hbdecim *d, const kn_cf32 *x, uint64_t n_in, kn_cf32 *y, uint64_t cap);
// 0.5; get_num_taps: n; dc_gain: 0.5 for n < 2, else the sum of h[k] over k < n / 2, plus 0.5.
KN_API double hbdecim_get_rate(const hbdecim *d);
KN_API uint64_t hbdecim_get_num_taps(const hbdecim *d);
KN_API double hbdecim_dc_gain(const hbdecim *d);
// "HBDC" state blob: ring indices, held sample and both rings. set_state returns 0, or -4
// (KN_EREJECT) for a wrong header or length with nothing changed.
KN_API uint64_t hbdecim_state_bytes(const hbdecim *d);
KN_API void hbdecim_get_state(const hbdecim *d, uint8_t *out);
KN_API int hbdecim_set_state(hbdecim *d, const uint8_t *blob);

// The same decimator under its capitalised family name (note the argument order of the
// create). The execute bound is a fixed 32768 outputs; results and status codes are those of
// the hbdecim_ namesakes.
KN_API hbdecim *HalfbandDecimator_create(const float *taps, uint64_t n);
KN_API void HalfbandDecimator_destroy(hbdecim *d);
KN_API void HalfbandDecimator_reset(hbdecim *d);
KN_API uint64_t HalfbandDecimator_execute(hbdecim *d, const kn_cf32 *x, uint64_t n_in, kn_cf32 *y, uint64_t cap);
KN_API uint64_t HalfbandDecimator_execute_max_out(const hbdecim *d);
KN_API double HalfbandDecimator_get_rate(const hbdecim *d);
KN_API uint64_t HalfbandDecimator_get_num_taps(const hbdecim *d);
KN_API uint64_t HalfbandDecimator_state_bytes(const hbdecim *d);
KN_API void HalfbandDecimator_get_state(const hbdecim *d, uint8_t *out);
KN_API int HalfbandDecimator_set_state(hbdecim *d, const uint8_t *blob);
