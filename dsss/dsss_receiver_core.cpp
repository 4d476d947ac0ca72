// Continuous DSSS receiver: search, hand-off, and the tracking chain (carrier de-rotation,
// code loop partials, carrier update on the partials, rate converter, M-PSK receiver),
// with the "DSRX" blob.
#include "dsss/dsss_receiver_core.h"
#include "dsss/kn_rx_period.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char DSRX_TAG[4] = {'D', 'S', 'R', 'X'};
constexpr uint16_t DSRX_VERSION = 5;
constexpr uint64_t FIELDS_AT = KN_BLOB_HDR;  // tracking .. pending, then the children
constexpr uint64_t CHILDREN_AT = 72;

// Code periods whose partials the tracking path gathers before it runs the converter and
// the demodulator on them.
constexpr uint64_t CHUNK_PERIODS = 64;

// Carrier refine after a hit: the first period is skipped (the chain starts inside it),
// the next REFINE_COARSE give the coarse residual, the refine_fine(m) after them the fine
// one: the M-th power of four- and eight-point symbols loses far more to the noise than the
// square of two-point ones (at a period SNR of 3 dB, 0.036 against 0.17 of SNR per period
// sum), so their fine stage gathers four times longer.
constexpr uint64_t REFINE_COARSE = 128;
constexpr uint64_t refine_fine(int32_t m) { return m == 2 ? 256 : 1024; }
// Lags of the coarse stage: enough for its precision, bounded for long segment counts.
constexpr uint64_t REFINE_MAX_LAGS = 32;
// A fine peak below this multiple of the noise-only level is not trusted.
constexpr double REFINE_FINE_GATE = 12.0;
// Eight points at one code period per symbol: at a period SNR of 6 dB the eighth power of
// a period sum keeps about -28 dB of SNR, so its spectral peak needs some 10^4 periods to
// stand clear of the noise (at 8 dB about 2000, at 10 dB 1024). The fine stage looks every
// REFINE_LOOK periods and ends at the first clear peak, at the latest after
// REFINE_LONG_FINE, where it takes the highest peak as it stands.
constexpr uint64_t REFINE_LOOK = 1024;
constexpr uint64_t REFINE_LONG_FINE = 16 * REFINE_LOOK;
// Four points at one code period per symbol look the same way, from the same first look on
// (where their fourth power's peak stands at some 25 times the noise level at a period SNR
// of 3 dB with the code on time), for up to four looks: the code loop can start a quarter
// chip off (a hand-off between two samples at 2 samples per chip) and take most of the
// first thousand periods to close in, and a first record that a quarter-chip error has
// cut by 2.5 dB of period SNR kept its peak under the gate (8 at 1023 chips, 3 dB, a code
// offset of 0.4 samples), where the refine gave up on the coarse residual, some 40 Hz off,
// and every symbol after it was lost.
constexpr uint64_t REFINE_LONG_FOUR = 4 * REFINE_LOOK;
// The long stages search the M-th power's spectrum only within LONG_WINDOW / sqrt(periods)
// cycles per period of the lags' own estimate over every period so far, whose spread is
// LAG_SPREAD / sqrt(periods) (four segments: 0.41 at a period SNR of 1.75 dB, 0.26 at
// 4.75 dB, simulated): fewer bins searched, fewer noise peaks, and a gate lowered by the
// log of the share searched for the same chance of a false peak. At eight points, a period
// SNR of 6 dB and a code offset of 0.2 to 0.4 samples (2 samples per chip, 1023 chips),
// the highest peak taken at the end had been a noise one 29 to 52 Hz off on three seeds of
// eight; within the window it was the carrier's on all three (one at 0.5 samples still
// failed). Within the window the peaks are weighed against their distance from the lags'
// estimate: a noise peak 3 to 4 spreads off (16.6 and 18.1 times the noise level, against
// 15 and 12.3 for the carrier's own) had cleared the gate and was taken.
constexpr double LONG_WINDOW = 2.0;
constexpr double LAG_SPREAD = 0.4;
// The long stage's gate at the first look. Its grid holds four points per bin over 1024
// periods, where a noise-only spectrum tops 12 times its level at one look in 70 (a loop 1
// restarted on a noise frequency, its symbols random from the start) and 14 at one in 440;
// a clear peak stands at 30 to 46 there at 10 dB of period SNR.
constexpr double REFINE_LONG_GATE = 14.0;
// The same for the eighth power of symbol sums (512 of two periods at the first look):
// there noise-only spectra topped 13.5 and 14.0 times their level on two of ten random
// links at 6 dB per period (the second taken, loop 1 restarted 0.004 cycles per period
// off and lost every symbol), where clear peaks stood at 15 to 24.
constexpr double REFINE_LONG_SYMBOL_GATE = 18.0;

// Carrier loop 1 after the hand-off: bandwidth and damping per code period, no frequency
// aid (the refine resolves the hand-off's residual; an aid left running feeds noise into
// the frequency estimate and slips the loop at low period SNR).
constexpr double CARRIER_BN = 0.01;
constexpr double CARRIER_ZETA = 0.707;
// Loop 1 for eight points at one code period per symbol, after the refine: every decision
// is taken at the period SNR, where at 6 dB more than a quarter are wrong. Started at the
// refined frequency and phase, the loop slips a point within a few hundred periods at 0.01
// or 0.004 and within a few thousand at 0.002; at 0.0014 it held over 10^4 at 6 dB, and
// still pulls in what a short refine leaves at 8 to 10 dB (up to about 5e-5 cycles per
// period) within a few hundred symbols.
constexpr double CARRIER_BN_EIGHT = 0.0014;
// Where the eighth power's peak took more than EIGHT_NARROW periods to clear, loop 1 starts
// at CARRIER_BN_EIGHT * EIGHT_NARROW / periods: at 127 chips, 4 samples per chip, a period
// SNR of 6 dB and a code offset of half a sample (0.6 dB of correlation lost), the peak
// cleared only at the last look and loop 1 at 0.0014 slipped within a thousand symbols (SER
// 0.525, theory 0.28); at 0.0007 it held (0.326). Over 32 seeds of 127 and 1023 chips the
// losses moved by -0.4 to +0.3 dB otherwise.
constexpr uint64_t EIGHT_NARROW = 8192;
// Loop 1 for four points at one code period per symbol, from the refined frequency and
// phase: its fourth-power detector at 0.01 slipped a quarter turn about once in a few
// thousand periods at a period SNR of 3 dB (1023 chips at 4 samples per chip: every symbol
// of a window of 100 wrong from the 3174th of 5000 on); at 0.004 none of 32 links of 31,
// 127 and 1023 chips at 2 and 4 samples per chip slipped in 5000 symbols.
constexpr double CARRIER_BN_FOUR = 0.004;

// A freshly built chain, not yet installed.
struct chain {
    dll *code_loop = nullptr;
    RateConverter *rc = nullptr;
    mpsk_receiver *rx = nullptr;
    kn_cf32 *partials = nullptr, *converted = nullptr;
    uint64_t partials_cap = 0, converted_cap = 0;
    std::complex<double> *lags = nullptr;
    kn_cf32 *replay = nullptr, *symbols = nullptr;
};

void free_chain(chain &c)
{
    mpsk_receiver_destroy(c.rx);
    RateConverter_destroy(c.rc);
    dll_destroy(c.code_loop);
    std::free(c.partials);
    std::free(c.converted);
    std::free(c.lags);
    std::free(c.replay);
    std::free(c.symbols);
    c = chain{};
}

uint64_t refine_lags(uint64_t segments) { return std::min<uint64_t>(segments - 1, REFINE_MAX_LAGS); }

// Room the code loop is given for one period: its segments, and a spare value or two for
// a period that the code rate stretches over one more segment boundary.
uint64_t period_room(uint64_t segments) { return 2 * segments + 2; }

double chain_rate(const dsss_receiver *r, uint64_t segments, uint64_t sps)
{
    return r->symbol_rate * (double)sps * (double)r->sf / ((double)segments * r->chip_rate);
}

uint64_t periods_per_symbol(const dsss_receiver *r)
{
    const double p = r->chip_rate / ((double)r->sf * r->symbol_rate);
    return p >= 1.0 && p < 1e6 ? (uint64_t)std::llround(p) : 1;
}

// Eight points, one code period per symbol: the refine runs its long fine stage, loop 1
// runs narrow, and the demodulator's own carrier loop is off. That loop's eight-fold
// power detector keeps about -28 dB of SNR per symbol at 6 dB and -20 dB at 8 dB: at any
// bandwidth that follows a carrier it walks and slips even behind a loop 1 started at
// the true frequency; loop 1's decisions carry the carrier instead. The same with two to
// four periods per symbol, where the fine stage works on symbol sums: at 6 dB per period a
// 1024-period refine left loop 1 a residual it did not pull in, and at two periods 13 of 16
// random links lost every symbol (0.6 to 1.9 dB from theory on all 32 tried with the long
// stage); at four, a 1 ms code's block stage missed its gate and loop 1 held the 1.5 Hz the
// symbols' estimate left (every symbol lost; 1.6 dB with the long stage).
bool one_period_eight(const dsss_receiver *r) { return r->m == 8 && periods_per_symbol(r) <= 4; }

// The refine's fine stage looks every REFINE_LOOK periods, up to long_fine(r) of them,
// for eight points (above) and for four points at one code period per symbol.
bool long_refine(const dsss_receiver *r) { return one_period_eight(r) || (r->m == 4 && periods_per_symbol(r) == 1); }
uint64_t long_fine(const dsss_receiver *r) { return r->m == 8 ? REFINE_LONG_FINE : REFINE_LONG_FOUR; }

// Period sums the fine stage keeps, and the refine's longest span in periods.
uint64_t refine_sums_cap(const dsss_receiver *r) { return long_refine(r) ? long_fine(r) : refine_fine(r->m); }
uint64_t refine_max_periods(const dsss_receiver *r) { return 1 + REFINE_COARSE + refine_sums_cap(r); }

// Symbols that can wait for room in the output: the replay of a whole refine record, and a
// margin for the live symbols of the same call (one per input sample fits any output sized
// by its input; only the replay comes from earlier input).
constexpr uint64_t QUEUE_SPARE = 256;
uint64_t queue_bound(const dsss_receiver *r) { return refine_sums_cap(r) / periods_per_symbol(r) + QUEUE_SPARE; }

uint64_t loop1_block(const dsss_receiver *r);
// The least periods per block of the refine's block stage and of loop 1 (block_periods).
constexpr uint64_t BLOCK_PERIODS = 4;
uint64_t block_periods(uint64_t pps);
uint64_t symbol_offset(const kn_cf32 *q, uint64_t K, uint64_t pps, double res);
double refine_symbol_phase(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, uint64_t o, double res,
                           double coarse);

// Loop 1's bandwidth per code period. Four- and eight-point loops step on the M-th power of
// a block of periods within a symbol (loop1_block), or of each period where there is none,
// and keep CARRIER_BN per block, or per symbol: per period, at the period SNR, the power's
// noise would slip them. Per symbol on four-period blocks (0.0005 per period at 20 periods
// per symbol), the M-th power's gain at the floor (E cos(M theta) about 0.36 for eight
// points at 12 dB per block) left the loop so slow that a refine's residual of 0.1 Hz on a
// 127-chip code walked it to half a point and over in 200 symbols; per block it holds as
// it does where blocks are whole symbols.
// Two-point loops step on each period and, from BLOCK_PERIODS periods per symbol on, keep
// CARRIER_BN per block of block_periods(pps) periods as well: at CARRIER_BN per period, at a
// period SNR of 0 dB, their jitter (some 10 degrees) costs little where a symbol is one or
// a few periods but grows with the symbol's SNR: the symbols' SNR fell 1.0 to 1.2 dB short
// of the link's at 10 periods per symbol and 1.6 to 1.7 dB at 20 (beyond what the link's
// fractional delay takes), 0.6 and 1.0 per block. At two periods per symbol the narrower
// loop did worse (127 chips, 0 dB: a burst of 21 errors in 100 on one link of 8, 2.7 dB).
double carrier_bn(const dsss_receiver *r)
{
    if (r->m == 2) {
        const uint64_t pps = periods_per_symbol(r);
        return pps >= BLOCK_PERIODS ? CARRIER_BN / (double)block_periods(pps) : CARRIER_BN;
    }
    if (r->m == 4 && periods_per_symbol(r) == 1) return CARRIER_BN_FOUR;
    const uint64_t B = loop1_block(r);
    return CARRIER_BN / (double)(B > 1 ? B : periods_per_symbol(r));
}

// The demodulator's carrier loop bandwidth per symbol. Loop 1 already tracks the carrier;
// for four and eight points it does so on the M-th power at the symbol rate (symbol-aligned
// blocks, or the period where a symbol is one period), so the demodulator's own M-th power
// loop only trims what loop 1 leaves: at 0.01 its noise walked the constellation off (one
// period per four-point symbol), and behind loop 1 on eight-point symbols of four periods
// it drifted a point over the first 500 symbols (6 dB per period: SER 0.098 and 0.100 on
// two of eight random cases, 0.058 and 0.064 at 0.001, theory 0.031); with eight points
// at one period per symbol it is off (above).
double demod_bn(const dsss_receiver *r)
{
    if (one_period_eight(r)) return 0.0;
    return r->m > 2 ? 0.001 : 0.01;
}

// The demodulator's timing loop bandwidth per symbol. With several code periods per
// symbol the loop starts anywhere in the symbol, and from near half a symbol off it took
// up to 640 symbols to pull in at 0.005 (8-PSK, 20 periods per symbol, 6 dB per period: 10
// of 160 start offsets past 300 symbols); at 0.01 none of 80 took more than 262, and the
// symbols' error vector at the floors (BPSK 0 dB, QPSK 3 dB, 8-PSK 6 dB per period; two to
// twenty periods per symbol) moved by 0.05 dB at most. With one period per symbol the
// symbols are the period sums and the loop keeps 0.005.
double timing_bn(const dsss_receiver *r) { return periods_per_symbol(r) >= 2 ? 0.01 : 0.005; }

// Code loop, rate converter and M-PSK receiver in this order, and the path's scratch.
bool dsss_rx_build_chain(const dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n, double chip_phase,
                         chain &c)
{
    c.code_loop = dll_create(r->code, r->sf, r->spc, segments, chip_phase, kn_rx_code_pull_bn, kn_loop_damping, 0.5);
    if (!c.code_loop) return false;
    const double rate = chain_rate(r, segments, sps);
    c.rc = RateConverter_create(0, rate);
    if (!c.rc) return false;
    c.rx = mpsk_receiver_create((uint32_t)r->m, (uint64_t)n, 0, 8, (uint32_t)r->differential, 1024, (double)sps, 0.35,
                                demod_bn(r), 0.707, timing_bn(r), 0.3, 0.0, 0.05, 1);
    if (!c.rx) return false;
    uint64_t cap;
    if (!kn_mul_ok(CHUNK_PERIODS, segments, &cap) || !kn_add_ok(cap, period_room(segments), &cap)) return false;
    const double conv = std::floor((double)cap * rate) + 64.0;
    if (!(conv < (double)(KN_MAX_BYTES / sizeof(kn_cf32)))) return false;
    c.partials_cap = cap;
    c.converted_cap = (uint64_t)conv;
    c.partials = (kn_cf32 *)kn_calloc(c.partials_cap, sizeof(kn_cf32));
    c.converted = (kn_cf32 *)kn_calloc(c.converted_cap, sizeof(kn_cf32));
    c.lags = (std::complex<double> *)kn_calloc(refine_lags(segments) + 1, sizeof(std::complex<double>));
    c.replay = (kn_cf32 *)kn_calloc(c.partials_cap, sizeof(kn_cf32));
    c.symbols = (kn_cf32 *)kn_calloc(c.converted_cap, sizeof(kn_cf32));
    return c.partials && c.converted && c.lags && c.replay && c.symbols;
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
    chain old{r->code_loop, r->rc, r->rx, r->partials, r->converted, 0, 0, r->refine_lags, r->replay_partials,
              r->symbols};
    free_chain(old);
    r->refine_lags = c.lags;
    r->replay_partials = c.replay;
    r->symbols = c.symbols;
    r->replay_periods = 0;
    r->refining = refine ? 1 : 0;
    r->refine_count = 0;
    r->refine_coarse = 0.0;
    r->amp = 0.0;
    std::memset(r->refine_sums, 0, refine_sums_cap(r) * sizeof(kn_cf32));
    r->code_loop = c.code_loop;
    r->rc = c.rc;
    r->rx = c.rx;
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

// The carrier loop's period-end update on one code period's partials. For M = 2 their sum,
// with the data removed by its in-phase sign: a symbol spans whole code periods, so the
// period sum carries one symbol at the period SNR; deciding each partial alone would decide
// at the segment SNR, which at low period SNR turns the error into noise.
// For M = 4 and 8 the period sums are gathered into blocks of block_len periods within one
// symbol, and the loop steps once per block on the M-th power of the block sum at its own
// magnitude, z^M / |z|^(M-1), scaled by the expected block magnitude: near the threshold
// the nearest-point decision of a block (or its division by its own noisy magnitude)
// flattens the detector's slope while keeping its noise, and the loop slips.
void dsss_rx_carrier_update_from_partials(dsss_receiver *r, const kn_cf32 *p, uint64_t k)
{
    float sr = 0.0f, si = 0.0f;
    for (uint64_t i = 0; i < k; ++i) {
        sr += p[i].real();
        si += p[i].imag();
    }
    if (r->m == 2) {
        costas_period_update(&r->car_loop, kn_cf32(fabsf(sr), sr >= 0.0f ? si : -si));
        return;
    }
    r->block_acc += kn_cf32(sr, si);
    if (++r->block_pos < r->block_len) return;
    const std::complex<double> z(r->block_acc.real(), r->block_acc.imag());
    r->block_pos = 0;
    r->block_acc = kn_cf32(0.0f, 0.0f);
    const double mag = std::abs(z);
    if (!(mag > 0.0) || !std::isfinite(mag)) return;  // no phase: the oscillator runs on
    const double ref = r->amp > 0.0 ? r->amp * (double)k * (double)r->block_len : mag;
    const double e = std::pow(z / mag, r->m).imag() * mag / ((double)r->m * ref);
    const float ec = (float)std::clamp(e, -1.0, 1.0);
    costas_period_update(&r->car_loop, kn_cf32(sqrtf(1.0f - ec * ec), ec));
}

// Coarse residual, cycles per code period: the frequency at which the period energy of the
// segment partials, summed over the periods, peaks. The data (constant over a period)
// cancels in the lag products, so the estimate is unambiguous over the segment rate.
double refine_coarse_estimate(const std::complex<double> *lags, uint64_t S)
{
    const uint64_t nl = refine_lags(S);
    if (nl == 0) return 0.0;
    auto energy = [&](double nu) {
        double e = 0.0;
        for (uint64_t L = 1; L <= nl; ++L) {
            const double a = -KN_TWO_PI * nu * (double)L / (double)S;
            e += lags[L - 1].real() * std::cos(a) - lags[L - 1].imag() * std::sin(a);
        }
        return e;
    };
    const uint64_t G = std::max<uint64_t>(128, 32 * S);
    const double step = (double)S / (double)G;
    uint64_t best = 0;
    double eb = -INFINITY;
    for (uint64_t g = 0; g < G; ++g) {
        const double e = energy(-0.5 * (double)S + step * (double)g);
        if (e > eb) {
            eb = e;
            best = g;
        }
    }
    const double nu = -0.5 * (double)S + step * (double)best;
    const double em = energy(nu - step), ep = energy(nu + step), den = em - 2.0 * eb + ep;
    return den < 0.0 ? nu + 0.5 * step * (em - ep) / den : nu;
}

// The M-th power's estimate is known modulo 1/M cycles per period: of the values it
// stands for within a period's frequency of it, the one with the most period energy (lags
// of the whole refine).
double refine_pick(const std::complex<double> *lags, uint64_t S, int32_t m, double fine)
{
    const uint64_t nl = refine_lags(S);
    if (nl == 0) return fine;
    double best = fine, eb = -INFINITY;
    for (int32_t j = -m; j <= m; ++j) {
        const double nu = fine + (double)j / (double)m;
        double e = 0.0;
        for (uint64_t L = 1; L <= nl; ++L) {
            const double a = -KN_TWO_PI * nu * (double)L / (double)S;
            e += lags[L - 1].real() * std::cos(a) - lags[L - 1].imag() * std::sin(a);
        }
        if (e > eb) {
            eb = e;
            best = nu;
        }
    }
    return best;
}

// Where a symbol spans pps >= 2 code periods, most pairs of period sums L periods apart lie
// in one symbol and carry no data step: their mean product turns by L times the residual.
// Lags 1 up to pps / 2 (the lever arm against the share of pairs that straddle a symbol
// boundary) are unwrapped one on the next. The coarse value for one period per symbol.
double refine_symbol_estimate(const kn_cf32 *q, uint64_t K, uint64_t pps, double coarse)
{
    const uint64_t top = std::min<uint64_t>(8, pps / 2);
    double est = 0.0;
    for (uint64_t L = 1; L <= top && L < K; ++L) {
        std::complex<double> acc(0.0, 0.0);
        for (uint64_t k = L; k < K; ++k)
            acc += std::complex<double>(q[k].real(), q[k].imag()) *
                   std::complex<double>(q[k - L].real(), -q[k - L].imag());
        acc *= std::polar(1.0, -KN_TWO_PI * std::fmod(coarse * (double)L, 1.0));
        if (acc == std::complex<double>(0.0, 0.0)) break;
        const double turns = std::arg(acc) / KN_TWO_PI;  // L * residual, modulo 1
        est = (turns + std::nearbyint(est * (double)L - turns)) / (double)L;
    }
    return coarse + est;
}

// Where the M-th power of the period sums is lost in its noise and a symbol spans pps >= 2
// periods: the same power of block sums, B periods of one symbol each, whose SNR is B times
// the period SNR (an eight-point link at a period SNR of 6 dB, four periods per symbol: a
// clear peak from 1024 periods, where that of the period sums stays in the noise). B is
// the smallest divisor of pps from BLOCK_PERIODS on (pps itself below it), so that the
// blocks tile the symbols, found as the offset at which the block energy peaks, and the
// power is sampled every B periods. Its M-fold ambiguity, 1/(M B) cycles per period, is
// resolved around `est`, the estimate over the symbols' span (a few thousandths of a
// cycle per period off there). Each block enters at its own magnitude.
// A block peak under REFINE_FINE_GATE is still taken where it stands within the middle half
// of the interval, around `est`, above BLOCK_NEAR_GATE times the noise level. Restarted at
// `est` itself, loop 1 never pulls in what that leaves: eight points at a period SNR of
// 6 dB, 8 and 16 periods per symbol, `est` 0.003 to 0.005 cycles per period off (0.1 to 0.16
// cycles per block step of the eighth power, some 25 times the loop's lock range), and
// every symbol was lost (SER 0.85 on 1 to 2 of 4 random links, always where the block peak
// stood at 8 to 12 times the noise level, the expected height there being 17 to 21). The
// middle half holds some 128 noise-only bins of the 256 at 1024 periods in blocks of four,
// whose highest tops 9 times its level once in about 60.
constexpr double BLOCK_NEAR_GATE = 9.0;

uint64_t block_periods(uint64_t pps)
{
    if (pps <= BLOCK_PERIODS) return pps;
    uint64_t B = BLOCK_PERIODS;
    while (pps % B != 0) ++B;
    return B;
}

double refine_block_estimate(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, double est)
{
    const uint64_t B = block_periods(pps), per = pps / B;
    std::vector<std::complex<double>> z(K);
    for (uint64_t k = 0; k < K; ++k)
        z[k] = std::complex<double>(q[k].real(), q[k].imag()) *
               std::polar(1.0, -KN_TWO_PI * std::fmod(est * (double)k, 1.0));
    // Blocks at symbol offset o: periods o + j pps + b B .. + B - 1 for b < per.
    auto blocks = [&](uint64_t o, std::vector<std::complex<double>> &out) {
        out.clear();
        for (uint64_t s0 = o; s0 + pps <= K; s0 += pps)
            for (uint64_t b = 0; b < per; ++b) {
                std::complex<double> acc(0.0, 0.0);
                for (uint64_t i = 0; i < B; ++i) acc += z[s0 + b * B + i];
                out.push_back(acc);
            }
    };
    std::vector<std::complex<double>> w;
    uint64_t best_o = 0;
    double eb = -1.0;
    for (uint64_t o = 0; o < pps; ++o) {
        blocks(o, w);
        double e = 0.0;
        for (const auto &v : w) e += std::norm(v);
        if (e > eb) {
            eb = e;
            best_o = o;
        }
    }
    blocks(best_o, w);
    // Block j starts t_j periods into the refine.
    const uint64_t J = w.size();
    if (J < 2) return est;
    std::vector<std::complex<double>> p(J);
    std::vector<double> t(J);
    double power = 0.0;
    uint64_t j = 0;
    for (uint64_t s0 = best_o; s0 + pps <= K; s0 += pps)
        for (uint64_t b = 0; b < per; ++b, ++j) {
            const double a = std::abs(w[j]);
            p[j] = std::pow(w[j], m) / (a > 0.0 ? std::pow(a, m - 1) : 1.0);
            t[j] = (double)(s0 + b * B);
            power += std::norm(p[j]);
        }
    // Spectrum over the ambiguity interval in cycles per period of the M-th power.
    const double span = 1.0 / (double)B;
    auto spectrum = [&](double f) {
        std::complex<double> acc(0.0, 0.0);
        for (uint64_t i = 0; i < J; ++i) acc += p[i] * std::polar(1.0, -KN_TWO_PI * std::fmod(f * t[i], 1.0));
        return std::norm(acc);
    };
    const uint64_t G = 8 * J;
    const double h = span / (double)G;
    double fb = 0.0, pb = -1.0, fn = 0.0, pn = -1.0;
    for (uint64_t g = 0; g < G; ++g) {
        const double f = -0.5 * span + h * (double)g;
        const double v = spectrum(f);
        if (v > pb) {
            pb = v;
            fb = f;
        }
        if (std::fabs(f) < 0.25 * span && v > pn) {
            pn = v;
            fn = f;
        }
    }
    if (!(pb > REFINE_FINE_GATE * power)) {
        if (!(pn > BLOCK_NEAR_GATE * power)) return est;
        fb = fn;
        pb = pn;
    }
    const double pm = spectrum(fb - h), pp = spectrum(fb + h), den = pm - 2.0 * pb + pp;
    if (den < 0.0) fb += 0.5 * h * (pm - pp) / den;
    return est + fb / (double)m;
}

// The M-th power of each period sum, its data removed (each entering at |v|^2 for four and
// eight points), taken to the coarse frequency: z_k carries only the M-fold fine residual.
// Returns the sum of |z_k|^2, the spectrum's noise-only level.
double fold_powers(const kn_cf32 *q, uint64_t K, int32_t m, double coarse, std::vector<std::complex<double>> &z)
{
    z.resize(K);
    double power = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        const std::complex<double> v(q[k].real(), q[k].imag());
        const double a = std::abs(v);
        std::complex<double> w = std::pow(v, m);
        if (m > 2 && a > 0.0) w /= std::pow(a, m - 2);
        z[k] = w * std::polar(1.0, -KN_TWO_PI * std::fmod((double)m * coarse * (double)k, 1.0));
        power += std::norm(z[k]);
    }
    return power;
}

// |sum z_k e^(-j 2 pi f k)|^2.
double spectrum_at(const std::vector<std::complex<double>> &z, double f)
{
    std::complex<double> acc(0.0, 0.0), rot(1.0, 0.0);
    const std::complex<double> step = std::polar(1.0, -KN_TWO_PI * f);
    for (const auto &v : z) {
        acc += v * rot;
        rot *= step;
    }
    return std::norm(acc);
}

// The spectrum's peak near grid point f (spacing h, value pb there), by a parabola through
// it and its neighbours.
double peak_between(const std::vector<std::complex<double>> &z, double f, double h, double pb)
{
    const double pm = spectrum_at(z, f - h), pp = spectrum_at(z, f + h), den = pm - 2.0 * pb + pp;
    return den < 0.0 ? f + 0.5 * h * (pm - pp) / den : f;
}

// Fine residual around the coarse one: the peak of the spectrum of the M-th power of the
// period sums (data removed), searched over the M-fold ambiguity interval (`folded` set).
// When the peak does not stand clear of the noise (the M-th power's loss is large for four
// and eight points at low period SNR), the estimate over the symbols' span.
double refine_fine_estimate(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, double coarse, bool &folded)
{
    folded = false;
    std::vector<std::complex<double>> z;
    const double power = fold_powers(q, K, m, coarse, z);
    const uint64_t G = 4 * K;  // grid over [-1/2, 1/2) cycles per period of the M-th power
    uint64_t best = 0;
    double pb = -1.0;
    for (uint64_t g = 0; g < G; ++g) {
        const double p = spectrum_at(z, -0.5 + (double)g / (double)G);
        if (p > pb) {
            pb = p;
            best = g;
        }
    }
    if (!(pb > REFINE_FINE_GATE * power)) return refine_symbol_estimate(q, K, pps, coarse);
    folded = true;
    return coarse + peak_between(z, -0.5 + (double)best / (double)G, 1.0 / (double)G, pb) / (double)m;
}

// The strongest frequency of the spectrum of z (cycles per sample, in [-1/2, 1/2)), on a
// grid of at least four points per bin searched through an FFT and refined between its
// neighbours: true and `f` set when that peak clears `gate` times `power`, the spectrum's
// noise-only level; false otherwise or without memory. With `share` < 1 only that share of
// the band from `from` on is searched, and the gate is lowered by the log of the share (the
// same chance of a noise peak); the peak taken is the one where score(f, height over the
// noise level) is highest.
struct peak_height {
    double operator()(double, double h) const { return h; }
};
template <class S = peak_height>
bool clear_peak(const std::vector<std::complex<double>> &z, double power, double gate, double &f, double share = 1.0,
                double from = 0.0, S score = S{})
{
    const uint64_t K = z.size();
    uint64_t G = 1;
    while (G < 4 * K) G <<= 1;
    // Bin g of the transform of z_k (-1)^k is the spectrum at g / G - 1/2.
    std::vector<std::complex<double>> a(K);
    for (uint64_t k = 0; k < K; ++k) a[k] = (k & 1) ? -z[k] : z[k];
    uint64_t lo = 0, span = 0;
    if (share < 1.0) {
        lo = (uint64_t)std::floor((from - std::floor(from + 0.5) + 0.5) * (double)G) % G;
        span = (uint64_t)std::ceil(share * (double)G) + 1;
    }
    auto at = [&](uint64_t g, double p) { return score((double)g / (double)G - 0.5, p / power); };
    uint64_t best = 0;
    if (!kn_rx_strongest_bin(a.data(), K, G, best, lo, span, at)) return false;
    const double g = (double)best / (double)G - 0.5, pb = spectrum_at(z, g);
    if (!(pb > (gate + std::log(share)) * power)) return false;
    f = peak_between(z, g, 1.0 / (double)G, pb);
    return true;
}

// The fine residual of refine_fine_estimate for four and eight points at one period per
// symbol over a long record, searched within `half` cycles per period of the residual
// `centre` (the whole ambiguity interval when that covers it): true and `fine` set when the
// peak clears `gate` times the noise level; false, nothing set, otherwise or without memory.
bool refine_long_estimate(const kn_cf32 *q, uint64_t K, int32_t m, double coarse, double centre, double spread,
                          double half, double gate, double &fine)
{
    std::vector<std::complex<double>> z;
    const double power = fold_powers(q, K, m, coarse, z);
    const double share = std::min(1.0, 2.0 * (double)m * half), c = (double)m * (centre - coarse);
    // Within the window, the peak taken is the one that is likeliest given the lags too: its
    // height over the noise level less half its squared distance from `centre` in units of
    // the lags' spread `spread` (both are log-likelihoods of a weak tone).
    auto score = [&](double f, double h) {
        const double d = (f - c - std::floor(f - c + 0.5)) / (double)m;
        return h - 0.5 * (d / spread) * (d / spread);
    };
    double f;
    if (!clear_peak(z, power, gate, f, share, (double)m * (centre - coarse - half), score)) return false;
    fine = coarse + f / (double)m;
    return true;
}

// The M-th powers of the whole-symbol sums of the period sums q (symbols of pps periods
// from period o on, the residual `res` cycles per period taken out), each at its own
// magnitude: (w / |w|)^M |w|. Returns the sum of |w|^2, their spectrum's noise-only level.
double symbol_powers(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, uint64_t o, double res,
                     std::vector<std::complex<double>> &z)
{
    z.clear();
    double power = 0.0;
    for (uint64_t s0 = o; s0 + pps <= K; s0 += pps) {
        std::complex<double> w(0.0, 0.0);
        for (uint64_t i = 0; i < pps; ++i)
            w += std::complex<double>(q[s0 + i].real(), q[s0 + i].imag()) *
                 std::polar(1.0, -KN_TWO_PI * std::fmod(res * (double)(s0 + i), 1.0));
        const double a = std::abs(w);
        z.push_back(a > 0.0 ? std::pow(w / a, m) * a : std::complex<double>(0.0, 0.0));
        power += a * a;
    }
    return power;
}

// The same where an eight-point symbol spans pps periods: the eighth power of whole-symbol
// sums (symbols from period o on, each at its own magnitude), taken to `est`, the estimate
// over the symbols' span, whose ambiguity of 1/(8 pps) cycles per period it resolves around
// it. At 6 dB per period the eighth power of a symbol sum keeps over ten times the SNR of
// a period sum's: the period sums' peak still stood in its noise after 16384 periods on
// about half of sixteen random cases (loop 1 restarted 1286 Hz off on a 31-chip code, every
// symbol lost).
bool refine_long_symbol_estimate(const kn_cf32 *q, uint64_t K, uint64_t pps, uint64_t o, double est, double gate,
                                 double &fine)
{
    std::vector<std::complex<double>> z;
    const double power = symbol_powers(q, K, 8, pps, o, est, z);
    double f;
    if (z.size() < 2 || !clear_peak(z, power, gate, f)) return false;
    fine = est + f / (8.0 * (double)pps);
    return true;
}

// Carrier phase, in turns modulo 1/M, at the start of the period after K period sums,
// for a residual `nu` (cycles per period; the sums were turned within each period by
// `coarse`, which leaves them (nu - coarse) / 2 turns behind the period's start).
double refine_long_phase(const kn_cf32 *q, uint64_t K, int32_t m, double nu, double coarse)
{
    std::complex<double> acc(0.0, 0.0);
    for (uint64_t k = 0; k < K; ++k) {
        const std::complex<double> v(q[k].real(), q[k].imag());
        const double a = std::abs(v);
        if (!(a > 0.0)) continue;
        acc += std::pow(v, m) / std::pow(a, m - 2) *
               std::polar(1.0, -KN_TWO_PI * std::fmod((double)m * nu * (double)k, 1.0));
    }
    return std::arg(acc) / ((double)m * KN_TWO_PI) - 0.5 * (nu - coarse) + std::fmod(nu * (double)K, 1.0);
}

// The held period sums are replayed through the demodulator once the refine ends, de-rotated
// by the refined carrier: the first of the K sums at the phase `phase` (turns, at the start of
// the period after them, modulo 1/M, as refine_long_phase gives it) less K periods of the
// residual `res`, each sum carrying half a period of what `res` adds to the coarse turn it
// was taken at. Loop 1 restarts at the same phase, carried on to where its oscillator
// stands, so that replayed and live symbols share one constellation.
// Where the converter does not decimate, the replay starts at sum `from`, where the record's
// first whole symbol starts: started inside a symbol, the demodulator's symbol timing began
// up to half a symbol off, where its timing detector has no pull, and took up to 1700
// symbols to leave it (two periods per symbol, 0 dB per period, the record starting one
// period into a symbol: SER 0.5 over them, 0.176 over 5000; 3 of 32 links at 31 and 127
// chips had such a burst, none with the replay started on the symbol). A decimating
// converter delays the symbols by a rate-dependent share of one (at eight periods per
// symbol the best start was half a symbol in, the symbol's own start among the worst), so
// there the replay keeps its first sum.
void refine_hold_replay(dsss_receiver *r, uint64_t K, double res, double phase, uint64_t from)
{
    r->replay_periods = std::min(K, refine_sums_cap(r));
    r->replay_from = chain_rate(r, r->segments, r->sps) > 1.0 - 1e-9 ? std::min(from, r->replay_periods) : 0;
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
    r->car_loop.osc.phase = phase + (uint32_t)(uint64_t)std::llround(t * 4294967296.0);
    r->block_len = block_len;
    r->block_pos = block_pos;
    r->block_acc = kn_cf32(0.0f, 0.0f);
    r->refining = 0;
}

// The slow amplitude the demodulator's partials start at: the mean magnitude per segment
// of the refine's first `have` period sums. The first period after the restart straddles
// the oscillator's phase step and can all but cancel; taken as the start it left the
// symbols many times too large for a hundred periods (eight points, four periods per
// symbol: the first symbols out at three times the rest, whose eighth power then sets a
// constellation grid 20 degrees off for a whole 5000-symbol record).
double refine_mean_amp(const dsss_receiver *r, uint64_t have)
{
    double mag = 0.0;
    for (uint64_t k = 0; k < have; ++k)
        mag += std::abs(std::complex<double>(r->refine_sums[k].real(), r->refine_sums[k].imag()));
    return have ? mag / ((double)have * (double)r->segments) : 0.0;
}

// The long fine stage (eight points, one to four periods per symbol; four points, one) after `have` period
// sums: at a look, a clear peak (or the highest one at the end) ends the refine with loop 1
// at the residual and phase it gives. Each look's gate rises with the log of the record so that
// its chance of a noise peak stays as at the first. The phase is that at the end of the
// last summed code period; the oscillator already stands `late` samples past it, over
// which the carrier moved on by the residual.
void refine_long_look(dsss_receiver *r, uint64_t have, double late)
{
    if (have % REFINE_LOOK != 0) return;
    const int32_t m = r->m;
    const bool last = have >= long_fine(r);
    const double nu = r->refine_coarse;
    const uint64_t pps = periods_per_symbol(r);
    const double first = pps >= 2 ? REFINE_LONG_SYMBOL_GATE : m == 8 ? REFINE_LONG_GATE : REFINE_FINE_GATE;
    const double gate = last ? 0.0 : first + std::log((double)have / (double)REFINE_LOOK);
    double fine = nu, est = nu;
    uint64_t o = 0;
    bool clear;
    if (pps >= 2) {
        est = refine_symbol_estimate(r->refine_sums, have, pps, nu);
        o = symbol_offset(r->refine_sums, have, pps, est);
        clear = refine_long_symbol_estimate(r->refine_sums, have, pps, o, est, gate, fine);
    } else {
        const double centre = refine_coarse_estimate(r->refine_lags, r->segments);
        const double spread = LAG_SPREAD / std::sqrt((double)(have + REFINE_COARSE));
        const double half = LONG_WINDOW / std::sqrt((double)(have + REFINE_COARSE));
        clear = refine_long_estimate(r->refine_sums, have, m, nu, centre, spread, half, gate, fine);
    }
    if (!clear && !last) return;
    const double res = !clear ? est : pps >= 2 ? fine : refine_pick(r->refine_lags, r->segments, m, fine);
    // A peak clear at the first look is a strong link, where the narrow loop lags the slow
    // phase wander (127 chips at 14 dB period SNR: SER 0.064 / 0.020 at 0.0014 per period,
    // 0.013 / 0.008 at 0.01, theory 0.0067); a weak one needs it narrow to hold, and one
    // period per symbol whose peak took longer than EIGHT_NARROW periods to clear narrower
    // still, in proportion (its eighth power's SNR is as much lower).
    const double bn = m != 8 || have == REFINE_LOOK ? carrier_bn(r)
                      : pps >= 2                    ? CARRIER_BN_EIGHT
                                                    : CARRIER_BN_EIGHT * std::min(1.0, (double)EIGHT_NARROW / (double)have);
    r->amp = refine_mean_amp(r, have);
    const uint64_t B = loop1_block(r);
    const uint64_t into = pps >= 2 ? (have + pps - o) % pps : 0;
    const double phase = pps >= 2 ? refine_symbol_phase(r->refine_sums, have, 8, pps, o, res, nu)
                                  : refine_long_phase(r->refine_sums, have, m, res, nu);
    refine_hold_replay(r, have, res, phase, pps >= 2 ? o : 0);
    refine_restart(r, res, bn, phase + res * late / (double)r->period, B, into % B);
}

// Symbol offset within the refine's period sums q (K of them, turning by res cycles per
// period): the start, 0 .. pps - 1, at which whole-symbol sums hold the most energy (a sum
// that straddles a data step loses part of it).
uint64_t symbol_offset(const kn_cf32 *q, uint64_t K, uint64_t pps, double res)
{
    std::vector<std::complex<double>> z(K);
    for (uint64_t k = 0; k < K; ++k)
        z[k] = std::complex<double>(q[k].real(), q[k].imag()) *
               std::polar(1.0, -KN_TWO_PI * std::fmod(res * (double)k, 1.0));
    uint64_t best = 0;
    double eb = -1.0;
    for (uint64_t o = 0; o < pps; ++o) {
        double e = 0.0;
        for (uint64_t s0 = o; s0 + pps <= K; s0 += pps) {
            std::complex<double> acc(0.0, 0.0);
            for (uint64_t i = 0; i < pps; ++i) acc += z[s0 + i];
            e += std::norm(acc);
        }
        if (e > eb) {
            eb = e;
            best = o;
        }
    }
    return best;
}

// Where loop 1 updates on blocks: four- and eight-point symbols of at least two periods
// whose start the refine can find (enough whole symbols in its span).
uint64_t loop1_block(const dsss_receiver *r)
{
    const uint64_t pps = periods_per_symbol(r);
    return r->m > 2 && pps >= 2 && pps * 8 <= refine_fine(r->m) ? block_periods(pps) : 1;
}

// Carrier phase, in turns modulo 1/M, at the start of the period after K period sums, from
// the M-th power of whole-symbol sums (symbols from period o on, the residual `res` taken
// out; each at its own magnitude), as refine_long_phase does for single periods. Loop 1
// restarts there: restarted at the phase it happened to have, it started up to half a
// point off, where the M-th power's restoring force vanishes, and took some 250 symbols
// to leave it (eight points, four periods per symbol, 6 dB per period: 18 and 24 errors in
// the first 50 symbols, 3 and 6 from the found phase).
double refine_symbol_phase(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, uint64_t o, double res,
                           double coarse)
{
    std::vector<std::complex<double>> z;
    symbol_powers(q, K, m, pps, o, res, z);
    std::complex<double> acc(0.0, 0.0);
    for (const auto &v : z) acc += v;
    return std::arg(acc) / ((double)m * KN_TWO_PI) - 0.5 * (res - coarse) + std::fmod(res * (double)K, 1.0);
}

// One code period's partials into the refine, the oscillator `late` samples past its end;
// at its end carrier loop 1 restarts at the hand-off frequency plus the estimated residual,
// its phase turned to the one the refine found where symbols span several periods.
void refine_take(dsss_receiver *r, const kn_cf32 *p, uint64_t g, double late)
{
    const uint64_t S = r->segments, c = r->refine_count++;
    if (c == 0) return;
    if (g == S)
        for (uint64_t L = 1; L <= refine_lags(S); ++L)
            for (uint64_t i = 0; i + L < S; ++i)
                r->refine_lags[L - 1] += std::complex<double>(p[i + L].real(), p[i + L].imag()) *
                                         std::complex<double>(p[i].real(), -p[i].imag());
    if (c <= REFINE_COARSE) {
        if (c == REFINE_COARSE) r->refine_coarse = refine_coarse_estimate(r->refine_lags, S);
        return;
    }
    // Period sum taken to the coarse frequency within the period.
    const double nu = r->refine_coarse;
    std::complex<double> acc(0.0, 0.0);
    for (uint64_t i = 0; i < g; ++i)
        acc += std::complex<double>(p[i].real(), p[i].imag()) *
               std::polar(1.0, -KN_TWO_PI * nu * ((double)i + 0.5) / (double)S);
    if (c - REFINE_COARSE - 1 < refine_sums_cap(r))
        r->refine_sums[c - REFINE_COARSE - 1] = kn_cf32((float)acc.real(), (float)acc.imag());
    if (long_refine(r)) return refine_long_look(r, c - REFINE_COARSE, late);
    if (r->refine_count < refine_max_periods(r)) return;
    const uint64_t K = refine_fine(r->m), pps = periods_per_symbol(r);
    double res;
    if (pps >= 2) {
        // Several periods per symbol: the symbols' own span places the residual, the M-th
        // power of whole-symbol blocks refines it. The M-th power of the period sums is not
        // consulted: at the period SNR its noise peaks pass the gate (eight points, 6 dB,
        // four periods per symbol: a peak 0.012 cycles per period off the residual, loop 1
        // held 378 Hz off and every symbol lost, where the symbols' estimate was 0.008 off,
        // well within the blocks' +-1/(2 M B) = 1/64; two points, 0 dB, eight periods per
        // symbol: loop 1 restarted 460 Hz off a 31-chip code's carrier and took 700 symbols
        // to pull in).
        res = refine_block_estimate(r->refine_sums, K, r->m, pps, refine_symbol_estimate(r->refine_sums, K, pps, nu));
    } else {
        bool folded;
        const double fine = refine_fine_estimate(r->refine_sums, K, r->m, pps, nu, folded);
        res = folded ? refine_pick(r->refine_lags, S, r->m, fine) : fine;
    }
    if (pps >= 2) r->amp = refine_mean_amp(r, K);
    // Symbols start REFINE_COARSE + 1 + o periods into the refine; the next period is
    // number refine_periods(m), `into` periods into its symbol.
    const uint64_t B = loop1_block(r);
    const uint64_t o = pps >= 2 ? symbol_offset(r->refine_sums, K, pps, res) : 0;
    const uint64_t into = pps >= 2 ? (K + pps - o) % pps : 0;
    // Four and eight points restart at the symbol sums' phase (their M-th power gives no
    // pull back from half a point off). Two points restart at the squared period sums'
    // phase (the 12 twenty-period symbols a 256-period record holds gave one that left a
    // 31-chip stream at 0 dB with a tenth of its symbols wrong, SER 0.105 against 1e-10):
    // kept at its own, loop 1 settled on either lock point of its detector from a start
    // near a quarter turn off, and the replayed symbols came out half a turn from the live
    // ones (127 chips, 0 dB, one period per symbol: 1 seed of 8, SER 0.93 over the replay).
    const bool symbols = pps >= 2 && r->m > 2;
    const double phase = symbols ? refine_symbol_phase(r->refine_sums, K, r->m, pps, o, res, nu)
                                 : refine_long_phase(r->refine_sums, K, r->m, res, nu);
    refine_hold_replay(r, K, res, phase, o);
    refine_restart(r, res, carrier_bn(r), phase + res * late / (double)r->period, B, into % B);
}

// The demodulator takes the partials at about unit magnitude: divided by a slowly
// averaged amplitude (mean magnitude of the period sums per segment) rather than by each
// period's own noisy one.
constexpr double AMP_ALPHA = 1.0 / 64.0;

void scale_partials(dsss_receiver *r, const kn_cf32 *p, uint64_t g, kn_cf32 *out)
{
    float sr = 0.0f, si = 0.0f;
    for (uint64_t i = 0; i < g; ++i) {
        sr += p[i].real();
        si += p[i].imag();
    }
    const double a = std::sqrt((double)sr * sr + (double)si * si) / (double)(g ? g : 1);
    r->amp = r->amp > 0.0 ? r->amp + AMP_ALPHA * (a - r->amp) : a;
    const float inv = r->amp > 0.0 ? (float)(1.0 / r->amp) : 1.0f;
    for (uint64_t i = 0; i < g; ++i) out[i] = kn_cf32(p[i].real() * inv, p[i].imag() * inv);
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
    uint64_t cap, written = 0, np = 0;

    // Converter and demodulator on n partials.
    void demodulate(const kn_cf32 *p, uint64_t n)
    {
        const uint64_t k = RateConverter_execute(r->rc, p, n, r->converted, r->converted_cap);
        const uint64_t s = mpsk_receiver_steps(r->rx, r->converted, k, r->symbols, r->converted_cap);
        written += waiting(r).give(r->symbols, s, out + written, cap - written);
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
    // The refine's held period sums, once it has ended, ahead of every live period: each as
    // `segments` equal partials, de-rotated by the refined carrier and scaled by the
    // amplitude the live partials start at (the record's mean where none is set yet: a
    // single period's, as it was, can all but cancel at the restart's phase step).
    void replay()
    {
        const uint64_t S = r->segments, K = r->replay_periods;
        r->replay_periods = 0;
        if (!(r->amp > 0.0)) r->amp = refine_mean_amp(r, K);
        if (!(r->amp > 0.0) || !std::isfinite(r->amp)) return;
        const double scale = 1.0 / ((double)S * r->amp);
        // One period per symbol: the demodulator is fresh here, so its input is delayed to
        // put its strobes on the symbols (1023 chips, two points at 0 dB, eight streams:
        // 14.6, 9.6, 14.1, 13.9 and 13.1 wrong in the first hundreds of symbols against about
        // 10.5 later, without the delay).
        if (periods_per_symbol(r) == 1) lead_demodulator(timing_lead(S, r->sps, r->n).lead);
        for (uint64_t k0 = r->replay_from; k0 < K; k0 += CHUNK_PERIODS) {
            const uint64_t c = std::min(CHUNK_PERIODS, K - k0);
            for (uint64_t j = 0; j < c; ++j) {
                const double t = r->replay_phase + r->replay_step * (double)(k0 + j);
                const std::complex<double> v = std::complex<double>(r->refine_sums[k0 + j].real(),
                                                                    r->refine_sums[k0 + j].imag()) *
                                               std::polar(scale, -KN_TWO_PI * (t - std::floor(t)));
                std::fill_n(r->replay_partials + j * S, S, kn_cf32((float)v.real(), (float)v.imag()));
            }
            demodulate(r->replay_partials, c * S);
        }
    }
    void period(const kn_cf32 *x)
    {
        kn_rx_derotate(&r->car_loop, x, r->period, r->derotated);
        kn_cf32 *dst = r->partials + np;
        const uint64_t k = kn_rx_despread_raw(r->code_loop, r->derotated, r->period, dst, r->partials_cap - np);
        // Period by period: while the refine runs its partials go to it alone.
        const uint64_t S = r->segments;
        uint64_t kept = 0;
        for (uint64_t at = 0; at < k; at += S) {
            const uint64_t g = std::min(S, k - at);
            if (r->refining) {
                refine_take(r, dst + at, g, late_samples(r->code_loop, r->period, (k - at - g) / S));
                if (r->replay_periods) replay();
                continue;
            }
            dsss_rx_carrier_update_from_partials(r, dst + at, g);
            scale_partials(r, dst + at, g, dst + kept);
            kept += g;
        }
        np += kept;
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
    chain c{r->code_loop, r->rc, r->rx, r->partials, r->converted, 0, 0, r->refine_lags, r->replay_partials,
            r->symbols};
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
// residual and the slow amplitude, then the lag sums and the fine stage's period sums.
uint64_t refine_state_bytes(const dsss_receiver *r)
{
    return 32 + 16 * refine_lags(r->segments) + 8 * refine_sums_cap(r);
}
// Then loop 1's block: its length and position (periods) and the sum so far.
constexpr uint64_t LOOP1_BLOCK_BYTES = 24;
// Last, the waiting symbols: their count, then the queue's slots, the waiting symbols
// first, oldest first, the rest zero.
uint64_t queue_state_bytes(const dsss_receiver *r) { return 8 + 8 * r->queue_cap; }

KN_API uint64_t dsss_receiver_state_bytes(const dsss_receiver *r)
{
    return CHILDREN_AT + acq_state_bytes(r->engine) + costas_state_bytes(&r->car_loop) +
           dll_state_bytes(r->code_loop) + RateConverter_state_bytes(r->rc) + mpsk_receiver_state_bytes(r->rx) +
           8 * r->period + refine_state_bytes(r) + LOOP1_BLOCK_BYTES + queue_state_bytes(r);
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
template <class IO, class R> void refine_arrays(IO &io, R &r)
{
    io.bytes(r.refine_lags, 16 * refine_lags(r.segments)).bytes(r.refine_sums, 8 * refine_sums_cap(&r));
}
template <class IO, class R> void block_fields(IO &io, R &r) { io.f(r.block_len).f(r.block_pos).f(r.block_acc); }
} // namespace

KN_API void dsss_receiver_get_state(const dsss_receiver *r, uint8_t *blob)
{
    kn_wr w{kn_blob_write_header(blob, DSRX_TAG, DSRX_VERSION, dsss_receiver_state_bytes(r))};
    head_fields(w, *r);
    uint8_t *p = w.p;
    acq_get_state(r->engine, p);
    p += acq_state_bytes(r->engine);
    costas_get_state(&r->car_loop, p);
    p += costas_state_bytes(&r->car_loop);
    dll_get_state(r->code_loop, p);
    p += dll_state_bytes(r->code_loop);
    RateConverter_get_state(r->rc, p);
    p += RateConverter_state_bytes(r->rc);
    mpsk_receiver_get_state(r->rx, p);
    p += mpsk_receiver_state_bytes(r->rx);
    kn_wr w2{p};
    w2.bytes(r->pending_buf, 8 * r->period);
    refine_scalars(w2, *r);
    refine_arrays(w2, *r);
    block_fields(w2, *r);
    w2.f(r->queued);
    for (uint64_t i = 0; i < r->queue_cap; ++i)
        w2.f(kn_queue_in_order(r->queue, r->queue_cap, r->queue_head, r->queued, i));
}

KN_API int32_t dsss_receiver_set_state(dsss_receiver *r, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, DSRX_TAG, DSRX_VERSION, dsss_receiver_state_bytes(r)) != KN_OK) return KN_EREJECT;
    // The receiver's own fields are checked on a copy before anything is restored.
    dsss_receiver probe = *r;
    kn_rd rd{blob + FIELDS_AT};
    head_fields(rd, probe);
    const uint64_t tail = LOOP1_BLOCK_BYTES + queue_state_bytes(r);
    kn_rd rf{blob + dsss_receiver_state_bytes(r) - refine_state_bytes(r) - tail};
    refine_scalars(rf, probe);
    kn_rd rb{blob + dsss_receiver_state_bytes(r) - tail};
    block_fields(rb, probe);
    rb.f(probe.queued);
    if (probe.segments != r->segments || probe.sps != r->sps || probe.n != r->n || probe.pending > r->period ||
        (uint64_t)(uint32_t)probe.tracking > 1 || (uint64_t)(uint32_t)probe.refining > 1 ||
        probe.refine_count > refine_max_periods(r) || !std::isfinite(probe.refine_coarse) ||
        !std::isfinite(probe.amp) || (probe.block_len != 1 && probe.block_len != loop1_block(r)) ||
        probe.block_pos >= probe.block_len || !std::isfinite(probe.block_acc.real()) ||
        !std::isfinite(probe.block_acc.imag()) || probe.queued > r->queue_cap)
        return KN_EREJECT;
    const uint8_t *p = rd.p;
    if (acq_set_state(r->engine, p) != KN_OK) return KN_EREJECT;
    p += acq_state_bytes(r->engine);
    if (costas_set_state(&r->car_loop, p) != KN_OK) return KN_EREJECT;
    p += costas_state_bytes(&r->car_loop);
    if (dll_set_state(r->code_loop, p) != KN_OK) return KN_EREJECT;
    p += dll_state_bytes(r->code_loop);
    if (RateConverter_set_state(r->rc, p) != KN_OK) return KN_EREJECT;
    p += RateConverter_state_bytes(r->rc);
    if (mpsk_receiver_set_state(r->rx, p) != KN_OK) return KN_EREJECT;
    p += mpsk_receiver_state_bytes(r->rx);
    kn_rd rd2{p};
    rd2.bytes(r->pending_buf, 8 * r->period);
    refine_scalars(rd2, *r);
    refine_arrays(rd2, *r);
    block_fields(rd2, *r);
    rd2.f(r->queued);
    rd2.bytes(r->queue, 8 * r->queue_cap);
    r->queue_head = 0;
    kn_rd h{blob + FIELDS_AT};
    head_fields(h, *r);
    // The blob carries no search counter: the engine's own stream position is the count
    // the next hit's tail is measured against.
    r->search_count = engine_position(r->engine);
    return KN_OK;
}
