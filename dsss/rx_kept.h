// The asynchronous receiver's fine frequency stage on the refine's kept samples (a ring of
// rate-converted samples at `rate` Hz, Ns per symbol). Frequencies are in Hz against the
// refine's frozen carrier. Used by that receiver only; exported so that the estimators can be
// checked directly.
#pragma once

#include "common/clib_common.h"

#include <complex>
#include <cstdint>

typedef std::complex<float> kn_cf32;

// The fine tone's periodogram peak must stand kFineClear times above the sums' mean
// power (noise alone passes about once in 10^5 tests over a thousand symbols), or half
// the symbols' effective count when that is less (a strong tone reaches the count itself),
// from at least kFineLeast kept symbols.
inline constexpr double kFineClear = 16.0;
inline constexpr uint64_t kFineLeast = 12;

// The kept samples: a ring of cap slots of which count were written (the latest
// min(cap, count) are kept), Ns samples per symbol of symbol_rate at `rate` Hz, m points.
struct kn_rx_kept {
    const kn_cf32 *ring;
    uint64_t cap, count, Ns;
    double rate, symbol_rate;
    int32_t m;
};

// The latest N kept samples de-rotated by f as running sums: S[0] = 0, S[k + 1] = S[k] + sample k.
void kn_rx_kept_sums(const kn_rx_kept *k, double f, uint64_t N, std::complex<double> *S);
// The energy of nsym consecutive symbol sums of Ns samples over the running sums S at the
// sample offset with the most of it (written at phi), or at *phi itself when fixed.
double kn_rx_symbol_energy(const std::complex<double> *S, uint64_t Ns, uint64_t nsym, uint64_t *phi, bool fixed);

// The residual at the peak of the symbols' own energy, searched within +-reach Hz; NaN when
// fewer than 12 symbols are kept or memory runs out.
KN_API double kn_rx_kept_energy_residual(const kn_rx_kept *k, double reach);
// The residual from the tone of the M-th power of the symbol sums, around f0 (within `near` Hz
// of it when near > 0): f0 plus the tone's offset over m, *clear = 1, when the tone's peak
// clears gate times the sums' power (gate < 0: the default gate), else f0 and *clear = 0.
KN_API double kn_rx_kept_fine_residual(const kn_rx_kept *k, double f0, double gate, int32_t *clear, double near);
// |E z|^2 / E|z|^2 for z = |S|^2 e^{j M arg S}, S a symbol sum of unit complex noise around
// sqrt(esn0) (linear symbol SNR).
KN_API double kn_rx_fine_coherence(double esn0, int32_t M);
