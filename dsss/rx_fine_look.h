// Internal header: included by the library's own sources only, nothing in it is exported.
// The continuous receivers' frequency searches: the long fine stages' schedule of looks and
// their gates, and the strongest bin of a zero-padded spectrum.
#pragma once

#include "common/clib_common.h"
#include "spectral/pocketfft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The long fine stages' looks (records of period sums, or of kept one-period symbols): the first
// at KN_RX_FINE_FIRST, then every KN_RX_FINE_STEP more, each gate `first` plus the log of the
// record over the first look's (the same chance of a noise peak per look).
// Looks every 1024 came too seldom for streams of a few thousand periods, whose tone cleared
// between two looks. (docs/receivers.md, "Long fine stage: looks every half record";
// test_dsss_receiver.py::test_eight_points_one_period_clear_within_a_short_stream)
inline constexpr uint64_t KN_RX_FINE_FIRST = 1024, KN_RX_FINE_STEP = 512;
// Eight points' gate at the first look, over the whole band (a noise-only spectrum of period sums
// tops it at one look in 440); a search over part of the band lowers it by the log of that share.
// (docs/receivers.md, "Eight points: one first-look gate"; test_eight_points_one_period_clear_within_a_short_stream)
inline constexpr double KN_RX_FINE_EIGHT_GATE = 14.0;
inline bool kn_rx_fine_look(uint64_t have)
{
    return have >= KN_RX_FINE_FIRST && (have - KN_RX_FINE_FIRST) % KN_RX_FINE_STEP == 0;
}
inline double kn_rx_fine_gate(double first, double have)
{
    return first + std::log(std::max(1.0, have / (double)KN_RX_FINE_FIRST));
}

// Bin (0 .. G - 1) at which the transform of z[0 .. n), zero-padded to G >= n points, is
// strongest (the first of equal ones); false, best untouched, without memory. With `span`
// > 0 only the bins lo, lo + 1, .. lo + span - 1 (modulo G) are searched, and the bin
// taken is the one where score(g, |X_g|^2) is largest.
struct kn_rx_power_score {
    double operator()(uint64_t, double p) const { return p; }
};
template <class W = kn_rx_power_score>
inline bool kn_rx_strongest_bin(const std::complex<double> *z, uint64_t n, uint64_t G, uint64_t &best,
                                uint64_t lo = 0, uint64_t span = 0, W score = W{})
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
    if (span == 0 || span > G) lo = 0, span = G;
    uint64_t b = lo % G;
    double sb = score(b, std::norm(a[G + b]));
    for (uint64_t j = 1; j < span; ++j) {
        const uint64_t g = (lo + j) % G;
        const double v = score(g, std::norm(a[G + g]));
        if (v > sb) b = g, sb = v;
    }
    std::free(a);
    best = b;
    return true;
}
