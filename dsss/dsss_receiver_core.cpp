// Continuous DSSS receiver: search, hand-off, and the tracking chain (carrier de-rotation,
// code loop partials, carrier update on the partials, rate converter, M-PSK receiver),
// with the "DSRX" blob.
#include "dsss/dsss_receiver_core.h"
#include "common/clib_common.h"
#include "dsss/kn_rx_period.h"
#include "dsss/rx_amplitude.h"
#include "dsss/rx_blob.h"
#include "dsss/rx_block_carrier.h"
#include "dsss/rx_refine.h"
#include "sync/snr_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

constexpr char DSRX_TAG[4] = {'D', 'S', 'R', 'X'};
constexpr uint16_t DSRX_VERSION = 8;
// Blobs without the coarse stage's partials and with the queue one record long.
constexpr uint16_t DSRX_VERSION_NO_HEAD = 5;
// Blobs whose two-point fine stage is refine_fine(2) periods at any symbol length.
constexpr uint16_t DSRX_VERSION_SHORT_FINE = 6;
// Blobs whose search engine has no accumulator along no drift ("ACQR" version 3).
constexpr uint16_t DSRX_VERSION_ONE_SUM = 7;
constexpr uint64_t FIELDS_AT = KN_BLOB_HDR;  // tracking .. pending, then the children
constexpr uint64_t CHILDREN_AT = 72;

// Code periods whose partials the tracking path gathers before it runs the converter and
// the demodulator on them.
constexpr uint64_t CHUNK_PERIODS = 64;

// Carrier refine after a hit: the first period is skipped, REFINE_COARSE give the coarse residual,
// refine_fine(m) after them the fine one (four times longer for four and eight points).
// (docs/receivers.md, "Refine record lengths"; test_link_near_its_threshold_demodulates_at_coherent_theory)
constexpr uint64_t REFINE_COARSE = 128;
constexpr uint64_t refine_fine(int32_t m) { return m == 2 ? 256 : 1024; }
// Eight points at one period per symbol: the fine stage looks from REFINE_LOOK periods on (as
// kn_rx_fine_look schedules) and ends at the first clear peak, at the latest after REFINE_LONG_FINE.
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
// The lags' spread falls as the period SNR rises: LAG_SNR_SPREAD / sqrt(SNR) / sqrt(periods)
// (0.40-0.60 over 2 to 64 segments, 4.75 to 9 dB, simulated).
constexpr double LAG_SNR_SPREAD = 0.6;
// The long stage's gate at the first look (a noise-only spectrum tops 14 times its level at one
// look in 440 there).
// (docs/receivers.md, "Long fine stage: gates"; test_eight_point_refine_takes_no_noise_peak_at_its_first_look)
constexpr double REFINE_LONG_GATE = KN_RX_FINE_EIGHT_GATE;
// The same for the eighth power of symbol sums, whose noise-only spectra reach higher.
// (docs/receivers.md, "Long fine stage: gates"; test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
constexpr double REFINE_LONG_SYMBOL_GATE = 18.0;

// Carrier loop 1 after the hand-off: bandwidth and damping per code period, no frequency
// aid (the refine resolves the hand-off's residual; an aid left running feeds noise into
// the frequency estimate and slips the loop at low period SNR).
constexpr double CARRIER_BN = 0.01;
constexpr double CARRIER_ZETA = kn_loop_damping;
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

// A freshly built chain, not yet installed.
struct chain {
    kn_rx_live live;
    kn_cf32 *partials = nullptr, *converted = nullptr;
    uint64_t partials_cap = 0, converted_cap = 0;
    std::complex<double> *lags = nullptr;
    kn_cf32 *replay = nullptr, *symbols = nullptr;
    kn_cf32 *head = nullptr;
};

void free_chain(chain &c)
{
    kn_rx_live_free(c.live);
    std::free(c.partials);
    std::free(c.converted);
    std::free(c.lags);
    std::free(c.replay);
    std::free(c.symbols);
    std::free(c.head);
    c = chain{};
}

// Room the code loop is given for one period: its segments, and a spare value or two for
// a period that the code rate stretches over one more segment boundary.
uint64_t period_room(uint64_t segments) { return 2 * segments + 2; }

double chain_rate(const dsss_receiver *r, uint64_t segments, uint64_t sps)
{
    return r->symbol_rate * (double)sps * (double)r->sf / ((double)segments * r->chip_rate);
}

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
bool one_period_eight(const dsss_receiver *r) { return r->m == 8 && whole_periods_per_symbol(r) <= 4; }

// The refine's fine stage looks from REFINE_LOOK periods on, up to long_fine_periods(r) of them,
// for eight points (above) and for four points at one code period per symbol.
bool long_refine(const dsss_receiver *r)
{
    return one_period_eight(r) || (r->m == 4 && whole_periods_per_symbol(r) == 1);
}
uint64_t long_fine_periods(const dsss_receiver *r) { return r->m == 8 ? REFINE_LONG_FINE : REFINE_LONG_FOUR; }

// Two points over BLOCK_PERIODS to refine_fine(2) / 8 periods per symbol: the fine stage takes
// LONG_TWO_SYMBOLS whole symbols (256 periods hold 12 of 20 periods, and at a period SNR of -3 to
// -4 dB their estimates left loop 1 a third of a cycle per symbol off, where it never locked).
// (docs/receivers.md, "Two points over long symbols"; test_dsss_receiver.py::test_long_symbols_at_a_low_period_snr)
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
uint64_t refine_sums_cap(const dsss_receiver *r, uint16_t version = DSRX_VERSION)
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
uint64_t queue_bound(const dsss_receiver *r, uint16_t version = DSRX_VERSION)
{
    const uint64_t held = refine_sums_cap(r, version) + (version == DSRX_VERSION_NO_HEAD ? 0 : REFINE_COARSE);
    return held / whole_periods_per_symbol(r) + QUEUE_SPARE;
}

uint64_t loop1_block(const dsss_receiver *r);

// Loop 1's bandwidth per code period: CARRIER_BN per block (or per symbol) where it steps on
// blocks, per period otherwise; four points at one period per symbol at CARRIER_BN_FOUR.
// (docs/receivers.md, "Loop 1 bandwidths"; test_long_two_point_symbols_keep_their_snr)
double carrier_bn(const dsss_receiver *r)
{
    if (r->m == 2) {
        const uint64_t pps = whole_periods_per_symbol(r);
        return pps >= BLOCK_PERIODS ? CARRIER_BN / (double)kn_rx_block_periods(pps) : CARRIER_BN;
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
    if (one_period_eight(r)) return 0.0;
    return r->m > 2 ? 0.001 : 0.01;
}

// The demodulator's timing loop: 0.01 per symbol with several periods per symbol (it starts
// anywhere in the symbol), 0.005 with one.
// (docs/receivers.md, "Demodulator loops behind loop 1"; test_link_near_its_threshold_demodulates_at_coherent_theory)
double timing_bn(const dsss_receiver *r) { return whole_periods_per_symbol(r) >= 2 ? 0.01 : 0.005; }

// Code loop, rate converter and M-PSK receiver in this order, and the path's scratch.
bool dsss_rx_build_chain(const dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n, double chip_phase,
                         chain &c)
{
    const double rate = chain_rate(r, segments, sps);
    if (!kn_rx_live_build(c.live, r->code, r->sf, r->spc, segments, chip_phase, rate, r->m, n, r->differential, sps,
                          demod_bn(r), timing_bn(r)))
        return false;
    uint64_t cap;
    if (!kn_mul_ok(CHUNK_PERIODS, segments, &cap) || !kn_add_ok(cap, period_room(segments), &cap)) return false;
    const double conv = std::floor((double)cap * rate) + 64.0;
    if (!(conv < (double)(KN_MAX_BYTES / sizeof(kn_cf32)))) return false;
    c.partials_cap = cap;
    c.converted_cap = (uint64_t)conv;
    c.partials = (kn_cf32 *)kn_calloc(c.partials_cap, sizeof(kn_cf32));
    c.converted = (kn_cf32 *)kn_calloc(c.converted_cap, sizeof(kn_cf32));
    c.lags = (std::complex<double> *)kn_calloc(kn_rx_lag_count(segments) + 1, sizeof(std::complex<double>));
    c.replay = (kn_cf32 *)kn_calloc(c.partials_cap, sizeof(kn_cf32));
    c.symbols = (kn_cf32 *)kn_calloc(c.converted_cap, sizeof(kn_cf32));
    uint64_t head;
    if (kn_mul_ok(REFINE_COARSE, segments, &head)) c.head = (kn_cf32 *)kn_calloc(head, sizeof(kn_cf32));
    return c.partials && c.converted && c.lags && c.replay && c.symbols && c.head;
}

// Builds a chain at chip phase `chip_phase` and Doppler `doppler_hz`; only when every part
// exists are the old parts released and the new ones, with a fresh carrier loop,
// installed. `refine` starts the carrier refine (a hand-off's Doppler is only as fine as
// the search's window). False leaves the receiver untouched.
bool dsss_rx_rebuild_chain(dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n, double chip_phase,
                           double doppler_hz, bool refine)
{
    chain c;
    if (!dsss_rx_build_chain(r, segments, sps, n, chip_phase, c)) {
        free_chain(c);
        return false;
    }
    chain old{{r->code_loop, r->rc, r->rx}, r->partials, r->converted, 0, 0, r->refine_lags, r->replay_partials,
              r->symbols, r->refine_head};
    free_chain(old);
    r->refine_lags = c.lags;
    r->refine_head = c.head;
    r->replay_partials = c.replay;
    r->symbols = c.symbols;
    r->replay_periods = 0;
    r->refining = refine ? 1 : 0;
    r->refine_count = 0;
    r->refine_coarse = 0.0;
    r->refine_shifted = 0;
    r->amp = 0.0;
    std::memset(r->refine_sums, 0, refine_sums_cap(r) * sizeof(kn_cf32));
    r->code_loop = c.live.code;
    r->rc = c.live.rc;
    r->rx = c.live.rx;
    r->partials = c.partials;
    r->partials_cap = c.partials_cap;
    r->converted = c.converted;
    r->converted_cap = c.converted_cap;
    costas_init(&r->car_loop, r->period, carrier_bn(r), CARRIER_ZETA, doppler_hz / ((double)r->spc * r->chip_rate),
                0.0);
    r->block_len = 1;
    r->block_pos = 0;
    r->block_acc = kn_cf32(0.0f, 0.0f);
    r->segments = segments;
    r->sps = sps;
    r->n = n;
    r->pending = 0;
    std::memset(r->pending_buf, 0, r->period * sizeof(kn_cf32));  // blobs of equal states are equal
    return true;
}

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
void refine_restart(dsss_receiver *r, double res, double bn, double turns, uint64_t block_len = 1,
                    uint64_t block_pos = 0)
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

// The long fine stage (eight points, one to four periods per symbol; four points, one) after `have` period
// sums: at a look, a clear peak (or the highest one at the end) ends the refine with loop 1
// at the residual and phase it gives. Each look's gate rises with the log of the record so that
// its chance of a noise peak stays as at the first. The phase is that at the end of the
// last summed code period; the oscillator already stands `late` samples past it, over
// which the carrier moved on by the residual.
void refine_long_look(dsss_receiver *r, uint64_t have, double late)
{
    if (!kn_rx_fine_look(have)) return;
    const int32_t m = r->m;
    const bool last = have >= long_fine_periods(r);
    const double nu = r->refine_coarse;
    const uint64_t pps = whole_periods_per_symbol(r);
    const double first = pps >= 2 ? REFINE_LONG_SYMBOL_GATE : m == 8 ? REFINE_LONG_GATE : REFINE_FINE_GATE;
    const double gate = last ? 0.0 : kn_rx_fine_gate(first, (double)have);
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
    const double bn = m != 8 || have == REFINE_LOOK ? carrier_bn(r)
                      : pps >= 2                    ? CARRIER_BN_EIGHT
                                                    : CARRIER_BN_EIGHT * std::min(1.0, (double)EIGHT_NARROW / (double)have);
    r->amp = refine_mean_amp(r, have);
    const uint64_t B = loop1_block(r);
    const uint64_t into = pps >= 2 ? (have + pps - o) % pps : 0;
    const double phase = pps >= 2 ? kn_rx_sums_symbol_phase(r->refine_sums, have, 8, pps, o, res, nu)
                                  : kn_rx_sums_phase(r->refine_sums, have, m, res, nu);
    refine_hold_replay(r, have, res, phase, pps >= 2 ? o : 0);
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

// Two points over long symbols: the refine's carrier is held at the hand-off frequency, and a
// residual of half a cycle per period or more left the code loop's arms (summed over a period)
// at a fraction of their SNR for the whole fine stage, where it walked off the code; once the
// coarse stage ends the oscillator runs at its residual, and the fine stage's partials are turned
// back to the hand-off's frame so that every estimate and the replay stay as they were.
// (docs/receivers.md, "Two points over long symbols"; test_dsss_receiver.py::test_long_symbols_at_a_low_period_snr)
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
            if (long_two(r)) refine_shift(r);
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

kn_symbol_queue waiting(dsss_receiver *r) { return {r->queue, r->queue_cap, r->queue_head, r->queued}; }

struct track_run {
    dsss_receiver *r;
    kn_cf32 *out;
    uint64_t cap, written = 0, np = 0, drop = 0;

    // Converter and demodulator on n partials (the first `drop` outputs are not symbols).
    void demodulate(const kn_cf32 *p, uint64_t n)
    {
        const uint64_t k = RateConverter_execute(r->rc, p, n, r->converted, r->converted_cap);
        const uint64_t s = mpsk_receiver_steps(r->rx, r->converted, k, r->symbols, r->converted_cap);
        const uint64_t d = std::min(drop, s);
        drop -= d;
        written += waiting(r).give(r->symbols + d, s - d, out + written, cap - written);
    }
    // `lead` zero samples into the demodulator; what it gives for them is not a symbol.
    void lead_demodulator(uint64_t lead)
    {
        if (lead == 0 || lead > r->converted_cap) return;
        std::fill_n(r->converted, lead, kn_cf32(0.0f, 0.0f));
        mpsk_receiver_steps(r->rx, r->converted, lead, r->symbols, r->converted_cap);
    }
    // The partials gathered so far.
    void flush()
    {
        if (np == 0) return;
        demodulate(r->partials, np);
        np = 0;
    }
    // The refine's held periods, once it has ended, ahead of every live period: the coarse
    // stage's (their sums taken now) and the record's, each as `segments` equal partials,
    // de-rotated by the refined carrier and scaled by the amplitude the live partials start
    // at (the record's mean where none is set yet: a single period's, as it was, can all but
    // cancel at the restart's phase step). Coarse-stage periods a version 5 blob did not
    // carry (all zero) are left out, whole symbols at a time.
    void replay()
    {
        const uint64_t S = r->segments, K = r->replay_periods, H = REFINE_COARSE, pps = whole_periods_per_symbol(r);
        r->replay_periods = 0;
        if (!(r->amp > 0.0)) r->amp = refine_mean_amp(r, K);
        if (!(r->amp > 0.0) || !std::isfinite(r->amp)) return;
        const double scale = 1.0 / ((double)S * r->amp);
        auto unheld = [&](uint64_t e) {
            return std::all_of(r->refine_head + e * S, r->refine_head + (e + 1) * S,
                               [](kn_cf32 v) { return v == kn_cf32(0.0f, 0.0f); });
        };
        uint64_t from = r->replay_from;
        while (from < H && unheld(from)) from += pps;
        // The fresh demodulator's input is delayed to put its strobes on the symbols (the replay starts on one);
        // its outputs before the replay's first symbol are dropped. Read at the live converter's own rate: its
        // last bits pick the converter's stages and delay.
        // (docs/receivers.md, "Timing start of a fresh demodulator"; test_replayed_symbols_are_right_from_the_first,
        // test_async_receiver.py::test_symbols_across_the_seam_are_whole)
        const timing_start ts = timing_lead(S, r->sps, r->n, pps, 0, RateConverter_get_rate(r->rc));
        lead_demodulator(ts.lead);
        drop = ts.first < 0 && ts.first != INT64_MIN ? (uint64_t)(-ts.first) : 0;
        for (uint64_t k0 = from; k0 < H + K; k0 += CHUNK_PERIODS) {
            const uint64_t c = std::min(CHUNK_PERIODS, H + K - k0);
            for (uint64_t j = 0; j < c; ++j) {
                const uint64_t e = k0 + j;
                const kn_cf32 q = e < H ? period_sum(r->refine_head + e * S, S, S, r->refine_coarse)
                                        : r->refine_sums[e - H];
                const double t = r->replay_phase + r->replay_step * ((double)e - (double)H);
                const std::complex<double> v = std::complex<double>(q.real(), q.imag()) *
                                               std::polar(scale, -KN_TWO_PI * (t - std::floor(t)));
                std::fill_n(r->replay_partials + j * S, S, kn_cf32((float)v.real(), (float)v.imag()));
            }
            demodulate(r->replay_partials, c * S);
        }
    }
    void period(const kn_cf32 *x)
    {
        const uint64_t shifted = r->refine_shifted ? r->refine_shifted - 1 : 0;
        kn_rx_derotate(&r->car_loop, x, r->period, r->derotated);
        if (r->refine_shifted) r->refine_shifted += r->period;
        float *hand = hand_record(r);
        if (r->refining && r->refine_count == 1) {
            const acq *e = r->engine;
            kn_rx_hand_start(r->code_loop, hand, r->sf, r->code_loop->code_phase0, r->chip_rate, r->cn0_dbhz_est,
                             e->cn0_dbhz, e->n_noncoh, e->hop, r->period);
        }
        const uint64_t K = hand ? std::min<uint64_t>(kn_rx_hand_periods(hand, r->sf), REFINE_COARSE) : 0;
        const uint64_t q = r->refine_count;
        const bool look = r->refining && q >= 1 && q <= K;
        if (look) kn_rx_hand_look(r->code_loop, r->derotated, r->period, r->refine_count, hand);
        kn_cf32 *dst = r->partials + np;
        const uint64_t k = kn_rx_despread_raw(r->code_loop, r->derotated, r->period, dst, r->partials_cap - np);
        // Period by period: while the refine runs its partials go to it alone.
        const uint64_t S = r->segments;
        uint64_t kept = 0;
        for (uint64_t at = 0; at < k; at += S) {
            const uint64_t g = std::min(S, k - at);
            if (r->refining) {
                refine_take(r, dst + at, g, late_samples(r->code_loop, r->period, (k - at - g) / S), shifted);
                if (r->replay_periods) replay();
                continue;
            }
            kn_rx_period_carrier_update(&r->car_loop, r->m, r->amp, r->block_len, r->block_pos, r->block_acc, dst + at,
                                        g);
            kn_rx_slow_amp_scale(&r->amp, dst + at, g, dst + kept);
            kept += g;
        }
        np += kept;
        if (look && r->refining) kn_rx_hand_settle(r->code_loop, q, hand);
        if (r->partials_cap - np < period_room(r->segments)) flush();
    }
};

// The tracking path over n samples: whole code periods through the chain, a partial one
// kept for the next call.
uint64_t dsss_rx_track_chain(dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    track_run t{r, out, cap};
    kn_rx_periods(r->pending_buf, &r->pending, r->period, x, n, [&](const kn_cf32 *p) { t.period(p); });
    t.flush();
    return t.written;
}

void free_receiver(dsss_receiver *r)
{
    chain c{{r->code_loop, r->rc, r->rx}, r->partials, r->converted, 0, 0, r->refine_lags, r->replay_partials,
            r->symbols, r->refine_head};
    free_chain(c);
    std::free(r->queue);
    acq_destroy(r->engine);
    std::free(r->refine_sums);
    std::free(r->derotated);
    std::free(r->pending_buf);
    std::free(r->code);
    std::free(r);
}

// The engine's stream position: samples it has consumed plus those waiting in its ring.
uint64_t engine_position(const acq *e) { return e->samples_consumed + kn_ring_readable(e->ring); }

} // namespace

KN_API dsss_receiver *dsss_receiver_create(const uint8_t *code, uint64_t sf, uint64_t spc, uint64_t m,
                                           uint64_t segments, uint64_t sps, double chip_rate, double symbol_rate,
                                           double cn0_dbhz, double pfa, double pd, double doppler_uncertainty,
                                           int32_t differential)
{
    if (!code || sf == 0 || !(chip_rate > 0) || !(symbol_rate > 0) || spc == 0 || (m != 2 && m != 4 && m != 8) ||
        segments == 0 || sps < 2 || sf > KN_MAX_BYTES)
        return nullptr;
    uint64_t P;
    if (!kn_mul_ok(sf, spc, &P)) return nullptr;
    dsss_receiver *r = (dsss_receiver *)kn_calloc(1, sizeof(dsss_receiver));
    if (!r) return nullptr;
    r->code = (uint8_t *)kn_calloc(sf, 1);
    if (r->code) std::memcpy(r->code, code, sf);
    r->sf = sf;
    r->spc = spc;
    r->m = (int32_t)m;
    r->differential = differential;
    r->chip_rate = chip_rate;
    r->symbol_rate = symbol_rate;
    r->period = P;
    if (r->code)
        r->engine = acq_create_continuous(r->code, sf, spc, 0, chip_rate, symbol_rate, cn0_dbhz, doppler_uncertainty,
                                          pfa, pd);
    // A signal stronger than the design is taken before a clock offset smears its code over the
    // later looks. (docs/receivers.md, "Early looks"; test_long_codes_hold_a_clock_far_off)
    if (r->engine && acq_enable_early_looks(r->engine) != KN_OK) {
        acq_destroy(r->engine);
        r->engine = nullptr;
    }
    if (r->engine) {
        r->derotated = (kn_cf32 *)kn_calloc(P, sizeof(kn_cf32));
        r->pending_buf = (kn_cf32 *)kn_calloc(P, sizeof(kn_cf32));
        r->refine_sums = (kn_cf32 *)kn_calloc(refine_sums_cap(r), sizeof(kn_cf32));
        r->queue_cap = queue_bound(r);
        r->queue = (kn_cf32 *)kn_calloc(r->queue_cap, sizeof(kn_cf32));
    }
    const int32_t n = (int32_t)std::min<uint64_t>(8, 2 * (sps / 2));
    if (!r->engine || !r->derotated || !r->pending_buf || !r->refine_sums || !r->queue ||
        !dsss_rx_rebuild_chain(r, segments, sps, n, 0.0, 0.0, false)) {
        free_receiver(r);
        return nullptr;
    }
    return r;
}

KN_API void dsss_receiver_destroy(dsss_receiver *r)
{
    if (r) free_receiver(r);
}

KN_API void dsss_receiver_reset(dsss_receiver *r)
{
    acq_reset(r->engine);
    // A chain that cannot be rebuilt leaves the current one; it is rebuilt at the next hit.
    dsss_rx_rebuild_chain(r, r->segments, r->sps, r->n, 0.0, 0.0, false);
    r->pending = 0;
    r->tracking = 0;
    r->queue_head = 0;
    r->queued = 0;
    r->search_count = 0;
    r->doppler_hz = 0.0;
    r->cn0_dbhz_est = 0.0;
}

KN_API uint64_t dsss_receiver_steps(dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    if (n == 0) return 0;
    const uint64_t w = waiting(r).pop(out, cap);
    out += w;
    cap -= w;
    if (r->tracking) return w + dsss_rx_track_chain(r, x, n, out, cap);
    r->search_count += n;
    const uint64_t T = r->search_count;
    acq_result_t hit;
    if (acq_push(r->engine, x, n, &hit, 1) == 0) return w;
    const uint64_t Tc = r->engine->samples_consumed;
    acq_handoff_t h;
    acq_build_handoff(r->engine, &hit, r->sf, r->spc, &h);
    // Without memory for the chain the receiver keeps searching from what follows the hit.
    if (!dsss_rx_rebuild_chain(r, r->segments, r->sps, r->n, h.chip_phase, h.doppler_hz, true)) return w;
    r->tracking = 1;
    r->doppler_hz = h.doppler_hz;
    r->cn0_dbhz_est = h.cn0_dbhz;
    if (float *hand = hand_record(r))
        kn_rx_hand_open(hand, r->sf, r->code_loop->code_phase0, r->chip_rate, r->cn0_dbhz_est, r->engine->cn0_dbhz,
                        r->engine->n_noncoh, r->engine->hop, r->period);
    kn_rx_search_over(r->engine);
    if (Tc >= T) return w;
    const uint64_t tail = std::min(T - Tc, n);
    return w + dsss_rx_track_chain(r, x + (n - tail), tail, out, cap);
}

KN_API uint64_t dsss_receiver_steps_max_out(const dsss_receiver *) { return 0; }

KN_API int32_t dsss_receiver_configure_search_raw(dsss_receiver *r, uint64_t doppler_bins, uint64_t n_noncoh)
{
    const int32_t rc = acq_configure_search_raw(r->engine, doppler_bins, n_noncoh);
    if (rc == KN_OK) r->search_count = 0;
    return rc;
}

KN_API void dsss_receiver_configure_lock_raw(dsss_receiver *r, double up_thresh, double down_thresh,
                                             uint64_t n_looks, double alpha, uint32_t n_up, uint32_t n_down)
{
    dll_configure_lock_raw(r->code_loop, up_thresh, down_thresh, n_looks, alpha, n_up, n_down);
}

KN_API int32_t dsss_receiver_configure_chain_raw(dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n)
{
    if (sps < 2 || n <= 0 || segments == 0 || sps % (uint64_t)n != 0) return KN_ERANGE;
    const kn_rx_restart at = kn_rx_chain_restart(r->code_loop, &r->car_loop, r->rx, r->pending, r->sf, r->spc,
                                                 r->sps, r->chip_rate, r->symbol_rate);
    return dsss_rx_rebuild_chain(r, segments, sps, n, at.chip_phase, at.f_hz, false) ? KN_OK : KN_ERANGE;
}

KN_API int32_t dsss_receiver_get_tracking(const dsss_receiver *r) { return r->tracking; }
KN_API double dsss_receiver_get_doppler_hz(const dsss_receiver *r) { return r->doppler_hz; }
KN_API double dsss_receiver_get_cn0_dbhz_est(const dsss_receiver *r) { return r->cn0_dbhz_est; }
KN_API uint64_t dsss_receiver_get_segments(const dsss_receiver *r) { return r->segments; }
KN_API uint64_t dsss_receiver_get_sps(const dsss_receiver *r) { return r->sps; }
KN_API int32_t dsss_receiver_get_n(const dsss_receiver *r) { return r->n; }
KN_API double dsss_receiver_get_chip_phase(const dsss_receiver *r) { return dll_get_code_phase(r->code_loop); }
KN_API double dsss_receiver_get_code_rate(const dsss_receiver *r) { return dll_get_code_rate(r->code_loop); }
KN_API double dsss_receiver_get_lock(const dsss_receiver *r) { return mpsk_receiver_get_lock(r->rx); }
KN_API double dsss_receiver_get_norm_freq(const dsss_receiver *r) { return mpsk_receiver_get_norm_freq(r->rx); }

// The refine's state after the pending buffer: refining, its period count, the coarse
// residual and the slow amplitude, then the lag sums, the fine stage's period sums and the
// coarse stage's partials (not in version 5).
uint64_t head_bytes(const dsss_receiver *r, uint16_t version)
{
    return version == DSRX_VERSION_NO_HEAD ? 0 : 8 * REFINE_COARSE * r->segments;
}
uint64_t refine_state_bytes(const dsss_receiver *r, uint16_t version = DSRX_VERSION)
{
    return 32 + 16 * kn_rx_lag_count(r->segments) + 8 * refine_sums_cap(r, version) + head_bytes(r, version);
}
// Then loop 1's block: its length and position (periods) and the sum so far.
constexpr uint64_t LOOP1_BLOCK_BYTES = 24;
// Last, the waiting symbols: their count, then the queue's slots, the waiting symbols
// first, oldest first, the rest zero.
uint64_t queue_state_bytes(const dsss_receiver *r, uint16_t version = DSRX_VERSION)
{
    return kn_rx_queue_bytes(queue_bound(r, version));
}
// From version 7 on, after the queue: the refine's shift count.
uint64_t shift_bytes(uint16_t version) { return version > DSRX_VERSION_SHORT_FINE ? 8 : 0; }

namespace {
auto parts(dsss_receiver *r, uint16_t version = DSRX_VERSION)
{
    return std::make_tuple(kn_rx_acq_part(r->engine, version <= DSRX_VERSION_ONE_SUM), KN_RX_NEST(&r->car_loop, costas),
                           KN_RX_NEST(r->code_loop, dll), KN_RX_NEST(r->rc, RateConverter),
                           KN_RX_NEST(r->rx, mpsk_receiver));
}
} // namespace

namespace {
uint64_t state_bytes(const dsss_receiver *r, uint16_t version)
{
    const uint64_t nested = std::apply([](const auto &...p) { return kn_rx_parts_bytes(p...); },
                                       parts(const_cast<dsss_receiver *>(r), version));
    return CHILDREN_AT + nested + 8 * r->period + refine_state_bytes(r, version) + LOOP1_BLOCK_BYTES +
           queue_state_bytes(r, version) + shift_bytes(version);
}
} // namespace

KN_API uint64_t dsss_receiver_state_bytes(const dsss_receiver *r) { return state_bytes(r, DSRX_VERSION); }
KN_API uint64_t dsss_receiver_state_bytes_of_version(const dsss_receiver *r, uint16_t version)
{
    return version >= DSRX_VERSION_NO_HEAD && version <= DSRX_VERSION ? state_bytes(r, version) : 0;
}

// The blob, described once for both directions: the receiver's own fields, the children's
// blobs in chain order, the pending samples, the refine's scalars and its two arrays, then
// loop 1's block.
namespace {
template <class IO, class R> void head_fields(IO &io, R &r)
{
    io.template as<uint64_t>(r.tracking).f(r.doppler_hz).f(r.cn0_dbhz_est).f(r.segments).f(r.sps);
    io.template as<int64_t>(r.n).f(r.pending);
}
template <class IO, class R> void refine_scalars(IO &io, R &r)
{
    io.template as<uint64_t>(r.refining).f(r.refine_count).f(r.refine_coarse).f(r.amp);
}
template <class IO, class R> void refine_arrays(IO &io, R &r, uint16_t version = DSRX_VERSION)
{
    io.bytes(r.refine_lags, 16 * kn_rx_lag_count(r.segments)).bytes(r.refine_sums, 8 * refine_sums_cap(&r, version));
    io.bytes(r.refine_head, head_bytes(&r, version));
}
template <class IO, class R> void block_fields(IO &io, R &r) { io.f(r.block_len).f(r.block_pos).f(r.block_acc); }
} // namespace

KN_API void dsss_receiver_get_state(const dsss_receiver *r, uint8_t *blob)
{
    kn_wr w{kn_blob_write_header(blob, DSRX_TAG, DSRX_VERSION, dsss_receiver_state_bytes(r))};
    head_fields(w, *r);
    w.p = std::apply([&](const auto &...p) { return kn_rx_parts_get(w.p, p...); },
                     parts(const_cast<dsss_receiver *>(r)));
    kn_rx_pending_get(w, r->pending_buf, r->period, r->pending);
    refine_scalars(w, *r);
    refine_arrays(w, *r);
    block_fields(w, *r);
    kn_rx_queue_get(w, r->queue, r->queue_cap, r->queue_head, r->queued);
    w.f(r->refine_shifted);
}

KN_API int32_t dsss_receiver_set_state(dsss_receiver *r, const uint8_t *blob)
{
    const uint16_t read = blob && std::memcmp(blob, DSRX_TAG, 4) == 0 ? kn_load<uint16_t>(blob + 4) : 0;
    const uint16_t v = read >= DSRX_VERSION_NO_HEAD && read < DSRX_VERSION ? read : DSRX_VERSION;
    const uint64_t total = state_bytes(r, v), queue_at = total - shift_bytes(v) - queue_state_bytes(r, v);
    if (kn_blob_check_header(blob, DSRX_TAG, v, total) != KN_OK) return KN_EREJECT;
    // The receiver's own fields are checked on a copy before anything is restored.
    dsss_receiver probe = *r;
    kn_rd rd{blob + FIELDS_AT};
    head_fields(rd, probe);
    const uint64_t tail = LOOP1_BLOCK_BYTES + queue_state_bytes(r, v) + shift_bytes(v);
    kn_rd rf{blob + total - refine_state_bytes(r, v) - tail};
    refine_scalars(rf, probe);
    kn_rd rb{blob + total - tail};
    block_fields(rb, probe);
    probe.refine_shifted = shift_bytes(v) ? kn_load<uint64_t>(blob + total - 8) : 0;
    if ((probe.refine_shifted && (!probe.refining || !long_two(r))) ||
        probe.refine_shifted > (refine_max_periods(r) + 2) * r->period)
        return KN_EREJECT;
    if (probe.segments != r->segments || probe.sps != r->sps || probe.n != r->n || probe.pending > r->period ||
        (uint64_t)(uint32_t)probe.tracking > 1 || (uint64_t)(uint32_t)probe.refining > 1 ||
        probe.refine_count > refine_max_periods(r) || !std::isfinite(probe.refine_coarse) ||
        !std::isfinite(probe.amp) || (probe.block_len != 1 && probe.block_len != loop1_block(r)) ||
        probe.block_pos >= probe.block_len || !std::isfinite(probe.block_acc.real()) ||
        !std::isfinite(probe.block_acc.imag()) ||
        kn_rx_queue_count(blob + queue_at) > queue_bound(r, v))
        return KN_EREJECT;
    const uint8_t *p = std::apply([&](const auto &...ps) { return kn_rx_parts_set(rd.p, ps...); }, parts(r, v));
    if (!p) return KN_EREJECT;
    kn_rd rd2{p};
    rd2.bytes(r->pending_buf, 8 * r->period);
    refine_scalars(rd2, *r);
    refine_arrays(rd2, *r, v);
    if (v == DSRX_VERSION_NO_HEAD) std::fill_n(r->refine_head, REFINE_COARSE * r->segments, kn_cf32(0.0f, 0.0f));
    // Older blobs hold a shorter fine record: the rest of it is still to come.
    std::fill(r->refine_sums + refine_sums_cap(r, v), r->refine_sums + refine_sums_cap(r), kn_cf32(0.0f, 0.0f));
    block_fields(rd2, *r);
    kn_rx_queue_set(rd2, r->queue, queue_bound(r, v), r->queue_head, r->queued);
    r->refine_shifted = probe.refine_shifted;
    kn_rd h{blob + FIELDS_AT};
    head_fields(h, *r);
    // The blob carries no search counter: the engine's own stream position is the count
    // the next hit's tail is measured against.
    r->search_count = engine_position(r->engine);
    return KN_OK;
}
