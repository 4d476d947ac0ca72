// DsssReceiver's carrier refine after a hit, on code-period sums: the coarse stage on the
// segment partials' lag sums, the fine stage on the period sums (its long form of looks for
// eight points and one-period four-point symbols), loop 1's restart at the refined carrier,
// and the replay of the held periods once the refine has ended; with the chain's loop
// bandwidths that follow from the link's shape.
#include "dsss/rx_period_refine.h"

#include "common/clib_common.h"
#include "dsss/rx_amplitude.h"
#include "dsss/rx_block_carrier.h"
#include "dsss/rx_refine.h"
#include "sync/snr_core.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace dsrx {

// refine_fine(m) periods after the coarse stage give the fine residual (four times longer for
// four and eight points). (docs/receivers.md, "Refine record lengths";
// test_link_near_its_threshold_demodulates_at_coherent_theory)
constexpr uint64_t refine_fine(int32_t m) { return m == 2 ? 256 : 1024; }
// Eight points at one period per symbol: the fine stage looks from REFINE_LOOK periods after the
// hit on (as kn_rx_fine_look schedules) and ends at the first clear peak, at the latest after
// REFINE_LONG_FINE of its own.
// (docs/receivers.md, "Long fine stage: looks"; test_eight_point_refine_takes_no_noise_peak_at_its_first_look)
constexpr uint64_t REFINE_LOOK = KN_RX_FINE_FIRST;
constexpr uint64_t REFINE_LONG_FINE = 16 * REFINE_LOOK;
// Four points at one period per symbol look the same way for up to four looks: the code loop
// may take the first thousand periods to close in on a quarter-chip hand-off.
// (docs/receivers.md, "Long fine stage: four points"; test_one_period_symbols_refine_through_a_weak_first_look)
constexpr uint64_t REFINE_LONG_FOUR = 4 * REFINE_LOOK;
// The long stages search the M-th power's spectrum within LONG_WINDOW / sqrt(periods) of the
// lags' estimate (spread LAG_SPREAD / sqrt(periods)), peaks weighed by their distance from it.
// (docs/receivers.md, "Long fine stage: window around the lags' estimate";
// test_eight_point_refine_takes_no_noise_peak_at_its_first_look)
constexpr double LONG_WINDOW = 2.0;
constexpr double LAG_SPREAD = 0.4;
// The lags' spread falls as the period SNR rises: LAG_SNR_SPREAD / sqrt(SNR) / sqrt(periods).
// (docs/receivers.md, "Long fine stage: the gate over the lags' spread")
constexpr double LAG_SNR_SPREAD = 0.6;
// The long stage's gate at the first look.
// (docs/receivers.md, "Long fine stage: gates"; test_eight_point_refine_takes_no_noise_peak_at_its_first_look)
constexpr double REFINE_LONG_GATE = KN_RX_FINE_EIGHT_GATE;
// The same for the eighth power of symbol sums, whose noise-only spectra reach higher.
// (docs/receivers.md, "Long fine stage: gates"; test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
constexpr double REFINE_LONG_SYMBOL_GATE = 16.0;

// Carrier loop 1 after the hand-off: bandwidth and damping per code period, no frequency
// aid (the refine resolves the hand-off's residual; an aid left running feeds noise into
// the frequency estimate and slips the loop at low period SNR).
constexpr double CARRIER_BN = 0.01;
// Loop 1 for eight points at one code period per symbol after the refine: narrow, as every
// decision is taken at the period SNR.
// (docs/receivers.md, "Loop 1 bandwidths"; test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
constexpr double CARRIER_BN_EIGHT = 0.0014;
// Where the eighth power's peak took more than EIGHT_NARROW periods to clear, loop 1 starts at
// CARRIER_BN_EIGHT * EIGHT_NARROW / periods (its eighth power's SNR is as much lower).
// (docs/receivers.md, "Loop 1 bandwidths"; test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
constexpr uint64_t EIGHT_NARROW = 8192;
// Loop 1 for four points at one code period per symbol, from the refined frequency and phase.
// (docs/receivers.md, "Loop 1 bandwidths"; test_link_near_its_threshold_demodulates_at_coherent_theory)
constexpr double CARRIER_BN_FOUR = 0.004;

// Code periods per symbol, rounded to a whole number (1 below one).
uint64_t whole_periods_per_symbol(const dsss_receiver *r)
{
    const double p = kn_rx_periods_per_symbol(r->chip_rate, r->sf, r->symbol_rate);
    return p >= 1.0 && p < 1e6 ? (uint64_t)std::llround(p) : 1;
}

// Eight points, up to four periods per symbol: the refine runs its long fine stage, loop 1 runs
// narrow and carries the carrier, the demodulator's own carrier loop is off.
// (docs/receivers.md, "Eight points over one to four periods per symbol";
// test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
bool eight_few_periods(const dsss_receiver *r) { return r->m == 8 && whole_periods_per_symbol(r) <= 4; }

// The refine's fine stage looks from REFINE_LOOK periods on, up to long_fine_periods(r) of them,
// for eight points (above) and for four points at one code period per symbol.
bool long_refine(const dsss_receiver *r)
{
    return eight_few_periods(r) || (r->m == 4 && whole_periods_per_symbol(r) == 1);
}
uint64_t long_fine_periods(const dsss_receiver *r) { return r->m == 8 ? REFINE_LONG_FINE : REFINE_LONG_FOUR; }

// Two points over BLOCK_PERIODS to refine_fine(2) / 8 periods per symbol: the fine stage takes
// LONG_TWO_SYMBOLS whole symbols (a record of 256 periods left loop 1 off at a low period SNR).
// (docs/receivers.md, "Two points over long symbols"; test_async_receiver.py::test_long_symbols_at_a_low_period_snr)
constexpr uint64_t LONG_TWO_SYMBOLS = 64;
bool long_two(const dsss_receiver *r)
{
    const uint64_t pps = whole_periods_per_symbol(r);
    return r->m == 2 && pps >= BLOCK_PERIODS && pps * 8 <= refine_fine(2);
}
// The fine stage's record in periods (as a blob of that version holds it).
uint64_t fine_periods(const dsss_receiver *r, uint16_t version = DSRX_VERSION)
{
    if (version <= DSRX_VERSION_SHORT_FINE || !long_two(r)) return refine_fine(r->m);
    return std::max(refine_fine(2), LONG_TWO_SYMBOLS * whole_periods_per_symbol(r));
}

// Period sums the fine stage keeps, and the refine's longest span in periods.
uint64_t refine_sums_cap(const dsss_receiver *r, uint16_t version)
{
    return long_refine(r) ? long_fine_periods(r) : fine_periods(r, version);
}
uint64_t refine_max_periods(const dsss_receiver *r) { return 1 + REFINE_COARSE + refine_sums_cap(r); }
// The hand-off check's record: in the fine stage's first slots, not in use before it; null where
// they do not hold it.
float *hand_record(dsss_receiver *r)
{
    return 2 * refine_sums_cap(r) >= kn_rx_hand_store ? reinterpret_cast<float *>(r->refine_sums) : nullptr;
}

// Symbols that can wait for room in the output: the replay of a whole refine (its coarse stage
// and its record), and a margin for the live symbols of the same call (one per input sample
// fits any output sized by its input; only the replay comes from earlier input). Version 5
// blobs carry a queue of the record alone.
constexpr uint64_t QUEUE_SPARE = 256;
uint64_t queue_capacity(const dsss_receiver *r, uint16_t version)
{
    const uint64_t held = refine_sums_cap(r, version) + (version == DSRX_VERSION_NO_HEAD ? 0 : REFINE_COARSE);
    return held / whole_periods_per_symbol(r) + QUEUE_SPARE;
}

// Loop 1's bandwidth per code period: CARRIER_BN per block (or per symbol) where it steps on
// blocks, per period otherwise; four points at one period per symbol at CARRIER_BN_FOUR.
// (docs/receivers.md, "Loop 1 bandwidths"; test_long_two_point_symbols_keep_their_snr)
double carrier_bn(const dsss_receiver *r)
{
    if (r->m == 2) {
        const double long_two = kn_rx_long_two_bn(whole_periods_per_symbol(r));
        return long_two > 0.0 ? long_two : CARRIER_BN;
    }
    if (r->m == 4 && whole_periods_per_symbol(r) == 1) return CARRIER_BN_FOUR;
    const uint64_t B = loop1_block(r);
    return CARRIER_BN / (double)(B > 1 ? B : whole_periods_per_symbol(r));
}

// The demodulator's carrier loop only trims what loop 1 leaves: 0.01 per symbol for two points,
// 0.001 for four and eight, off for eight points at up to four periods per symbol.
// (docs/receivers.md, "Demodulator loops behind loop 1";
// test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
double demod_bn(const dsss_receiver *r)
{
    if (eight_few_periods(r)) return 0.0;
    return r->m > 2 ? 0.001 : 0.01;
}

// The demodulator's timing loop: 0.01 per symbol with several periods per symbol (it starts
// anywhere in the symbol), 0.005 with one.
// (docs/receivers.md, "Demodulator loops behind loop 1"; test_link_near_its_threshold_demodulates_at_coherent_theory)
double timing_bn(const dsss_receiver *r) { return whole_periods_per_symbol(r) >= 2 ? 0.01 : 0.005; }

// The held periods are replayed once the refine ends, the coarse stage's first, de-rotated by the
// refined carrier from the phase loop 1 restarts at, from a symbol start (`from`: the first in the
// record's sums).
// (docs/receivers.md, "Replay of the held periods"; test_two_period_symbols_replay_from_a_symbol_start)
void refine_hold_replay(dsss_receiver *r, uint64_t K, double res, double phase, uint64_t from)
{
    r->replay_periods = std::min(K, refine_sums_cap(r));
    const uint64_t pps = whole_periods_per_symbol(r);
    r->replay_from = (from + REFINE_COARSE) % pps;
    r->replay_phase = phase - res * (double)K + 0.5 * (res - r->refine_coarse);
    r->replay_step = res;
}

// Loop 1 restarts at the hand-off frequency plus `res` cycles per period, its bandwidth
// `bn` per period, its phase kept and then turned by `turns`, updating once per block of
// block_len periods (its bandwidth per update scaled to match), block_pos periods of the
// first block already gone.
void refine_restart(dsss_receiver *r, double res, double bn, double turns, uint64_t block_len, uint64_t block_pos)
{
    const uint32_t phase = r->car_loop.osc.phase;
    costas_init(&r->car_loop, r->period * block_len, bn * (double)block_len, CARRIER_ZETA,
                r->car_loop.start_freq + res / (double)r->period, 0.0);
    const double t = turns - std::floor(turns);
    r->car_loop.osc.phase = phase + (uint32_t)(uint64_t)std::llround(t * kn_turn);
    r->block_len = block_len;
    r->block_pos = block_pos;
    r->block_acc = kn_cf32(0.0f, 0.0f);
    r->refining = 0;
}

// The slow amplitude the demodulator's partials start at: the mean magnitude per segment
// of the refine's first `have` period sums (see docs/receivers.md, "amplitude").
double refine_mean_amp(const dsss_receiver *r, uint64_t have)
{
    return kn_rx_mean_magnitude(r->refine_sums, have, r->segments);
}

// The lags' spread times sqrt(periods): LAG_SPREAD, or LAG_SNR_SPREAD / sqrt(period SNR) where
// that is less (the period SNR read off the moments of the `have` period sums).
// (docs/receivers.md, "Long fine stage: the gate over the lags' spread";
// test_dsss_receiver.py::test_eight_points_one_period_clear_within_a_short_stream)
double lag_spread(const dsss_receiver *r, uint64_t have)
{
    const double db = kn_snr_m2m4_range(r->refine_sums, 0, have);
    if (!(db > -100.0)) return LAG_SPREAD;
    return std::min(LAG_SPREAD, LAG_SNR_SPREAD / std::sqrt(std::pow(10.0, std::min(db, 20.0) / 10.0)));
}

void refine_unshift(dsss_receiver *r);

// The long fine stage (eight points, one to four periods per symbol; four points, one) after `have` period
// sums: at a look, a clear peak (or the highest one at the end) ends the refine with loop 1
// at the residual and phase it gives. Each look's gate rises with the log of the record so that
// its chance of a noise peak stays as at the first. The phase is that at the end of the
// last summed code period; the oscillator already stands `late` samples past it, over
// which the carrier moved on by the residual.
void refine_long_look(dsss_receiver *r, uint64_t have, double late)
{
    // The looks fall on the refine's periods so far, the coarse stage's included, as the
    // asynchronous receiver's fall on its symbols since the hit: counted from the fine stage's
    // first period, each came 128 periods later and a stream of 2600 periods lost its last one.
    // (docs/receivers.md, "Long fine stage: looks from the hit"; test_eight_point_refine_far_off_the_hand_off)
    const uint64_t since = have + REFINE_COARSE;
    const bool last = have >= long_fine_periods(r);
    if (!kn_rx_fine_look(since) && !last) return;
    const int32_t m = r->m;
    const double nu = r->refine_coarse;
    const uint64_t pps = whole_periods_per_symbol(r);
    const double first = pps >= 2 ? REFINE_LONG_SYMBOL_GATE : m == 8 ? REFINE_LONG_GATE : REFINE_FINE_GATE;
    const double gate = last ? 0.0 : kn_rx_fine_gate(first, (double)since);
    double fine = nu, est = nu;
    uint64_t o = 0;
    bool clear;
    if (pps >= 2) {
        est = kn_rx_sums_symbol_residual(r->refine_sums, have, pps, nu);
        o = kn_rx_sums_symbol_offset(r->refine_sums, have, pps, est);
        clear = kn_rx_sums_long_symbol_residual(r->refine_sums, have, pps, o, est, gate, &fine);
    } else {
        const double centre = kn_rx_sums_coarse(r->refine_lags, r->segments);
        const double spread = lag_spread(r, have) / std::sqrt((double)(have + REFINE_COARSE));
        const double half = LONG_WINDOW / LAG_SPREAD * spread;
        clear = kn_rx_sums_long_residual(r->refine_sums, have, m, nu, centre, spread, half, gate, &fine);
    }
    if (!clear && !last) return;
    const double res = !clear ? est : pps >= 2 ? fine : kn_rx_sums_pick(r->refine_lags, r->segments, m, fine);
    // A peak clear at the first look is a strong link (the narrow loop would lag its phase wander);
    // a weak one needs it narrow, narrower still the longer its peak took.
    // (docs/receivers.md, "Loop 1 bandwidths"; test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
    const double bn = m != 8 || since == REFINE_LOOK ? carrier_bn(r)
                      : pps >= 2                    ? CARRIER_BN_EIGHT
                                                    : CARRIER_BN_EIGHT * std::min(1.0, (double)EIGHT_NARROW / (double)have);
    r->amp = refine_mean_amp(r, have);
    const uint64_t B = loop1_block(r);
    const uint64_t into = pps >= 2 ? (have + pps - o) % pps : 0;
    const double phase = pps >= 2 ? kn_rx_sums_symbol_phase(r->refine_sums, have, 8, pps, o, res, nu)
                                  : kn_rx_sums_phase(r->refine_sums, have, m, res, nu);
    refine_hold_replay(r, have, res, phase, pps >= 2 ? o : 0);
    refine_unshift(r);
    refine_restart(r, res, bn, phase + res * late / (double)r->period, B, into % B);
}

// Where loop 1 updates on blocks: four- and eight-point symbols of at least two periods
// whose start the refine can find (enough whole symbols in its span).
uint64_t loop1_block(const dsss_receiver *r)
{
    const uint64_t pps = whole_periods_per_symbol(r);
    return r->m > 2 && pps >= 2 && pps * 8 <= refine_fine(r->m) ? kn_rx_block_periods(pps) : 1;
}

// The sum of a period's g partials (of S), each turned back by nu cycles per period at its middle.
kn_cf32 period_sum(const kn_cf32 *p, uint64_t g, uint64_t S, double nu)
{
    std::complex<double> acc(0.0, 0.0);
    for (uint64_t i = 0; i < g; ++i)
        acc += std::complex<double>(p[i].real(), p[i].imag()) *
               std::polar(1.0, -KN_TWO_PI * nu * ((double)i + 0.5) / (double)S);
    return kn_cf32((float)acc.real(), (float)acc.imag());
}

// The oscillator's step (phase increments per sample) that the coarse shift adds.
uint32_t shift_inc(const dsss_receiver *r)
{
    return r->car_loop.osc.phase_inc - kn_freq_to_inc(r->car_loop.start_freq);
}

// Every refine: held at the hand-off frequency, a residual of half a cycle per period or more
// left the code loop's arms (summed over a period) at a fraction of their SNR for the whole fine
// stage, where it walked off the code (over long symbols, and at 0 dB per period under a clock
// 3 ppm off); once the coarse stage ends the oscillator runs at its residual, and the fine
// stage's partials are turned back to the hand-off's frame so that every estimate and the replay
// stay as they were. (docs/receivers.md, "Two points over long symbols", "The fine stage at the
// coarse residual"; test_async_receiver.py::test_long_symbols_at_a_low_period_snr,
// test_dsss_receiver.py::test_the_fine_stage_keeps_the_code_at_0db_with_the_clock_off)
void refine_shift(dsss_receiver *r)
{
    kn_acc_tune(&r->car_loop.osc, r->car_loop.start_freq + r->refine_coarse / (double)r->period);
    r->refine_shifted = 1;
}
// Back to the hand-off frequency and to the phase the oscillator would have had there.
void refine_unshift(dsss_receiver *r)
{
    if (!r->refine_shifted) return;
    r->car_loop.osc.phase -= shift_inc(r) * (uint32_t)(r->refine_shifted - 1);
    kn_acc_tune(&r->car_loop.osc, r->car_loop.start_freq);
    r->refine_shifted = 0;
}

// One code period's partials into the refine, the oscillator `late` samples past its end (its
// block starting block_start samples after the coarse shift, where there is one); at its end
// carrier loop 1 restarts at the hand-off frequency plus the estimated residual, its phase
// turned to the one the refine found where symbols span several periods.
void refine_take(dsss_receiver *r, const kn_cf32 *p, uint64_t g, double late, uint64_t block_start)
{
    const uint64_t S = r->segments, c = r->refine_count++;
    if (c == 0) return;
    std::vector<kn_cf32> back;
    if (r->refine_shifted) {
        // Each partial at its middle, `late` samples past the period's end standing for the block's end.
        const double f = (double)(int32_t)shift_inc(r) * kn_inv_turn, end = (double)block_start + (double)r->period - late;
        back.resize(g);
        for (uint64_t i = 0; i < g; ++i) {
            const double t = end - ((double)(g - i) - 0.5) * (double)r->period / (double)S;
            const std::complex<double> v = std::complex<double>(p[i].real(), p[i].imag()) *
                                           std::polar(1.0, KN_TWO_PI * std::fmod(f * t, 1.0));
            back[i] = kn_cf32((float)v.real(), (float)v.imag());
        }
        p = back.data();
    }
    if (g == S)
        for (uint64_t L = 1; L <= kn_rx_lag_count(S); ++L)
            for (uint64_t i = 0; i + L < S; ++i)
                r->refine_lags[L - 1] += std::complex<double>(p[i + L].real(), p[i + L].imag()) *
                                         std::complex<double>(p[i].real(), -p[i].imag());
    if (c <= REFINE_COARSE) {
        // Kept whole for the replay: their period sums need the coarse residual.
        kn_cf32 *h = r->refine_head + (c - 1) * S;
        std::copy_n(p, g, h);
        std::fill(h + g, h + S, kn_cf32(0.0f, 0.0f));
        if (c == REFINE_COARSE) {
            r->refine_coarse = kn_rx_sums_coarse(r->refine_lags, S);
            refine_shift(r);
        }
        return;
    }
    // Period sum taken to the coarse frequency within the period.
    const double nu = r->refine_coarse;
    if (c - REFINE_COARSE - 1 < refine_sums_cap(r)) r->refine_sums[c - REFINE_COARSE - 1] = period_sum(p, g, S, nu);
    if (long_refine(r)) return refine_long_look(r, c - REFINE_COARSE, late);
    if (r->refine_count < refine_max_periods(r)) return;
    const uint64_t K = fine_periods(r), pps = whole_periods_per_symbol(r);
    double res;
    if (pps >= 2) {
        // Several periods per symbol: the symbols' span places the residual, the M-th power of whole-symbol
        // blocks refines it; that of the period sums is not consulted (its noise peaks pass the gate).
        // (docs/receivers.md, "Several periods per symbol: the symbols' span";
        // test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
        const double span0 = kn_rx_sums_symbol_residual(r->refine_sums, K, pps, nu);
        const uint64_t o0 = kn_rx_sums_symbol_offset(r->refine_sums, K, pps, span0);
        const double span = kn_rx_sums_symbol_residual_at(r->refine_sums, K, pps, o0, nu);
        res = kn_rx_sums_block_residual(r->refine_sums, K, r->m, pps, span);
    } else {
        int32_t folded;
        const double fine = kn_rx_sums_fine_residual(r->refine_sums, K, r->m, pps, nu, &folded);
        res = folded ? kn_rx_sums_pick(r->refine_lags, S, r->m, fine) : fine;
    }
    if (pps >= 2) r->amp = refine_mean_amp(r, K);
    // Symbols start REFINE_COARSE + 1 + o periods into the refine; the next period is
    // number refine_periods(m), `into` periods into its symbol.
    const uint64_t B = loop1_block(r);
    const uint64_t o = pps >= 2 ? kn_rx_sums_symbol_offset(r->refine_sums, K, pps, res) : 0;
    const uint64_t into = pps >= 2 ? (K + pps - o) % pps : 0;
    // Four and eight points restart at the symbol sums' phase, two points at the squared period
    // sums' phase, so that replayed and live symbols share one constellation.
    // (docs/receivers.md, "Restart phase of loop 1"; test_eight_point_loop1_starts_at_the_phase_the_refine_found)
    const bool symbols = pps >= 2 && r->m > 2;
    const double phase = symbols ? kn_rx_sums_symbol_phase(r->refine_sums, K, r->m, pps, o, res, nu)
                                 : kn_rx_sums_phase(r->refine_sums, K, r->m, res, nu);
    refine_hold_replay(r, K, res, phase, o);
    refine_unshift(r);
    refine_restart(r, res, carrier_bn(r), phase + res * late / (double)r->period, B, into % B);
}

// Samples of the block just despread that lie past the end of a code period whose
// partials are followed by `later` more periods' in the block: past the loop's last wrap,
// plus a period per later one.
double late_samples(const dll *d, uint64_t P, uint64_t later)
{
    const double tail = d->phase_inc ? (double)d->phase / (double)d->phase_inc : 0.0;
    return tail + (double)(later * P);
}
bool replay_span(dsss_receiver *r, uint64_t &from, uint64_t &end)
{
    const uint64_t S = r->segments, K = r->replay_periods, H = REFINE_COARSE, pps = whole_periods_per_symbol(r);
    r->replay_periods = 0;
    if (!(r->amp > 0.0)) r->amp = refine_mean_amp(r, K);
    if (!(r->amp > 0.0) || !std::isfinite(r->amp)) return false;
    auto unheld = [&](uint64_t e) {
        return std::all_of(r->refine_head + e * S, r->refine_head + (e + 1) * S,
                           [](kn_cf32 v) { return v == kn_cf32(0.0f, 0.0f); });
    };
    from = r->replay_from;
    while (from < H && unheld(from)) from += pps;
    end = H + K;
    return true;
}

void replay_fill(dsss_receiver *r, uint64_t k0, uint64_t c)
{
    const uint64_t S = r->segments, H = REFINE_COARSE;
    const double scale = 1.0 / ((double)S * r->amp);
    for (uint64_t j = 0; j < c; ++j) {
        const uint64_t e = k0 + j;
        const kn_cf32 q = e < H ? period_sum(r->refine_head + e * S, S, S, r->refine_coarse) : r->refine_sums[e - H];
        const double t = r->replay_phase + r->replay_step * ((double)e - (double)H);
        const std::complex<double> v = std::complex<double>(q.real(), q.imag()) *
                                       std::polar(scale, -KN_TWO_PI * (t - std::floor(t)));
        std::fill_n(r->replay_partials + j * S, S, kn_cf32((float)v.real(), (float)v.imag()));
    }
}

} // namespace dsrx
