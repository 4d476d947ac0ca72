// The asynchronous receiver's refine stage: its chain (carrier oscillator frozen at the
// hand-off Doppler, code loop, rate converter, carrier acquisition), the fine stage's ring of
// kept samples and its estimates, and the kept stretch's symbols once the refine has ended.
#include "dsss/rx_async_refine.h"

#include "common/clib_common.h"
#include "dsss/kn_rx_period.h"
#include "dsss/rx_block_carrier.h"
#include "dsss/rx_kept.h"
#include "dsss/rx_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace adrx {

using cd = std::complex<double>;

// ---- refine chain ---------------------------------------------------------------------
struct refine_parts {
    costas car;
    dll *code = nullptr;
    RateConverter *rc = nullptr;
    carrier_acq *cacq = nullptr;
    kn_cf32 *part = nullptr, *conv = nullptr, *fine = nullptr;
    uint64_t part_cap = 0, conv_cap = 0, fine_cap = 0;
    void release()
    {
        dll_destroy(code);
        RateConverter_destroy(rc);
        carrier_acq_destroy(cacq);
        free(part);
        free(conv);
        free(fine);
        *this = refine_parts{};
    }
};

// Whole-number factor on the refine rate: the first multiple of the nominal rate that holds the
// hand-off's residual band and keeps the converter from decimating by eight or more.
// (docs/receivers.md, "Refine rate"; test_refined_doppler_over_the_refine_range)
double refine_factor(const async_dsss_receiver *r)
{
    const double nominal = (double)r->refine_samples_per_symbol * r->symbol_rate;
    const double window = r->chip_rate / (double)r->sf;
    const double partials = (double)r->refine_segments * window;
    const double need = std::max(6.0 * window + 4.0 * r->symbol_rate, partials / 7.5);
    const double q = std::ceil(need / nominal);
    return q > 1.0 && q < 1e9 ? q : 1.0;
}

// The fine stage keeps the refine stage's latest samples, at most kFineSymbols symbols of
// them and never more than the blocks the stage can average.
constexpr uint64_t kFineSymbols = 1024;

// Four and eight points at one period per symbol hold the fine stage, looking as kn_rx_fine_look
// schedules up to fine_long_symbols(m) symbols, and end at the first clear peak.
// (docs/receivers.md, "Long fine stage (async)"; test_eight_points_one_period_per_symbol_waits_for_a_clear_fine_peak)
double periods_per_symbol(const async_dsss_receiver *r)
{
    return kn_rx_periods_per_symbol(r->chip_rate, r->sf, r->symbol_rate);
}

bool one_period(const async_dsss_receiver *r) { return std::fabs(periods_per_symbol(r) - 1.0) <= 1e-9; }

// Eight points at two periods per symbol hold it too.
// (docs/receivers.md, "Long fine stage (async)"; test_four_and_eight_points_near_threshold)
bool holds_long_fine(const async_dsss_receiver *r)
{
    if (r->m >= 4 && one_period(r)) return true;
    return r->m == 8 && std::fabs(periods_per_symbol(r) - 2.0) <= 2e-9;
}

// Several periods per symbol, where the hold ends with carrier acquisition: without a clear tone the
// highest peak is taken and the kept stretch goes out, as DsssReceiver's last look does (dropped, it
// was every held symbol). (docs/receivers.md, "The hold's end at several periods per symbol";
// test_async_receiver.py::TestHeldSymbols::test_every_held_symbol_comes_out)
bool takes_highest_peak(const async_dsss_receiver *r)
{
    return !holds_long_fine(r) && periods_per_symbol(r) >= 2.0 - 1e-9;
}

uint64_t fine_capacity(const async_dsss_receiver *r, const carrier_acq *ca, double q)
{
    const double per_symbol = q * (double)r->refine_samples_per_symbol;
    const double blocks = (double)(ca->sequential ? ca->max_n_blocks : ca->blocks_needed);
    const double cap = holds_long_fine(r) ? (double)fine_long_symbols(r->m) * per_symbol
                                    : std::min(blocks * (double)ca->block_len, (double)kFineSymbols * per_symbol);
    return cap >= 0 && cap < 1e9 ? (uint64_t)cap : 0;
}

// Four and eight points over several code periods per symbol: the hold is sized in periods
// (kHoldPeriods, at least kHoldLeast symbols for the branch pick); one of kFineSymbols symbols
// outlasted streams of thousands of periods, which then gave no symbol at all. Eight points at
// two, whose fine stage looks on after it, too: their first look came after 2048 periods.
// (docs/receivers.md, "Hold for long symbols"; test_every_held_symbol_comes_out)
constexpr double kHoldPeriods = 1024.0, kHoldLeast = 128.0;
double held_symbols(const async_dsss_receiver *r)
{
    const double k = (double)kFineSymbols, pps = periods_per_symbol(r);
    if (r->m <= 2 || pps < 2.0 - 1e-9) return k;
    return std::clamp(kHoldPeriods / pps, kHoldLeast, k);
}

// The refine tests at the blocks needed 1 dB below the hit's C/N0 or at the design, the fewer, and
// last 3 dB below it (it reads high near the threshold), within design - 3 to design + 6 dB.
// (docs/receivers.md, "Carrier acquisition's block counts from the hit's C/N0"; test_symbols_come_out_whatever_the_design)
constexpr double kHitEarlyDb = 1.0, kHitHighDb = 3.0, kDesignHighDb = 3.0, kDesignLowDb = 6.0;

// Carrier acquisition of the refine chain designed for cn0 dB-Hz; null when it cannot be built.
// Four and eight points: the block count is raised until the data's spectral scatter leaves the
// fine stage's branch pick safe, within blocks of kFineSymbols symbols.
// (docs/receivers.md, "Carrier acquisition's block count for four and eight points"; test_four_and_eight_points)
carrier_acq *refine_carrier_acq(const async_dsss_receiver *r, double cn0)
{
    const double q = refine_factor(r);
    const double R = q * (double)r->refine_samples_per_symbol * r->symbol_rate;
    const double amp = std::sqrt(std::pow(10.0, (cn0 - r->refine_design_margin_db) / 10.0) / R);
    carrier_acq *c = carrier_acq_create(r->refine_zero_pad, 0, nullptr, 0, r->refine_sequential, r->refine_max_n_blocks,
                                        R, r->symbol_rate, R / (q * (double)r->refine_n_fft), 0.0f, r->pfa, r->pd, amp);
    if (c && r->m > 2) {
        const double window = r->chip_rate / (double)r->sf;
        const double per_block = (double)r->refine_n_fft / (double)r->refine_samples_per_symbol;
        const double most = std::ceil(held_symbols(r) / per_block);
        const double esn0 = std::pow(10.0, (cn0 - r->refine_design_margin_db) / 10.0) / r->symbol_rate;
        const double rho = kn_rx_fine_coherence(esn0, r->m);
        const double fine = rho > 0 ? std::ceil((4.0 * kFineClear / rho + 1.0) / per_block) : most;
        carrier_acq_design_spread(c, r->symbol_rate, 0.01 * 0.5 * window, (uint64_t)std::min(fine, most));
        carrier_acq_design_spread(c, r->symbol_rate, r->symbol_rate / (6.0 * r->m), (uint64_t)most);
    }
    return c;
}

bool adr_build_refine_chain(const async_dsss_receiver *r, double phi, double fd, refine_parts *o)
{
    const double q = refine_factor(r);
    const double R = q * (double)r->refine_samples_per_symbol * r->symbol_rate;
    costas_init(&o->car, r->period, 0.04, kn_loop_damping, fd / ((double)r->spc * r->chip_rate), 0.0);
    o->code = kn_rx_code_loop(r->code, r->sf, r->spc, r->refine_segments, phi);
    if (o->code && r->carrier_freq_hz > 0) dll_set_rate_aid(o->code, fd / r->carrier_freq_hz);
    const double rate = R * (double)r->sf / ((double)r->refine_segments * r->chip_rate);
    o->rc = o->code ? RateConverter_create(0, rate) : nullptr;
    // Room for the weakest signal the design admits; the hit's own C/N0 sets an earlier test.
    o->cacq = o->rc ? refine_carrier_acq(r, r->cn0_dbhz - kDesignHighDb) : nullptr;
    // Room for two code periods' partials: the code loop's period ends drift against the
    // periods of P samples, so one period can close two code periods (as in the live chain).
    o->part_cap = 2 * r->refine_segments;
    const double cc = o->rc ? std::floor((double)o->part_cap * RateConverter_get_rate(o->rc)) : 0.0;
    const bool fits = cc >= 0 && cc < 1e15;
    o->conv_cap = (fits ? (uint64_t)cc : 0) + 64;
    o->part = o->cacq && fits ? (kn_cf32 *)kn_calloc(o->part_cap, sizeof(kn_cf32)) : nullptr;
    o->conv = o->part ? (kn_cf32 *)kn_calloc(o->conv_cap, sizeof(kn_cf32)) : nullptr;
    o->fine_cap = o->conv ? fine_capacity(r, o->cacq, q) : 0;
    o->fine = o->fine_cap ? (kn_cf32 *)kn_calloc(o->fine_cap, sizeof(kn_cf32)) : nullptr;
    if (!o->conv || (o->fine_cap && !o->fine)) {
        o->release();
        return false;
    }
    return true;
}

uint64_t refine_blocks(const async_dsss_receiver *r, double cn0)
{
    carrier_acq *c = refine_carrier_acq(r, cn0);
    const uint64_t n = c ? c->blocks_needed : 0;
    carrier_acq_destroy(c);
    return n;
}

void adr_refine_counts(const async_dsss_receiver *r, double est, uint64_t *needed, uint64_t *test_at)
{
    const double lo = r->cn0_dbhz - kDesignHighDb, hi = r->cn0_dbhz + kDesignLowDb;
    *test_at = 0;
    if (!(est > 0.0) || !std::isfinite(est)) {
        *needed = refine_blocks(r, lo);
        return;
    }
    // The design's own count stays one of the tests (the estimate reads low on strong signals).
    const uint64_t design = refine_blocks(r, r->cn0_dbhz);
    const uint64_t early = std::min(design, refine_blocks(r, std::min(std::max(est - kHitEarlyDb, lo), hi)));
    *needed = std::max(design, refine_blocks(r, std::min(std::max(est - kHitHighDb, lo), hi)));
    if (early && early < *needed) *test_at = early;
}

void adr_refine_measured(async_dsss_receiver *r)
{
    uint64_t needed, test_at;
    adr_refine_counts(r, r->cn0_dbhz_est, &needed, &test_at);
    if (!r->carrier_acq || !needed) return;
    r->carrier_acq->blocks_needed = needed;
    r->carrier_acq->test_at = test_at;
}

void free_refine_chain(async_dsss_receiver *r)
{
    dll_destroy(r->refine_dll);
    RateConverter_destroy(r->refine_rc);
    carrier_acq_destroy(r->carrier_acq);
    free(r->refine_part);
    free(r->refine_conv);
    free(r->refine_fine);
}

void install_refine(async_dsss_receiver *r, refine_parts &p)
{
    free_refine_chain(r);
    r->refine_car_loop = p.car;
    r->refine_dll = p.code;
    r->refine_rc = p.rc;
    r->carrier_acq = p.cacq;
    r->refine_part = p.part;
    r->refine_part_cap = p.part_cap;
    r->refine_conv = p.conv;
    r->refine_conv_cap = p.conv_cap;
    r->refine_fine = p.fine;
    r->refine_fine_cap = p.fine_cap;
    r->refine_fine_count = 0;
    p = refine_parts{};
}

bool adr_rebuild_refine_chain(async_dsss_receiver *r, double phi, double fd)
{
    refine_parts p;
    if (!adr_build_refine_chain(r, phi, fd, &p)) return false;
    install_refine(r, p);
    r->refine_count = 0;
    r->pending = 0;
    r->amp_lag[0] = r->amp_lag[1] = 0.0;
    r->amp_count = 0;
    return true;
}

bool refine_finished(const carrier_acq *ca)
{
    return ca->ready || ca->blocks >= (ca->sequential ? ca->max_n_blocks : ca->blocks_needed);
}

// Appends the refine stage's rate-converted samples to the fine stage's ring.
void fine_record(async_dsss_receiver *r, const kn_cf32 *y, uint64_t j)
{
    const uint64_t C = r->refine_fine_cap;
    if (C == 0) return;
    if (j > C) {
        r->refine_fine_count += j - C;
        y += j - C;
        j = C;
    }
    uint64_t at = r->refine_fine_count % C;
    while (j) {
        const uint64_t k = std::min(j, C - at);
        std::memcpy((void *)(r->refine_fine + at), y, k * sizeof(kn_cf32));
        r->refine_fine_count += k;
        y += k;
        j -= k;
        at = 0;
    }
}


// The fine stage's kept samples.
kn_rx_kept kept(const async_dsss_receiver *r)
{
    const double rate = (double)(uint64_t)refine_factor(r) * (double)r->refine_samples_per_symbol * r->symbol_rate;
    return {r->refine_fine, r->refine_fine_cap, r->refine_fine_count,
            (uint64_t)refine_factor(r) * r->refine_samples_per_symbol, rate, r->symbol_rate, r->m};
}

double fine_residual(const async_dsss_receiver *r, double f0, double gate, bool *clear, double near)
{
    const kn_rx_kept k = kept(r);
    int32_t c = 0;
    const double f = kn_rx_kept_fine_residual(&k, f0, gate, &c, near);
    if (clear) *clear = c != 0;
    return f;
}

// The estimate that picks the fine stage's branch (Hz against the frozen carrier): with one
// code period per symbol the symbols' energy peak, whether or not carrier acquisition
// detected; otherwise carrier acquisition's result. NAN when there is none (the stage
// gives up).
double branch_estimate(const async_dsss_receiver *r)
{
    if (one_period(r)) {
        const kn_rx_kept kr = kept(r);
        const double fe = kn_rx_kept_energy_residual(&kr, 2.0 * r->chip_rate / (double)r->sf);
        if (!std::isnan(fe)) return fe;
    }
    return r->carrier_acq->ready ? r->carrier_acq->freq_hz : NAN;
}

// One period per symbol, where the symbols' energy picks the branch: an early test of carrier
// acquisition that did not pass still ends the refine when the fine stage's tone stands clear.
// (docs/receivers.md, "One period per symbol: the early test"; TestEarlyHit::test_early_hit_sizes_the_refine)
// Past the hand-off check's periods the tone is looked for at every block, the gate raised by the
// log of the looks: the early test, sized 15 dB under the hit's C/N0, outlasted short streams.
// (docs/receivers.md, "One period per symbol: looks past the hand-off check";
// TestShortStream::test_every_symbol_of_a_short_stream_comes_out)
bool early_clear(const async_dsss_receiver *r, uint64_t before)
{
    const carrier_acq *ca = r->carrier_acq;
    if (!one_period(r) || ca->ready || ca->blocks == before || refine_finished(ca)) return false;
    if (ca->test_at && before < ca->test_at && ca->blocks >= ca->test_at && fine_tone_clear(r)) return true;
    const uint64_t first = look_blocks(r);
    if (first == 0 || ca->blocks < first) return false;
    return fine_tone_clear(r, kFineClear + std::log((double)(ca->blocks - first + 1)));
}

// The first block of those looks: the hand-off check's periods in whole blocks (0: none).
uint64_t look_blocks(const async_dsss_receiver *r)
{
    const uint64_t nfft = r->refine_n_fft, sps = r->refine_samples_per_symbol;
    uint64_t periods;
    if (!kn_mul_ok(kn_rx_hand_max, sps, &periods)) return 0;
    return periods / nfft + (periods % nfft ? 1 : 0);
}

// Whether the fine stage's tone stands clear (gate < 0: the default) at the branch's estimate now;
// the early tests of carrier acquisition defer to it (early_clear here, early_unconfirmed in the
// receiver).
bool fine_tone_clear(const async_dsss_receiver *r, double gate)
{
    const double f0 = branch_estimate(r);
    bool clear = false;
    if (!std::isnan(f0)) fine_residual(r, f0, gate, &clear);
    return clear;
}

// ---- the kept stretch's symbols and the output queue --------------------------------------

// Symbols the queue holds: the kept stretch's and room for what a few calls' outputs miss.
constexpr uint64_t kQueueSlack = 256;
uint64_t queue_capacity(const async_dsss_receiver *r)
{
    const uint64_t Ns = (uint64_t)refine_factor(r) * r->refine_samples_per_symbol;
    return (Ns ? r->refine_fine_cap / Ns : 0) + kQueueSlack;
}

// The rate converter's delay in its input samples: output a stands for the input at
// a / rate - delay. Read off a fresh converter of the same rate from a slow tone.
double converter_delay(double rate)
{
    RateConverter *rc = RateConverter_create(0, rate);
    if (!rc) return 0.0;
    constexpr uint64_t kIn = 4096;
    const double w = std::min(0.005, 0.1 * M_PI * std::min(rate, 1.0));
    kn_cf32 *x = (kn_cf32 *)kn_calloc(kIn, sizeof(kn_cf32));
    const uint64_t cap = (uint64_t)std::floor((double)kIn * rate) + 64;
    kn_cf32 *y = x ? (kn_cf32 *)kn_calloc(cap, sizeof(kn_cf32)) : nullptr;
    double d = 0.0;
    if (y) {
        for (uint64_t j = 0; j < kIn; ++j) x[j] = kn_cf32((float)std::cos(w * (double)j), (float)std::sin(w * (double)j));
        const uint64_t got = RateConverter_execute(rc, x, kIn, y, cap);
        if (got > 8) {
            const uint64_t a = got * 3 / 4;
            const double at = (double)a / rate;
            // The phase the output should have at a / rate, less what it has: the delay.
            const double lag = std::remainder(w * at - std::arg(std::complex<double>(y[a].real(), y[a].imag())), KN_TWO_PI);
            d = lag / w;
        }
    }
    std::free(x);
    std::free(y);
    RateConverter_destroy(rc);
    return d;
}

// A second-order carrier loop over symbol sums, phase in radians and frequency in radians
// per symbol, on the M-th power's phase error.
struct symbol_loop {
    double kp, ki, phase = 0.0, freq = 0.0;
    symbol_loop(double bn, double zeta)
    {
        const double t = bn / (zeta + 0.25 / zeta), d = 1.0 + 2.0 * zeta * t + t * t;
        kp = 4.0 * zeta * t / d;
        ki = 4.0 * t * t / d;
    }
    // The error of v against the loop's phase; advances the loop by one symbol.
    void step(cd v, int M)
    {
        const cd u = v * std::polar(1.0, -phase);
        const double e = std::abs(u) > 0.0 ? std::remainder((double)M * std::arg(u), KN_TWO_PI) / (double)M : 0.0;
        freq += ki * e;
        phase += freq + kp * e;
    }
};

// Demodulates the fine stage's kept samples once the refine has ended at input sample
// c_end with residual fr (Hz against the frozen carrier) and the live chain starts at
// `start`: the symbol sums at the alignment with the most energy, de-rotated by a carrier
// loop of the live one's bandwidth run back over them and then forward (so that their
// first symbols already have a settled phase), at unit mean power and the demodulator's
// output rotation. The symbols that end before the live chain's first go into the queue.
// Returns the carrier phase (cycles) the live oscillator starts with at `start` so that
// the live symbols continue on the same phase and constellation branch, or NAN when no
// symbol was given (too few kept, or no memory).
double replay_kept(async_dsss_receiver *r, double fr, uint64_t c_end, uint64_t start)
{
    const uint64_t Sr = r->refine_segments, P = r->period;
    const double fs = (double)r->spc * r->chip_rate, rate = RateConverter_get_rate(r->refine_rc);
    const uint32_t inc = r->refine_car_loop.osc.phase_inc;
    const double phase_c = (double)(uint32_t)((uint64_t)start * inc) / kn_turn;
    const double fc = fr / fs;
    // Push the converter's delayed last samples out with empty partials.
    const double d_rc = converter_delay(rate);
    uint64_t Z = (uint64_t)std::ceil(std::max(0.0, d_rc)) + 4;
    std::memset((void *)r->refine_part, 0, r->refine_part_cap * sizeof(kn_cf32));
    while (Z) {
        const uint64_t k = std::min(Z, r->refine_part_cap);
        const uint64_t j = RateConverter_execute(r->refine_rc, r->refine_part, k, r->refine_conv, r->refine_conv_cap);
        fine_record(r, r->refine_conv, j);
        Z -= k;
    }
    // Input time of kept sample a (absolute count since the hit): its converter input time,
    // partials counted back from the code period the refine's code loop is in.
    const double phi_hit = r->chip_phase, phi_end = dll_get_code_phase(r->refine_dll);
    const double B_end = (double)c_end - phi_end * (double)r->spc, B0 = -phi_hit * (double)r->spc;
    const double J_tot = (double)Sr * std::round((B_end - B0) / (double)P);
    const double per_part = (double)P / (double)Sr;
    auto time_of = [&](double a) { return B_end - (J_tot - (a / rate - d_rc) - 0.5) * per_part; };
    const uint64_t C = r->refine_fine_cap, N = std::min(C, r->refine_fine_count);
    const uint64_t Ns = (uint64_t)refine_factor(r) * r->refine_samples_per_symbol;
    if (Ns == 0 || N / Ns < 2) return NAN;
    const uint64_t a0 = r->refine_fine_count - N, nsym = N / Ns - 1;
    cd *S = (cd *)kn_calloc(N + 1, sizeof(cd));
    if (!S) return NAN;
    const kn_rx_kept kr = kept(r);
    kn_rx_kept_sums(&kr, fr, N, S);
    uint64_t phi = 0;
    kn_rx_symbol_energy(S, Ns, nsym, &phi, false);
    // The symbols that end before the code period the live chain starts in, give or take
    // half a period (the time model's error, a few percent of a period, stays well inside
    // it; a test against the live chain's first sample itself missed a symbol when that
    // sample fell just after a period's start). That period starts where the live code
    // loop's phase puts it (the code drifts from the hit's phase with the chip clock).
    const double T_s = (double)start - dll_get_code_phase(r->dll) * (double)r->spc;
    uint64_t k = 0;
    while (k < nsym + 1 && (phi + (k + 1) * Ns) <= N &&
           time_of((double)(a0 + phi + (k + 1) * Ns) - 0.5) <= T_s + 0.5 * (double)P)
        ++k;
    // The k-th symbol is the one the live chain starts in, `into` whole code periods after
    // its start. The fresh demodulator's input is delayed to put its strobes on the
    // symbols; its first output is symbol k + first (read at the live converter's own rate,
    // whose last bits pick its stages and delay).
    const double pps = periods_per_symbol(r), whole = std::round(pps);
    const bool periods = whole >= 1.0 && std::fabs(pps - whole) <= 1e-9 * whole;
    const double lag = (T_s - time_of((double)(a0 + phi + k * Ns) - 0.5)) / (double)P;
    const uint64_t into = periods && lag > 0.0 ? std::min((uint64_t)std::llround(lag), (uint64_t)whole - 1) : 0;
    const double live_rate = RateConverter_get_rate(r->rc);
    timing_start ts =
        periods ? timing_lead(r->segments, r->sps, r->n, (uint64_t)whole, into, live_rate) : timing_start{};
    kn_cf32 *zl = ts.lead ? (kn_cf32 *)kn_calloc(2 * ts.lead, sizeof(kn_cf32)) : nullptr;
    if (zl) mpsk_receiver_steps(r->rx, zl, ts.lead, zl + ts.lead, ts.lead);
    else if (ts.lead) ts = timing_start{};
    std::free(zl);
    const uint64_t whole_syms = (N - phi) / Ns;
    // The seam cuts symbol k: the stretch gives the symbols before it, and symbol k (with those up
    // to the demodulator's first, when that starts later) is summed over the stretch's part and
    // the live chain's periods; the demodulator's outputs before symbol k + 1 are dropped.
    // (docs/receivers.md, "The seam symbol"; test_async_receiver.py::test_symbols_across_the_seam_are_whole)
    const bool seam = ts.first != INT64_MIN && k <= whole_syms && k >= 1;
    if (!seam) {
        const int64_t first = ts.first;
        k = first == INT64_MIN || (first < 0 && (uint64_t)(-first) > k) ? 0 : (uint64_t)((int64_t)k + first);
        k = std::min(k, whole_syms + (whole_syms * Ns < N - phi ? 1 : 0));
    }
    cd *v = (cd *)kn_calloc(k + 1, sizeof(cd));
    if (!v || k == 0 || whole_syms == 0) {
        std::free(S);
        std::free(v);
        return NAN;
    }
    double pow = 0.0;
    cd tone = 0.0;
    const uint64_t full = std::min(k, whole_syms);
    for (uint64_t i = 0; i < k; ++i) {
        v[i] = S[std::min(N, phi + (i + 1) * Ns)] - S[phi + i * Ns];
        if (i >= full) continue;
        pow += std::norm(v[i]);
        tone += std::pow(v[i], r->m);
    }
    const cd cut = seam ? S[N] - S[phi + k * Ns] : cd(0.0);
    std::free(S);
    const double bn = one_period_bn(r->m);
    kn_cf32 *y = (kn_cf32 *)kn_calloc(k, sizeof(kn_cf32));
    double *held = y ? (double *)kn_calloc(k, sizeof(double)) : nullptr;
    if (!held) {
        std::free(y);
        std::free(v);
        return NAN;
    }
    symbol_loop back(bn, kn_loop_damping);
    back.phase = std::arg(tone) / (double)r->m;
    for (uint64_t i = k; i-- > 0;) {
        held[i] = back.phase;
        back.step(v[i], r->m);
    }
    symbol_loop fwd(bn, kn_loop_damping);
    fwd.phase = back.phase;
    fwd.freq = -back.freq;
    const kn_cf32 rot = r->rx->loops.rotation;
    const cd rc(rot.real(), rot.imag());
    const double scale = pow > 0.0 ? 1.0 / std::sqrt(pow / (double)full) : 0.0;
    // Each symbol is de-rotated by the mean of the two passes' estimates (on the forward
    // pass's branch) where the backward pass has run for 1 / bn symbols, else by the
    // forward one alone.
    const uint64_t settle = (uint64_t)std::ceil(1.0 / bn);
    for (uint64_t i = 0; i < k; ++i) {
        const cd s = v[i];
        double th = fwd.phase;
        if (i + settle < k) th += 0.5 * std::remainder((double)r->m * (held[i] - th), KN_TWO_PI) / (double)r->m;
        const cd o = s * std::polar(scale, -th) * rc;
        fwd.step(s, r->m);
        y[i] = kn_cf32((float)o.real(), (float)o.imag());
    }
    kn_rx_waiting(r).push(y, k);
    std::free(held);
    std::free(y);
    std::free(v);
    if (seam) {
        // The live partials are mean correlations per sample, as the kept samples are: a whole
        // symbol is Ns kept samples or pps * segments partials.
        const uint64_t per = (uint64_t)whole * r->segments;
        const cd part = cut * std::polar(scale, -fwd.phase) * rc, gain = rc * (scale * (double)Ns / (double)per);
        r->seam_acc[0] = part.real();
        r->seam_acc[1] = part.imag();
        r->seam_gain[0] = gain.real();
        r->seam_gain[1] = gain.imag();
        r->seam_left = ((uint64_t)whole - into) * r->segments;
        r->seam_syms = (uint64_t)std::max<int64_t>(1, ts.first);
        r->seam_drop = (uint64_t)std::max<int64_t>(0, 1 - ts.first);
        // The live loop's blocks start on the symbols: its picked offset ends symbol k, at the
        // stretch's mean symbol energy in the live partials' units.
        // (docs/receivers.md, "The seam symbol"; test_async_receiver.py::test_symbols_across_the_seam_are_whole)
        const double ratio = (double)per / (double)Ns;
        if (r->blk > 1) block_align(r, ((uint64_t)whole - into) % r->blk, pow / (double)full * ratio * ratio);
    }
    // The kept samples' frame at `start`: the frozen carrier's phase there plus the residual
    // since the kept sample the sums were de-rotated from, plus the loop's last phase.
    const double t0 = time_of((double)a0);
    double ph = phase_c + fc * ((double)start - t0) + fwd.phase / KN_TWO_PI;
    return ph - std::floor(ph);
}

// ---- hand-over to the live chain ----------------------------------------------------
// The refine span in input samples: the samples carrier acquisition's blocks cover,
// rounded to whole code periods; saturates (a span never reached) when out of range.
uint64_t refine_span(const async_dsss_receiver *r)
{
    const double L = (double)r->refine_n_fft * (double)r->carrier_acq->blocks /
                     ((double)r->refine_samples_per_symbol * r->symbol_rate) * (double)r->spc * r->chip_rate;
    const uint64_t P = r->period, top = UINT64_MAX / P * P;
    const double l = std::round(L);
    if (!(l < 9.0e18)) return top;
    const uint64_t q = (uint64_t)l / P + ((uint64_t)l % P ? 1 : 0);
    uint64_t span;
    return kn_mul_ok(q, P, &span) ? span : top;
}

// Samples still to pass over before the live chain's first sample, counted from the
// current refine_count: the span point when it is still ahead, else the next sample a
// whole number of code periods after the hand-off.
uint64_t track_skip(const async_dsss_receiver *r)
{
    const uint64_t c = r->refine_count, span = refine_span(r), P = r->period;
    if (c <= span) return span - c;
    const uint64_t rem = c % P;
    if (rem == 0) return 0;
    return c > UINT64_MAX - (P - rem) ? 0 : P - rem;
}

// A detection at an earlier test of carrier acquisition ends the stage only where the fine tone
// stands clear; else the blocks go on to the next test (over 48 symbols its fallback read kHz off).
// (docs/receivers.md, "An early test the fine stage cannot confirm";
// test_async_receiver.py::TestEarlyTest::test_an_unconfirmed_early_test_goes_on)
bool early_unconfirmed(async_dsss_receiver *r)
{
    carrier_acq *ca = r->carrier_acq;
    if (!ca->ready || !r->refine_fine_cap || ca->blocks >= (ca->sequential ? ca->max_n_blocks : ca->blocks_needed))
        return false;
    if (fine_tone_clear(r)) return false;
    ca->ready = 0;
    return true;
}

// The seam symbols from the live chain's first partials (raw, k at p), each pushed to the
// queue once whole; `close` pushes the one in progress as it stands. The cut symbol is summed
// over both sides of the seam rather than given partial by one of them.
// (docs/receivers.md, "The seam symbol"; test_async_receiver.py::test_symbols_across_the_seam_are_whole)
void seam_take(async_dsss_receiver *r, const kn_cf32 *p, uint64_t k, bool close)
{
    const std::complex<double> g(r->seam_gain[0], r->seam_gain[1]);
    const uint64_t per = (uint64_t)std::llround(periods_per_symbol(r)) * r->segments;
    while (r->seam_syms && (k || close)) {
        const uint64_t t = std::min(k, r->seam_left);
        const kn_cf32 q = kn_rx_sum(p, t);
        const std::complex<double> a = std::complex<double>(r->seam_acc[0], r->seam_acc[1]) +
                                       std::complex<double>(q.real(), q.imag()) * g;
        p += t;
        k -= t;
        r->seam_left -= t;
        r->seam_acc[0] = a.real();
        r->seam_acc[1] = a.imag();
        if (r->seam_left && !close) return;
        const kn_cf32 y((float)a.real(), (float)a.imag());
        kn_rx_waiting(r).push(&y, 1);
        r->seam_acc[0] = r->seam_acc[1] = 0.0;
        r->seam_left = per;
        if (--r->seam_syms == 0 || close) {
            r->seam_syms = r->seam_left = 0;
            r->seam_gain[0] = r->seam_gain[1] = 0.0;
        }
    }
}

bool long_fine_look(const async_dsss_receiver *r, bool ready, uint64_t before, double &held, bool &held_clear,
                    bool &held_sure)
{
    const uint64_t Ns = (uint64_t)refine_factor(r) * r->refine_samples_per_symbol, step = KN_RX_FINE_STEP * Ns;
    const uint64_t cnt = r->refine_fine_count;
    if (ready && (step == 0 || cnt / step == before / step) && cnt < r->refine_fine_cap) return false;
    const bool last = cnt >= r->refine_fine_cap;
    const double nsym = Ns ? (double)(std::min(cnt, r->refine_fine_cap) / Ns) : 0.0;
    // The gate stands at the last look too: without a clear peak the energy estimate is nearer.
    // (docs/receivers.md, "Long fine stage (async): the gate at the last look"; test_one_period_per_symbol_holds_lock)
    const double rising = std::min(kn_rx_fine_gate(kFineClear, nsym), 0.5 * nsym);
    bool clear = false;
    const double f0 = branch_estimate(r);
    double f = std::isnan(f0) ? f0 : fine_residual(r, f0, rising, &clear);
    // Eight points: the tone is also looked for within kFineNear of the symbol rate around the energy
    // estimate, under the eight-point gate lowered by the log of the share searched; `sure`: a peak
    // passed its gate.
    // (docs/receivers.md, "Eight points: a second search near the energy estimate";
    // test_eight_points_one_period_at_6db)
    bool sure = clear;
    if (r->m == 8 && !clear && !std::isnan(f0)) {
        const double near = kFineNear * r->symbol_rate, share = 2.0 * kFineNear * 8.0;
        const double first = std::min(kn_rx_fine_gate(KN_RX_FINE_EIGHT_GATE, nsym), 0.5 * nsym);
        const double gate = std::max(0.0, first + std::log(share));
        if (last) fine_residual(r, f0, gate, &sure, near);
        f = fine_residual(r, f0, last ? 0.0 : gate, &clear, near);
        sure = sure || (clear && !last);
        clear = clear || last;
    }
    if (!clear && !last) return false;
    held = f;
    held_clear = clear;
    held_sure = sure;
    return true;
}

double live_code_phase(const async_dsss_receiver *r, uint64_t from, uint64_t start, double &rho)
{
    const dll *cl = r->refine_dll;
    rho = cl->segments >= 2 ? cl->lf.integ * cl->inv_period : cl->lf.integ;
    const double L = (double)r->sf;
    double phi = dll_get_code_phase(cl) + rho * (double)(start - from) / (double)r->spc;
    phi -= L * std::floor(phi / L);
    return phi < L ? phi : 0.0;
}

} // namespace adrx
