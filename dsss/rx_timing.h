// Internal header: included by the library's own sources only, nothing in it is exported.
// The timing start of a fresh demodulator: the input delay that puts its strobes on the symbols.
#pragma once

#include "dsss/rx_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The delay of a fresh demodulator's input (0 .. sps - 1 samples, `lead`) that puts its strobes
// on the symbols, and which symbol its first output then is (`first`, counted from the code
// period the chain starts in; negative for one before it). Symbols of `pps` whole code periods:
// the chain starts `into` periods into one, and `first` counts from that symbol.
// (docs/receivers.md, "Timing start of a fresh demodulator";
// test_dsss_receiver.py::test_refine_periods_come_out_as_symbols)
struct timing_start {
    uint64_t lead = 0;
    int64_t first = INT64_MIN;  // none found (no memory)
};
// `rate` > 0: the chain's converter rate (its stages, and so its delay, can change with the last
// bits of the rate: a decimation by exactly eight has no resampler stage).
inline timing_start timing_lead(uint64_t segments, uint64_t sps, int32_t n, uint64_t pps = 1, uint64_t into = 0,
                                double rate = 0.0)
{
    constexpr uint64_t kSyms = 48;
    constexpr int64_t kReach = 4;
    into = pps ? into % pps : 0;
    const uint64_t per = segments * std::max<uint64_t>(pps, 1), skip = into * segments;
    if (!(rate > 0.0)) rate = (double)sps / (double)per;
    const uint64_t np = kSyms * per - skip, cap = (uint64_t)std::floor((double)np * rate) + 64 + sps;
    kn_cf32 *part = (kn_cf32 *)kn_calloc(np, sizeof(kn_cf32));
    kn_cf32 *conv = part ? (kn_cf32 *)kn_calloc(cap, sizeof(kn_cf32)) : nullptr;
    kn_cf32 *sym = conv ? (kn_cf32 *)kn_calloc(cap, sizeof(kn_cf32)) : nullptr;
    float data[kSyms];
    uint32_t lcg = 12345u;
    for (uint64_t i = 0; i < kSyms; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        data[i] = (lcg >> 31) ? 1.0f : -1.0f;
    }
    for (uint64_t j = 0; part && j < np; ++j) part[j] = kn_cf32(data[(j + skip) / per], 0.0f);
    timing_start best;
    double most = -1.0;
    for (uint64_t d = 0; sym && d < sps; ++d) {
        RateConverter *rc = RateConverter_create(0, rate);
        mpsk_receiver *rx = rc ? kn_rx_demodulator(2, n, 0, sps, 0.0, 0.0) : nullptr;
        if (rx) {
            std::memset((void *)conv, 0, d * sizeof(kn_cf32));
            const uint64_t k = d + RateConverter_execute(rc, part, np, conv + d, cap - d);
            const uint64_t got = std::min<uint64_t>(mpsk_receiver_steps(rx, conv, k, sym, cap), kSyms);
            // The eye's opening over the symbols past the converters' start.
            double e = 0.0;
            for (uint64_t i = std::min<uint64_t>(got, 8); i < got; ++i) e += std::fabs(sym[i].real()) - std::fabs(sym[i].imag());
            if (got > 16 && e > most) {
                most = e;
                best.lead = d;
                // The data symbol the outputs follow, at the offset where they agree most.
                int64_t agree = -1;
                for (int64_t off = -kReach; off <= kReach; ++off) {
                    int64_t a = 0;
                    for (uint64_t i = 8; i < got; ++i) {
                        const int64_t at = (int64_t)i + off;
                        if (at >= 0 && at < (int64_t)kSyms) a += (sym[i].real() > 0.0f) == (data[at] > 0.0f);
                    }
                    if (a > agree) agree = a, best.first = off;
                }
            }
        }
        mpsk_receiver_destroy(rx);
        RateConverter_destroy(rc);
    }
    std::free(part);
    std::free(conv);
    std::free(sym);
    return best;
}
