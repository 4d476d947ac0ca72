// Internal header: included by the library's own sources only, nothing in it is exported.
// The receivers' chains: the demodulator they all build, the live parts (code loop, rate
// converter, demodulator) built, installed and released together, the converter's rate, the
// back end that turns partials into symbols, and where a rebuilt chain starts.
#pragma once

#include "dsss/kn_rx_period.h"
#include "resample/RateConverter.h"
#include "sync/mpsk_receiver_core.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// The demodulator of every receiver chain: m points, n output samples per symbol, sps input
// samples per symbol, root-raised-cosine pulses (0.35, 8 symbols, 1024 phases), its carrier
// and timing loop bandwidths per symbol, lock test 0.3, gain control on.
inline mpsk_receiver *kn_rx_demodulator(int32_t m, int32_t n, int32_t differential, uint64_t sps, double carrier_bn,
                                        double timing_bn)
{
    return mpsk_receiver_create((uint32_t)m, (uint64_t)n, 0, 8, (uint32_t)differential, 1024, (double)sps, 0.35,
                                carrier_bn, kn_loop_damping, timing_bn, 0.3, 0.0, 0.05, 1);
}

// The live parts of a receiver chain: code loop, rate converter (partials to the demodulator's
// input rate) and demodulator, built together and released together.
struct kn_rx_live {
    dll *code = nullptr;
    RateConverter *rc = nullptr;
    mpsk_receiver *rx = nullptr;
};
inline void kn_rx_live_free(kn_rx_live &c)
{
    mpsk_receiver_destroy(c.rx);
    RateConverter_destroy(c.rc);
    dll_destroy(c.code);
    c = kn_rx_live{};
}
// The converter's rate: partials arrive at segments x chip_rate / sf a second, the demodulator
// takes sps x symbol_rate.
inline double kn_rx_chain_rate(uint64_t sf, double chip_rate, double symbol_rate, uint64_t segments, uint64_t sps)
{
    return symbol_rate * (double)sps * (double)sf / ((double)segments * chip_rate);
}
// Builds all three (code loop at chip_phase, converter at `rate`, demodulator as
// kn_rx_demodulator); false, nothing kept, when a part is refused.
inline bool kn_rx_live_build(kn_rx_live &c, const uint8_t *code, uint64_t sf, uint64_t spc, uint64_t segments,
                             double chip_phase, double rate, int32_t m, int32_t n, int32_t differential, uint64_t sps,
                             double carrier_bn, double timing_bn)
{
    c.code = kn_rx_code_loop(code, sf, spc, segments, chip_phase);
    c.rc = c.code ? RateConverter_create(0, rate) : nullptr;
    c.rx = c.rc ? kn_rx_demodulator(m, n, differential, sps, carrier_bn, timing_bn) : nullptr;
    if (c.rx) return true;
    kn_rx_live_free(c);
    return false;
}
// Releases the parts a receiver holds and installs those of c in their place (c left empty).
inline void kn_rx_live_install(kn_rx_live &c, dll *&code, RateConverter *&rc, mpsk_receiver *&rx)
{
    kn_rx_live old{code, rc, rx};
    kn_rx_live_free(old);
    code = c.code;
    rc = c.rc;
    rx = c.rx;
    c = kn_rx_live{};
}

// The chain's back end on n partials at p: converter (into conv) and demodulator (symbols into
// sym), the first `drop` symbols left out (drop counts them down); the symbols kept.
struct kn_rx_symbols {
    const kn_cf32 *y;
    uint64_t k;
};
inline kn_rx_symbols kn_rx_live_symbols(RateConverter *rc, mpsk_receiver *rx, const kn_cf32 *p, uint64_t n,
                                        kn_cf32 *conv, uint64_t conv_cap, kn_cf32 *sym, uint64_t sym_cap,
                                        uint64_t &drop)
{
    const uint64_t k = RateConverter_execute(rc, p, n, conv, conv_cap);
    const uint64_t s = mpsk_receiver_steps(rx, conv, k, sym, sym_cap);
    const uint64_t d = std::min(drop, s);
    drop -= d;
    return {sym + d, s - d};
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
