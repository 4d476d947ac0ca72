// Internal header: included by the library's own sources only, nothing in it is exported.
// Steps shared by the continuous receivers: the de-rotation of one code period by a
// carrier loop's oscillator, the gathering of a stream into whole code periods with
// an incomplete period carried between calls, where a rebuilt chain starts, and the
// strongest bin of a zero-padded spectrum (their frequency searches).
#pragma once

#include "sync/costas.h"
#include "sync/dll_core.h"
#include "sync/mix_kern.h"
#include "sync/mpsk_receiver_core.h"
#include "common/clib_common.h"
#include "spectral/pocketfft.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>

// De-rotates P samples of x into y with the oscillator of c (read and advanced directly,
// one phase increment per sample).
inline void kn_rx_derotate(costas *c, const kn_cf32 *x, uint64_t P, kn_cf32 *y)
{
    const uint32_t inc = c->osc.phase_inc;
    kn_mix()(lo_sin_lut, c->osc.phase, inc, reinterpret_cast<const float *>(x), P, reinterpret_cast<float *>(y), true);
    c->osc.phase += (uint32_t)P * inc;
}

// Hands every whole period of (pending buffer, then x) to period(const kn_cf32 *), the
// buffered partial period first; a remainder shorter than P is kept in `pend`.
template <class F>
inline void kn_rx_periods(kn_cf32 *pend, uint64_t *pending, uint64_t P, const kn_cf32 *x, uint64_t n, F &&period)
{
    uint64_t off = 0;
    if (*pending > 0) {
        const uint64_t k = std::min(n, P - *pending);
        std::memcpy(pend + *pending, x, k * sizeof(kn_cf32));
        *pending += k;
        off = k;
        if (*pending < P) return;
        *pending = 0;
        period((const kn_cf32 *)pend);
    }
    for (; n - off >= P; off += P) period(x + off);
    std::memcpy(pend, x + off, (n - off) * sizeof(kn_cf32));
    *pending = n - off;
}

// The number of whole periods that feeding n more samples completes.
inline uint64_t kn_rx_periods_in(uint64_t pending, uint64_t P, uint64_t n)
{
    return n / P + (pending + n % P >= P ? 1 : 0);
}

// Samples until the code loop's phase accumulator wraps (the sample that completes its
// period included); UINT64_MAX when it never advances.
inline uint64_t kn_rx_samples_to_wrap(const dll *d)
{
    if (d->phase_inc == 0) return UINT64_MAX;
    const uint64_t left = (uint64_t(1) << 32) - (uint64_t)d->phase;
    return (left + d->phase_inc - 1) / d->phase_inc;
}

// Despreads n samples into per-period partials as mean correlations per sample, without
// the segmented loop's per-period normalisation by the window amplitude (a noisy divisor
// at low period SNR). The block is cut at the loop's period ends so that each period's
// raw segment sums are read before the next period overwrites them. Returns the partials
// written to out (at most cap).
inline uint64_t kn_rx_despread_raw(dll *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    if (d->segments < 2) return dll_steps(d, x, n, out, cap);
    const uint64_t S = d->segments;
    const float s = 1.0f / (float)d->seg_samples;
    uint64_t off = 0, written = 0;
    while (off < n) {
        const uint64_t len = std::min(n - off, kn_rx_samples_to_wrap(d));
        const uint64_t k = dll_steps(d, x + off, len, out + written, cap - written);
        for (uint64_t i = 0; i < k && i < S; ++i)
            out[written + i] = kn_cf32(d->seg_prompt[i].real() * s, d->seg_prompt[i].imag() * s);
        written += k;
        off += len;
    }
    return written;
}

// Start of a chain rebuilt on the next input sample: the code position moved on past the
// `pending` samples of the partial period that is dropped, and the carrier as the carrier
// loop's frequency plus the demodulator's residual (at its current sps).
struct kn_rx_restart {
    double chip_phase, f_hz;
};

inline kn_rx_restart kn_rx_chain_restart(const dll *code_loop, const costas *car, const mpsk_receiver *rx,
                                         uint64_t pending, uint64_t sf, uint64_t spc, uint64_t sps,
                                         double chip_rate, double symbol_rate)
{
    const double sfd = (double)sf;
    double phase = std::fmod(dll_get_code_phase(code_loop) + (double)pending / (double)spc, sfd);
    if (phase < 0.0) phase += sfd;
    const double f_hz = car->osc.norm_freq * (double)spc * chip_rate +
                        (double)sps * symbol_rate * mpsk_receiver_get_norm_freq(rx);
    return {phase, f_hz};
}

// Bin (0 .. G - 1) at which the transform of z[0 .. n), zero-padded to G >= n points, is
// strongest (the first of equal ones) among the bins within `reach` bins of zero on either
// side (all of them by default); false, best untouched, without memory.
inline bool kn_rx_strongest_bin(const std::complex<double> *z, uint64_t n, uint64_t G, uint64_t &best,
                                uint64_t reach = UINT64_MAX)
{
    using cd = std::complex<double>;
    cd *a = (cd *)kn_calloc(2 * G, sizeof(cd));
    pocketfft_plan plan = a ? pocketfft_plan_1d(G, -1) : nullptr;
    if (!plan) {
        std::free(a);
        return false;
    }
    std::memcpy(static_cast<void *>(a), z, n * sizeof(cd));
    pocketfft_execute_1d(plan, a, a + G);
    pocketfft_destroy_plan(plan);
    uint64_t b = 0;
    for (uint64_t g = 1; g < G; ++g)
        if (std::min(g, G - g) <= reach && std::norm(a[G + g]) > std::norm(a[G + b])) b = g;
    std::free(a);
    best = b;
    return true;
}
