// The continuous receivers' carrier-loop updates on code-period and block sums: the
// synchronous receiver's period-end update (two points on the sign-stripped period sum, four
// and eight on the M-th power of blocks within a symbol) and the asynchronous receiver's
// block stage (blocks of every offset side by side, a hold and one retune, the one-period
// watch, the four-point weighted error).
#include "dsss/rx_block_carrier.h"

#include "common/clib_common.h"
#include "dsss/kn_rx_period.h"
#include "dsss/rx_fine_look.h"
#include "dsss/rx_async_refine.h"
#include "dsss/rx_refine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The carrier loop's period-end update on one code period's partials. For M = 2 their sum,
// with the data removed by its in-phase sign: a symbol spans whole code periods, so the
// period sum carries one symbol at the period SNR; deciding each partial alone would decide
// at the segment SNR, which at low period SNR turns the error into noise.
// For M = 4 and 8 the period sums are gathered into blocks of block_len periods within one
// symbol, and the loop steps once per block on the M-th power of the block sum at its own
// magnitude, z^M / |z|^(M-1), scaled by the expected block magnitude: near the threshold
// the nearest-point decision of a block (or its division by its own noisy magnitude)
// flattens the detector's slope while keeping its noise, and the loop slips.
void kn_rx_period_carrier_update(costas *car, int32_t m, double amp, uint64_t block_len, uint64_t &block_pos,
                                 kn_cf32 &block_acc, const kn_cf32 *p, uint64_t k)
{
    const kn_cf32 s = kn_rx_sum(p, k);
    const float sr = s.real(), si = s.imag();
    if (m == 2) {
        costas_period_update(car, kn_cf32(fabsf(sr), sr >= 0.0f ? si : -si));
        return;
    }
    block_acc += kn_cf32(sr, si);
    if (++block_pos < block_len) return;
    const std::complex<double> z(block_acc.real(), block_acc.imag());
    block_pos = 0;
    block_acc = kn_cf32(0.0f, 0.0f);
    const double mag = std::abs(z);
    if (!(mag > 0.0) || !std::isfinite(mag)) return;  // no phase: the oscillator runs on
    const double ref = amp > 0.0 ? amp * (double)k * (double)block_len : mag;
    const double e = std::pow(z / mag, m).imag() * mag / ((double)m * ref);
    const float ec = (float)std::clamp(e, -1.0, 1.0);
    costas_period_update(car, kn_cf32(sqrtf(1.0f - ec * ec), ec));
}

// Two points over long symbols: 0.01 per block of periods within a symbol. A wider loop on every
// period's sum below 0 dB per period wandered off an exact refine by a quarter cycle per symbol.
// (docs/receivers.md, "Two points over long symbols: loop 1's bandwidth"; test_long_symbols_at_a_low_period_snr)
constexpr double kLongTwoBnPerBlock = 0.01;
double kn_rx_long_two_bn(uint64_t pps)
{
    return pps >= BLOCK_PERIODS ? kLongTwoBnPerBlock / (double)kn_rx_block_periods(pps) : 0.0;
}

namespace adrx {

// Four and eight points over whole periods per symbol: loop 1 steps on the M-th power of symbol
// sums at the offset with the most energy, held, retuned once, then at kBlkBnPerPeriod.
// (docs/receivers.md, "Block stage: whole-symbol carrier updates"; test_four_and_eight_points_near_threshold)
constexpr double kBlkEnergyAlpha = 1.0 / 16.0, kBlkBnMax = 0.1, kBlkBnPerPeriod = 0.0025;
// The peak of the held blocks' M-th power spectrum must exceed this multiple of their
// power (noise alone reaches about ln(blocks) + 0.6 times it).
constexpr double kBlkGate = 8.0;
constexpr uint64_t kBlkFields = 5;
// Blocks held before the retune: about 512 code periods, at least 32 blocks; eight points at one
// period per symbol watch up to 8192 periods.
// (docs/receivers.md, "Block stage: whole-symbol carrier updates"; test_four_and_eight_points_near_threshold)
uint64_t block_hold_count(uint64_t B, int32_t m)
{
    if (B == 1 && m == 8) return 8192;
    return B ? std::max<uint64_t>(32, (512 + B - 1) / B) : 0;
}
double block_bn(uint64_t B) { return std::min(kBlkBnMax, kBlkBnPerPeriod * (double)B); }
// Doubles of the block state: each offset's fields, the held blocks' lag sum, their powers.
uint64_t block_doubles(uint64_t B, int32_t m) { return B > 0 ? kBlkFields * B + 2 + 2 * block_hold_count(B, m) : 0; }

void restart_blocks(async_dsss_receiver *r)
{
    r->blk_at = r->blk_pick = r->blk_n = 0;
    r->blk_ph0 = r->blk_inc0 = 0;
    r->blk_prev[0] = r->blk_prev[1] = 0.0;
    r->car_pow = r->car_coh = 0.0;
    if (r->blk) std::memset(r->blk_acc, 0, block_doubles(r->blk, r->m) * sizeof(double));
}

void block_align(async_dsss_receiver *r, uint64_t pick, double energy)
{
    if (r->blk < 2 || pick >= r->blk || !std::isfinite(energy)) return;
    r->blk_pick = pick;
    r->blk_acc[kBlkFields * pick + 4] = energy;
}

// Takes one period's sum into the blocks of every offset. Returns true when the block of
// the picked offset has just completed, with its sum in q and its lag products in lag
// (the loop is then updated on them), false otherwise.
bool block_take(async_dsss_receiver *r, kn_cf32 &q, std::complex<double> &lag)
{
    const uint64_t B = r->blk;
    const std::complex<double> v(q.real(), q.imag()), prev(r->blk_prev[0], r->blk_prev[1]);
    const std::complex<double> lp = v * std::conj(prev);
    for (uint64_t o = 0; o < B; ++o) {
        double *a = r->blk_acc + kBlkFields * o;
        a[0] += v.real();
        a[1] += v.imag();
        // The lag product with the period before belongs to the block unless the block starts here.
        if (o != r->blk_at) {
            a[2] += lp.real();
            a[3] += lp.imag();
        }
    }
    r->blk_prev[0] = v.real();
    r->blk_prev[1] = v.imag();
    r->blk_at = (r->blk_at + 1) % B;
    const uint64_t done = r->blk_at;
    double *a = r->blk_acc + kBlkFields * done;
    const std::complex<double> sum(a[0], a[1]);
    a[4] += kBlkEnergyAlpha * (std::norm(sum) - a[4]);
    const uint64_t was = r->blk_pick;
    for (uint64_t o = 0; o < B; ++o)
        if (r->blk_acc[kBlkFields * o + 4] > r->blk_acc[kBlkFields * r->blk_pick + 4]) r->blk_pick = o;
    // A new pick restarts the held blocks (they must be consecutive blocks of one offset).
    if (r->blk_pick != was && r->blk_n < block_hold_count(B, r->m)) r->blk_n = 0;
    lag = std::complex<double>(a[2], a[3]);
    a[0] = a[1] = a[2] = a[3] = 0.0;
    if (done != r->blk_pick) return false;
    q = kn_cf32((float)sum.real(), (float)sum.imag());
    return true;
}

// The residual carrier over the held blocks, cycles per block: the peak of the spectrum of
// their M-th powers (data removed; unambiguous over 1/M cycles per block), its M-fold
// ambiguity resolved by the lag products inside the blocks (data-free, unambiguous over
// a code period), or, with `near`, the branch nearest the held frequency; with `near` the
// held frequency stays (0) unless the peak holds kBlkMove times the power found there.
// NaN when the peak does not stand clear of the noise.
constexpr double kBlkMove = 2.0;
double block_residual(const async_dsss_receiver *r, uint64_t J, double gate = kBlkGate, bool near = false)
{
    const uint64_t B = r->blk;
    const double *lag = r->blk_acc + kBlkFields * B, *p = lag + 2;
    const double coarse = (double)B * std::atan2(lag[1], lag[0]) / KN_TWO_PI;
    double power = 0.0;
    for (uint64_t j = 0; j < J; ++j) power += p[2 * j] * p[2 * j] + p[2 * j + 1] * p[2 * j + 1];
    auto spectrum = [&](double f) {
        std::complex<double> acc(0.0, 0.0);
        for (uint64_t j = 0; j < J; ++j)
            acc += std::complex<double>(p[2 * j], p[2 * j + 1]) * std::polar(1.0, -KN_TWO_PI * std::fmod(f * (double)j, 1.0));
        return std::norm(acc);
    };
    uint64_t G = 1;
    while (G < 8 * J) G <<= 1;
    const double h = 1.0 / (double)G;
    uint64_t best = 0;
    if (!kn_rx_strongest_bin(reinterpret_cast<const std::complex<double> *>(p), J, G, best)) return NAN;
    double fb = (double)best * h;
    fb -= std::floor(fb + 0.5);
    const double pb = spectrum(fb);
    if (!(pb > gate * power)) return NAN;
    if (near && !(pb > kBlkMove * spectrum(0.0))) return 0.0;
    const double pm = spectrum(fb - h), pp = spectrum(fb + h), den = pm - 2.0 * pb + pp;
    if (den < 0.0) fb += 0.5 * h * (pm - pp) / den;
    const double m = (double)r->m, fine = fb / m;
    return near ? fine : fine + std::round((coarse - fine) * m) / m;
}

// Holds the picked block (its M-th power at the block's magnitude and its lag products);
// once block_hold_count consecutive blocks are held, retunes the loop by their residual (phase kept)
// at its tracking bandwidth. Returns true while the loop is still held.
bool block_hold(async_dsss_receiver *r, kn_cf32 q, std::complex<double> lag)
{
    const uint64_t J = block_hold_count(r->blk, r->m);
    if (r->blk_n >= J) return false;
    // The refine's fine stage found its tone: the loop tracks from that frequency at once (the held
    // blocks' own spectrum is far coarser near the floor).
    // (docs/receivers.md, "Block stage: a refined frequency holds"; test_floor_snr_holds_branch_and_phase)
    const carrier_acq *ca = r->carrier_acq;
    if (ca->ready && std::fabs(r->doppler_hz - r->coarse_doppler_hz - ca->freq_hz) > 1e-6) {
        r->blk_n = J;
        return false;
    }
    double *l = r->blk_acc + kBlkFields * r->blk, *p = l + 2 + 2 * r->blk_n;
    if (r->blk_n == 0) l[0] = l[1] = 0.0;
    l[0] += lag.real();
    l[1] += lag.imag();
    const std::complex<double> v(q.real(), q.imag());
    const double a = std::abs(v);
    const std::complex<double> w = a > 0.0 ? std::pow(v / a, r->m) * a : std::complex<double>(0.0, 0.0);
    p[0] = w.real();
    p[1] = w.imag();
    if (++r->blk_n < J) return true;
    // A refined frequency holds the branch and is only left for a peak well above the spectrum there;
    // the lag products decide only when the refine stage gave up.
    // (docs/receivers.md, "Block stage: a refined frequency holds"; test_floor_snr_holds_branch_and_phase)
    const double res = block_residual(r, J, kBlkGate, r->carrier_acq->ready != 0);
    const uint32_t phase = r->car_loop.osc.phase;
    // No clear peak: the loop stays held over a fresh set of blocks.
    if (std::isnan(res)) {
        r->blk_n = 0;
        return true;
    }
    costas_init(&r->car_loop, r->car_loop.period, block_bn(r->blk), kn_loop_damping,
                r->car_loop.osc.norm_freq + res / (double)r->car_loop.period, 0.0);
    r->car_loop.osc.phase = phase;
    return true;
}

// One period per symbol: the watched periods' M-th power is tested after kWatchFirst periods (eight
// points again every kWatchFirst) against ln(periods) + kWatchMargin; retuned once at a clear peak.
// (docs/receivers.md, "One period per symbol: the watch"; test_one_period_per_symbol_holds_lock)
constexpr uint64_t kWatchFirst = 512;
constexpr double kWatchMargin = 4.5;
void period_watch(async_dsss_receiver *r, kn_cf32 q, uint32_t ph, uint32_t inc)
{
    const uint64_t J = block_hold_count(1, r->m);
    if (r->blk_n >= J) return;
    if (r->blk_n == 0) {
        r->blk_ph0 = ph;
        r->blk_inc0 = inc;
    }
    const uint32_t ref = r->blk_ph0 + (uint32_t)r->blk_n * (uint32_t)r->period * r->blk_inc0;
    const double turn = (double)(uint32_t)(ph - ref) / kn_turn +
                        (double)(int32_t)(inc - r->blk_inc0) * 0.5 * (double)r->period / kn_turn;
    const std::complex<double> v = std::complex<double>(q.real(), q.imag()) * std::polar(1.0, KN_TWO_PI * turn);
    double *p = r->blk_acc + kBlkFields + 2 + 2 * r->blk_n;
    const double a = std::abs(v);
    const double weight = r->m == 8 ? a * a : a;
    const std::complex<double> w = a > 0.0 ? std::pow(v / a, r->m) * weight : std::complex<double>(0.0, 0.0);
    p[0] = w.real();
    p[1] = w.imag();
    const uint64_t held = ++r->blk_n;
    if (held < kWatchFirst || held % kWatchFirst != 0 || (r->m != 8 && held > kWatchFirst)) return;
    const double res = block_residual(r, held, std::log((double)held) + kWatchMargin);
    if (std::isnan(res)) return;
    r->blk_n = J;
    const double f0 = (double)(int32_t)r->blk_inc0 / kn_turn;
    const uint32_t phase = r->car_loop.osc.phase;
    costas_init(&r->car_loop, r->period, one_period_bn(r->m), kn_loop_damping, f0 + res / (double)r->period, 0.0);
    r->car_loop.osc.phase = phase;
}

// One period per symbol, four points: the phase error from w = |q|^2 e^{j 4 arg q}, scaled by the
// average of Re w so that the loop's gain is its design's at any period SNR.
// (docs/receivers.md, "Four points at one period per symbol: weighted error";
// test_ser_near_theory_at_three_db_period_snr)
double weighted_error(async_dsss_receiver *r, kn_cf32 q)
{
    const std::complex<double> v(q.real(), q.imag());
    const double p = std::norm(v);
    const std::complex<double> w = p > 0.0 ? std::polar(p, (double)r->m * std::arg(v)) : std::complex<double>(0.0, 0.0);
    constexpr double kAlpha = 1.0 / 200.0;
    if (r->car_pow == 0.0) {
        r->car_pow = p;
        r->car_coh = 0.0;
    }
    r->car_pow += kAlpha * (p - r->car_pow);
    r->car_coh += kAlpha * (w.real() - r->car_coh);
    const double level = std::max(r->car_coh, 0.02 * r->car_pow);
    const double e = level > 0.0 ? w.imag() / ((double)r->m * level) : 0.0;
    return std::atan(e);
}

// Symbol-sum carrier update (four and eight points, several periods per symbol) on one
// code period's sum q: into the blocks, the hold, then loop 1 on the picked block's sum.
void block_update(async_dsss_receiver *r, kn_cf32 q)
{
    std::complex<double> lag(0.0, 0.0);
    if (!block_take(r, q, lag) || block_hold(r, q, lag)) return;
    const double th =
        std::remainder((double)r->m * std::atan2((double)q.imag(), (double)q.real()), KN_TWO_PI) / (double)r->m;
    costas_period_update(&r->car_loop, kn_cf32((float)std::cos(th), (float)std::sin(th)));
}


// ---- live loop ---------------------------------------------------------------------
// Two points at two or three periods per symbol: loop 1 starts at kCarBnStart and narrows to
// kCarBnTrack over kCarBnPeriods periods (bandwidths per code period).
// (docs/receivers.md, "Two points: the live loop's start"; test_two_points_at_0db)
constexpr double kCarBnStart = 0.04, kCarBnTrack = 0.01, kCarBnPeriods = 500.0;
const double kCarBnStep = std::pow(kCarBnTrack / kCarBnStart, 1.0 / kCarBnPeriods);
constexpr double kPullBn = 0.04, kPullPeriods = 300.0;

// Two points over long symbols track at DsssReceiver's loop-1 bandwidth from the start.
double live_loop_bn(const async_dsss_receiver *r)
{
    const double pps = periods_per_symbol(r);
    const double long_two = r->m == 2 && pps >= 1.0 && pps < 1e6 ? kn_rx_long_two_bn((uint64_t)std::llround(pps)) : 0.0;
    return r->blk > 1                      ? block_bn(r->blk)
           : one_period(r) && r->m <= 4      ? kPullBn
           : r->blk == 1 || one_period(r)    ? one_period_bn(r->m)
           : long_two > 0.0                  ? long_two
                                             : kCarBnStart;
}

// The code Doppler from loop 1's frequency.
void code_aid(async_dsss_receiver *r)
{
    if (r->carrier_freq_hz > 0)
        dll_set_rate_aid(r->dll, costas_get_norm_freq(&r->car_loop) * (double)r->spc * r->chip_rate /
                                     r->carrier_freq_hz);
}

// One live period: de-rotate, despread into raw mean correlations, carrier update, code aid;
// returns the partials written at out.
// (docs/receivers.md, "Raw partials"; test_one_symbol_per_period_near_threshold)
uint64_t adr_track_period(async_dsss_receiver *r, const kn_cf32 *x, kn_cf32 *out, uint64_t room)
{
    const uint32_t ph = r->car_loop.osc.phase, inc = r->car_loop.osc.phase_inc;
    kn_rx_derotate(&r->car_loop, x, r->period, r->derot);
    const uint64_t k = kn_rx_despread_raw(r->dll, r->derot, r->period, out, room);
    if (k == 0) return 0;
    // The code loop's period ends drift against these periods of P samples: a period can
    // close no code period or two. The blocks count code periods (one per group of
    // segments), or a double period would shift them against the symbols.
    if (r->blk > 1) {
        const uint64_t S = r->segments;
        for (uint64_t at = 0; at < k; at += S) {
            kn_cf32 q(0.0f, 0.0f);
            for (uint64_t i = at; i < std::min(k, at + S); ++i) q += out[i];
            block_update(r, q);
        }
        code_aid(r);
        return k;
    }
    // Phase estimate from the period's sum raised to the modulation order, which strips
    // the data (the square for BPSK, the fourth and eighth powers for four and eight
    // points; single precision). The sum, not each partial, is raised: a power of a
    // segment partial, a few dB weaker than the period, loses far more to noise, and a
    // symbol edge inside the period only shortens the sum for BPSK.
    kn_cf32 q(0.0f, 0.0f);
    for (uint64_t i = 0; i < k; ++i) q += out[i];
    if (r->blk == 1) period_watch(r, q, ph, inc);
    double th;
    if (r->blk == 1 && one_period(r) && r->m == 4) {
        th = weighted_error(r, q);
    } else {
        q *= q;
        if (r->m >= 4) q *= q;
        if (r->m == 8) q *= q;
        th = std::atan2((double)q.imag(), (double)q.real()) / (double)r->m;
    }
    // One period per symbol, two and four points: the loop first pulls in the carrier's
    // phase with its frequency held at the refined value (phase steps only), narrowing from
    // kPullBn to its tracking bandwidth over kPullPeriods periods; a wide start that also
    // moves the frequency lets it random walk away from an exact refine (see
    // one_period_bn). Eight points, whose refine may leave a hertz or two, start at their
    // tracking bandwidth with the frequency free.
    const bool pulling = one_period(r) && r->m <= 4 && r->car_loop.bn > one_period_bn(r->m) * (1.0 + 1e-9);
    const double integ = r->car_loop.lf.integ;
    costas_period_update(&r->car_loop, kn_cf32((float)std::cos(th), (float)std::sin(th)));
    if (pulling) {
        r->car_loop.lf.integ = integ;
        kn_acc_tune(&r->car_loop.osc, integ / (double)r->car_loop.period / KN_TWO_PI);
        const double step = std::pow(one_period_bn(r->m) / kPullBn, 1.0 / kPullPeriods);
        costas_configure(&r->car_loop, std::max(one_period_bn(r->m), r->car_loop.bn * step), kn_loop_damping);
    }
    // Two points at two or three periods per symbol: the loop starts wide to pull in what the refine
    // stage left and narrows geometrically to its tracking bandwidth over about kCarBnPeriods
    // periods; the bandwidth reached is the loop's own (it travels in its blob).
    if (r->blk == 0 && !one_period(r) && r->car_loop.bn > kCarBnTrack) {
        costas_configure(&r->car_loop, std::max(kCarBnTrack, r->car_loop.bn * kCarBnStep), kn_loop_damping);
    }
    code_aid(r);
    return k;
}

} // namespace adrx
