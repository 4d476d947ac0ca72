// Asynchronous DSSS receiver: its state machine (search, refine, tracking), the live chain's
// build and tracking path, the symbol lock and the "ADRX" blob; the refine's stages live in
// rx_async_refine.cpp, the live period's carrier update in rx_block_carrier.cpp.
#include "dsss/async_dsss_receiver_core.h"

#include "common/clib_common.h"
#include "dsss/kn_rx_period.h"
#include "dsss/rx_chain.h"
#include "dsss/rx_amplitude.h"
#include "dsss/rx_async_refine.h"
#include "dsss/rx_blob.h"
#include "dsss/rx_block_carrier.h"
#include "dsss/rx_kept.h"
#include "dsss/rx_search.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <tuple>

using namespace adrx;

namespace {

constexpr char kTag[4] = {'A', 'D', 'R', 'X'};
// Version 6 adds the seam symbol's fields after the amplitude's and the hand-off check's sums at
// the end; version 7 nests the search engine's blob with its accumulator along no drift ("ACQR"
// version 4). Version 5 blobs, without the seam or the sums, and version 6 blobs are still read.
constexpr uint16_t kVersion = 7, kVersionOneSum = 6, kVersionNoSeam = 5;
static_assert(sizeof(async_dsss_receiver::hand) == kn_rx_hand_store * sizeof(double), "hand-off check storage");
constexpr uint64_t kHandBytes = 8 * kn_rx_hand_store;
constexpr uint64_t kChildrenAt = 160;

// One period per symbol: loop 1 runs narrow from the refined frequency (one_period_bn) and the
// demodulator's carrier loop is off; so it is over several periods per four- or eight-point symbol.
// (docs/receivers.md, "One period per symbol: narrow loop, no demodulator carrier loop";
// test_one_period_per_symbol_holds_lock)
constexpr double kDemodCarrierBn = 0.01;
// The demodulator's timing loop per symbol: kOnePeriodTimingBn at one period per symbol (the
// symbols' timing only follows the code loop), kTimingBn with several.
// (docs/receivers.md, "Demodulator timing loop"; test_one_symbol_per_period_near_threshold)
constexpr double kTimingBn = 0.01, kOnePeriodTimingBn = 0.001;

// Periods per block of the carrier loop's updates: 0 for two points (the loop updates on
// every period's sum, no hold); for four and eight points the periods per symbol when a
// symbol spans a whole number (two or more) of code periods, else 1.
uint64_t loop_block_periods(uint64_t sf, int32_t m, double chip_rate, double symbol_rate)
{
    if (m <= 2) return 0;
    const double pps = kn_rx_periods_per_symbol(chip_rate, sf, symbol_rate), w = std::round(pps);
    if (!(w >= 2.0 && w <= 4096.0) || std::fabs(pps - w) > 1e-9 * w) return 1;
    return (uint64_t)w;
}

// ---- live chain -----------------------------------------------------------------------
struct track_parts {
    costas car;
    kn_rx_live live;
};

bool adr_build_track_chain(const async_dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n, double phi,
                           double fd, track_parts *o)
{
    if (n <= 0) return false;
    const double rate = kn_rx_chain_rate(r->sf, r->chip_rate, r->symbol_rate, segments, sps);
    const double demod_bn = r->blk || one_period(r) ? 0.0 : kDemodCarrierBn;
    if (!kn_rx_live_build(o->live, r->code, r->sf, r->spc, segments, phi, rate, r->m, n, r->differential, sps, demod_bn,
                          one_period(r) ? kOnePeriodTimingBn : kTimingBn))
        return false;
    if (r->carrier_freq_hz > 0) dll_set_rate_aid(o->live.code, fd / r->carrier_freq_hz);
    costas_init(&o->car, r->period * std::max<uint64_t>(r->blk, 1), live_loop_bn(r), kn_loop_damping,
                fd / ((double)r->spc * r->chip_rate), 0.0);
    return true;
}

void restart_symbol_lock(async_dsss_receiver *r)
{
    r->lock_metric = 0;
    r->sym_a = r->sym_b = 0;
    r->sym_lock.count = 0;
    r->sym_lock.locked = 0;
}

bool adr_rebuild_track_chain(async_dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n, double phi,
                             double fd)
{
    track_parts p;
    if (!adr_build_track_chain(r, segments, sps, n, phi, fd, &p)) return false;
    kn_rx_live_install(p.live, r->dll, r->rc, r->rx);
    r->car_loop = p.car;
    r->segments = segments;
    r->sps = sps;
    r->n = n;
    r->pending = 0;
    // The lag products turned by the refine's residual against its frozen carrier; the
    // live loop runs on the carrier, so they go on from their magnitude.
    r->amp_lag[0] = std::hypot(r->amp_lag[0], r->amp_lag[1]);
    r->amp_lag[1] = 0.0;
    restart_symbol_lock(r);
    restart_blocks(r);
    r->seam_acc[0] = r->seam_acc[1] = r->seam_gain[0] = r->seam_gain[1] = 0.0;
    r->seam_left = r->seam_syms = r->seam_drop = 0;
    return true;
}

// ---- stepping ---------------------------------------------------------------------------

void symbol_lock(async_dsss_receiver *r, const kn_cf32 *y, uint64_t h)
{
    const double al = r->sym_alpha;
    for (uint64_t i = 0; i < h; ++i) {
        const double re = y[i].real(), im = y[i].imag();
        r->sym_a += (re * re - im * im - r->sym_a) * al;
        r->sym_b += (re * re + im * im - r->sym_b) * al;
        r->lock_metric = r->sym_b > 0 ? r->sym_a / r->sym_b : 0.0;
        lockdet_update(&r->sym_lock, r->lock_metric);
    }
}

uint64_t track(async_dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    if (n == 0) return 0;
    const uint64_t skip = track_skip(r);
    if (skip) {
        const uint64_t k = std::min(skip, n);
        r->refine_count += k;
        if (k == n) return 0;
        x += k;
        n -= k;
    }
    // Room for each period's partials and two code periods more (the code loop's period ends drift
    // against the periods of P samples); the gathered partials are demodulated when less is left.
    // (docs/receivers.md, "Room for two code periods per input period"; test_code_periods_on_the_period_boundaries)
    const uint64_t periods = kn_rx_periods_in(r->pending, r->period, n), room = 2 * r->segments;
    uint64_t need_part, need_conv;
    if (!kn_mul_ok(periods, r->segments, &need_part) || !kn_add_ok(need_part, room, &need_part) ||
        !kn_grow((void **)&r->track_part, &r->track_part_cap, need_part, 64, sizeof(kn_cf32)))
        return 0;
    const double rate = RateConverter_get_rate(r->rc);
    const double cc = std::floor((double)need_part * rate);
    if (!(cc >= 0 && cc < 1e15)) return 0;
    need_conv = (uint64_t)cc + 64;
    if (!kn_grow((void **)&r->track_conv, &r->track_conv_cap, need_conv, 64, sizeof(kn_cf32)) ||
        !kn_grow((void **)&r->track_sym, &r->track_sym_cap, need_conv, 64, sizeof(kn_cf32)))
        return 0;
    uint64_t count = 0, h = 0;
    // The demodulator gives at most one symbol per converter sample; those beyond the room
    // left in out wait in the queue.
    auto demodulate = [&]() {
        // The outputs of symbols the seam gives go; a live symbol closes the seam.
        const kn_rx_symbols y = kn_rx_live_symbols(r->rc, r->rx, r->track_part, count, r->track_conv,
                                                   (uint64_t)std::floor((double)count * rate) + 64, r->track_sym,
                                                   r->track_sym_cap, r->seam_drop);
        if (y.k && r->seam_syms) seam_take(r, nullptr, 0, true);
        if (y.k) symbol_lock(r, y.y, y.k);
        h += kn_rx_waiting(r).give(y.y, y.k, out + h, cap - h);
        count = 0;
    };
    kn_rx_periods(r->pend, &r->pending, r->period, x, n, [&](const kn_cf32 *p) {
        if (need_part - count < room) demodulate();
        const uint64_t k = adr_track_period(r, p, r->track_part + count, need_part - count);
        if (r->seam_syms) seam_take(r, r->track_part + count, k);
        // The demodulator takes the partials at the signal's amplitude (docs/receivers.md,
        // "amplitude"; test_async_receiver.py::test_symbol_errors_do_not_depend_on_the_input_scale).
        kn_rx_lag_amp_take(r->amp_lag, &r->amp_count, r->track_part + count, k, r->segments);
        kn_rx_lag_amp_scale(r->amp_lag, r->track_part + count, k);
        count += k;
    });
    demodulate();
    return h;
}

// The refine stage over n samples: whole periods through the refine chain into carrier
// acquisition and the fine stage's ring until the stage ends (carrier acquisition done, or the
// long fine stage's clear look); then the live chain is built at the refined Doppler, the kept
// stretch's symbols are queued where they can be, and the rest of x goes to tracking.
uint64_t refine(async_dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    const uint64_t E = r->refine_count + n, S0 = r->refine_count, P = r->period;
    r->refine_count = E;
    // `done`: the offset in x where the period that ended the stage ends (0 when it ended
    // in an earlier call whose live chain could not be built).
    const bool hold = holds_long_fine(r) && r->refine_fine_cap;
    uint64_t done = refine_finished(r->carrier_acq) && !hold ? 0 : UINT64_MAX;
    // The long fine stage's result once a look has ended it.
    double held = 0.0;
    bool looked = false, held_clear = false, held_sure = false;
    uint64_t end = r->pending ? P - r->pending : P;
    kn_rx_periods(r->pend, &r->pending, P, x, n, [&](const kn_cf32 *p) {
        const uint64_t at = end;
        end += P;
        if (done != UINT64_MAX) return;
        const bool ready = hold && refine_finished(r->carrier_acq);
        const uint64_t before = r->refine_fine_count;
        kn_rx_derotate(&r->refine_car_loop, p, P, r->derot);
        // The hand-off check over the refine's first periods (periods since the hit, this one
        // included); its sums sit in r->hand.
        const uint64_t q = (S0 + at) / P;
        if (q == 1)
            kn_rx_hand_start(r->refine_dll, r->hand, r->sf, r->refine_dll->code_phase0, r->chip_rate, r->cn0_dbhz_est,
                             r->cn0_dbhz, r->acq->n_noncoh, r->acq->hop, P);
        const bool look = q >= 1 && q <= kn_rx_hand_periods(r->hand, r->sf);
        if (look) kn_rx_hand_look(r->refine_dll, r->derot, P, q, r->hand);
        // Raw partials: the code loop's per-period scale would thin the spectrum near the frozen
        // carrier. (docs/receivers.md, "Raw partials"; test_one_symbol_per_period_near_threshold)
        const uint64_t k = kn_rx_despread_raw(r->refine_dll, r->derot, P, r->refine_part, r->refine_part_cap);
        if (look) kn_rx_hand_settle(r->refine_dll, q, r->hand);
        if (!k) return;
        kn_rx_lag_amp_take(r->amp_lag, &r->amp_count, r->refine_part, k, r->refine_segments);
        const uint64_t j = RateConverter_execute(r->refine_rc, r->refine_part, k, r->refine_conv, r->refine_conv_cap);
        const uint64_t blocks = r->carrier_acq->blocks;
        if (j) {
            if (!ready) carrier_acq_steps(r->carrier_acq, r->refine_conv, j);
            fine_record(r, r->refine_conv, j);
        }
        if (!hold && early_clear(r, blocks)) {
            done = at;
            return;
        }
        if (!hold || !refine_finished(r->carrier_acq)) {
            if (refine_finished(r->carrier_acq) && !early_unconfirmed(r)) done = at;
            return;
        }
        if (!long_fine_look(r, ready, before, held, held_clear, held_sure)) return;
        looked = true;
        done = at;
    });
    if (done == UINT64_MAX) return 0;
    // Carrier acquisition's result, or the coarse value when it gave up.
    const double f0 = looked ? NAN : branch_estimate(r);
    bool clear = held_clear;
    double fr = looked ? held : std::isnan(f0) ? f0 : fine_residual(r, f0, -1.0, &clear);
    bool sure = looked ? held_sure : clear;
    // Several periods per symbol: a tone under its gate still gives its highest peak and the kept stretch.
    // (docs/receivers.md, "The hold's end at several periods per symbol"; test_every_held_symbol_comes_out)
    if (!looked && !clear && !std::isnan(f0) && takes_highest_peak(r)) fr = fine_residual(r, f0, 0.0, &sure);
    const double D = std::isnan(fr) ? r->coarse_doppler_hz : fr + r->coarse_doppler_hz;
    // Without memory for the live chain the stage stays where it is and tries again on
    // the next call (its result is kept).
    const uint64_t span = refine_span(r), start = std::max(span, S0 + done);
    // The live loop starts where the refine's loop has followed the code to, at its rate.
    // (docs/receivers.md, "The live code loop from the refine's"; test_symbols_hold_with_the_chip_clock_off)
    double rho;
    const double phi = live_code_phase(r, S0 + done, start, rho);
    if (!adr_rebuild_track_chain(r, r->segments, r->sps, r->n, phi, D)) return 0;
    kn_rx_code_take_over(r->dll, r->refine_dll, rho);
    r->state = 2;
    r->doppler_hz = D;
    // Once the fine tone stood clear: the kept samples' symbols go out before the live ones, the
    // live loop starting on their phase, the demodulator's input delayed onto the symbols.
    // (docs/receivers.md, "The kept stretch's symbols"; test_hold_symbols_come_out_aligned)
    if (sure) {
        const double ph0 = replay_kept(r, std::isnan(fr) ? 0.0 : fr, S0 + done, start);
        if (!std::isnan(ph0)) {
            r->car_loop.osc.phase = (uint32_t)(uint64_t)(ph0 * kn_turn);
            if (one_period(r) && r->m <= 4) costas_configure(&r->car_loop, one_period_bn(r->m), kn_loop_damping);
        }
    }
    // After a clear long fine stage the watch's looks could only retune the loop to a noise peak.
    // (docs/receivers.md, "One period per symbol: the watch"; test_eight_points_one_period_at_6db)
    if (clear && one_period(r) && r->blk == 1) r->blk_n = block_hold_count(1, r->m);
    // The live chain starts at the span point, or, when that lies before the end of the
    // period that ended the stage (the rate converter's delay can hold the last block
    // back by a period or more), at that period's end: both are whole code periods after
    // the hand-off and neither depends on how the stream was cut into calls.
    if (start <= E) {
        r->refine_count = start;
        return track(r, x + (start - S0), E - start, out, cap);
    }
    // The span point is still ahead: the chain starts there.
    r->refine_count = E;
    return 0;
}

} // namespace

KN_API async_dsss_receiver *async_dsss_receiver_create(
    const uint8_t *code, uint64_t sf, uint64_t spc, uint64_t m, uint64_t segments, uint64_t sps, double chip_rate,
    double symbol_rate, double cn0_dbhz, double pfa, double pd, double doppler_uncertainty,
    double refine_max_error_db, double refine_design_margin_db, int32_t differential,
    uint64_t refine_samples_per_symbol, uint64_t refine_n_fft, uint64_t refine_zero_pad, int32_t refine_sequential,
    uint64_t refine_max_n_blocks, double carrier_freq_hz)
{
    if (!code || sf == 0 || !(chip_rate > 0) || !(symbol_rate > 0) || spc == 0 || (m != 2 && m != 4 && m != 8) ||
        segments == 0 || sps == 0 || refine_samples_per_symbol == 0 || refine_n_fft == 0 || refine_zero_pad == 0 ||
        !(carrier_freq_hz >= 0))
        return nullptr;
    uint64_t P, bytes;
    if (!kn_mul_ok(sf, spc, &P) || !kn_mul_ok(P, 8, &bytes) || bytes > KN_MAX_BYTES) return nullptr;
    auto *r = (async_dsss_receiver *)kn_calloc(1, sizeof(async_dsss_receiver));
    if (!r) return nullptr;
    r->code = (uint8_t *)kn_calloc(sf, 1);
    if (!r->code) {
        free(r);
        return nullptr;
    }
    std::memcpy(r->code, code, sf);
    r->acq = acq_create_continuous(r->code, sf, spc, 0, chip_rate, symbol_rate, cn0_dbhz, doppler_uncertainty, pfa,
                                   pd);
    // (docs/receivers.md, "Early looks"; test_long_codes_hold_a_clock_far_off)
    if (r->acq && acq_enable_early_looks(r->acq) != KN_OK) {
        acq_destroy(r->acq);
        r->acq = nullptr;
    }
    r->sf = sf;
    r->spc = spc;
    r->m = (int32_t)m;
    r->differential = differential;
    r->chip_rate = chip_rate;
    r->symbol_rate = symbol_rate;
    r->cn0_dbhz = cn0_dbhz;
    r->pfa = pfa;
    r->pd = pd;
    r->refine_max_error_db = refine_max_error_db;
    r->refine_samples_per_symbol = refine_samples_per_symbol;
    r->refine_design_margin_db = refine_design_margin_db;
    r->refine_n_fft = refine_n_fft;
    r->refine_zero_pad = refine_zero_pad;
    r->refine_sequential = (uint8_t)refine_sequential;
    r->refine_max_n_blocks = refine_max_n_blocks;
    r->carrier_freq_hz = carrier_freq_hz;
    r->period = P;
    r->refine_segments = dll_lookback_segments(P, refine_max_error_db);
    r->derot = (kn_cf32 *)kn_calloc(P, sizeof(kn_cf32));
    r->pend = (kn_cf32 *)kn_calloc(P, sizeof(kn_cf32));
    r->blk = loop_block_periods(sf, r->m, chip_rate, symbol_rate);
    const bool blocks_ok = r->blk == 0 || (r->blk_acc = (double *)kn_calloc(block_doubles(r->blk, r->m), sizeof(double)));
    const int32_t n = sps > 7 ? 8 : sps >= 6 ? 6 : sps >= 4 ? 4 : 2;
    r->sym_alpha = 1.0 / 30.0;
    lockdet_init(&r->sym_lock, 0.5, 0.3, 30, 15);
    lockdet_reset(&r->sym_lock);
    if (!r->acq || !r->derot || !r->pend || !blocks_ok || !adr_rebuild_refine_chain(r, 0.0, 0.0) ||
        !adr_rebuild_track_chain(r, segments, sps, n, 0.0, 0.0)) {
        const int err = errno; // ENOMEM, or EDOM for refine blocks no window can weigh
        async_dsss_receiver_destroy(r);
        errno = err;
        return nullptr;
    }
    r->queue_cap = queue_capacity(r);
    r->queue = (kn_cf32 *)kn_calloc(r->queue_cap, sizeof(kn_cf32));
    if (!r->queue) {
        async_dsss_receiver_destroy(r);
        return nullptr;
    }
    return r;
}

KN_API void async_dsss_receiver_destroy(async_dsss_receiver *r)
{
    if (!r) return;
    acq_destroy(r->acq);
    free_refine_chain(r);
    kn_rx_live live{r->dll, r->rc, r->rx};
    kn_rx_live_free(live);
    free(r->derot);
    free(r->pend);
    free(r->code);
    free(r->track_part);
    free(r->track_conv);
    free(r->track_sym);
    free(r->queue);
    free(r->blk_acc);
    free(r);
}

KN_API void async_dsss_receiver_reset(async_dsss_receiver *r)
{
    acq_reset(r->acq);
    adr_rebuild_refine_chain(r, 0.0, 0.0);
    adr_rebuild_track_chain(r, r->segments, r->sps, r->n, 0.0, 0.0);
    r->pending = 0;
    r->refine_count = 0;
    r->state = 0;
    r->search_count = 0;
    r->queue_head = r->queued = 0;
    r->chip_phase = r->coarse_doppler_hz = r->doppler_hz = r->cn0_dbhz_est = 0.0;
    std::fill_n(r->hand, kn_rx_hand_store, 0.0);
}

namespace {

uint64_t steps_inner(async_dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);

} // namespace

KN_API uint64_t async_dsss_receiver_steps(async_dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out,
                                          uint64_t cap)
{
    // Waiting symbols go out first; new ones follow them (straight into out only while
    // nothing waits), and what waits then goes out as far as cap allows.
    uint64_t h = kn_rx_waiting(r).pop(out, cap);
    if (n) h += steps_inner(r, x, n, out + h, cap - h);
    return h + kn_rx_waiting(r).pop(out + h, cap - h);
}

namespace {

uint64_t steps_inner(async_dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    if (r->state == 1) return refine(r, x, n, out, cap);
    if (r->state == 2) return track(r, x, n, out, cap);
    acq_handoff_t h;
    uint64_t tail;
    if (!kn_rx_search_push(r->acq, r->search_count, x, n, r->sf, r->spc, h, tail)) return 0;
    // Without memory for the refine stage the hit is dropped and the search goes on.
    if (!adr_rebuild_refine_chain(r, h.chip_phase, h.doppler_hz)) return 0;
    r->state = 1;
    r->sym_a = r->sym_b = r->blk_prev[0] = r->blk_prev[1] = r->car_pow = 0.0;  // the hand-off check's sums
    r->chip_phase = h.chip_phase;
    r->coarse_doppler_hz = h.doppler_hz;
    r->doppler_hz = h.doppler_hz;
    r->cn0_dbhz_est = h.cn0_dbhz;
    adr_refine_measured(r);
    kn_rx_search_over(r->acq);
    kn_rx_hand_open(r->hand, r->sf, r->refine_dll->code_phase0, r->chip_rate, r->cn0_dbhz_est, r->cn0_dbhz,
                    r->acq->n_noncoh, r->acq->hop, r->period);
    return tail ? refine(r, x + (n - tail), tail, out, cap) : 0;
}

} // namespace

KN_API uint64_t async_dsss_receiver_steps_max_out(const async_dsss_receiver *) { return 0; }

KN_API int32_t async_dsss_receiver_configure_search_raw(async_dsss_receiver *r, uint64_t doppler_bins,
                                                        uint64_t n_noncoh)
{
    const int rc = acq_configure_search_raw(r->acq, doppler_bins, n_noncoh);
    if (rc == 0) r->search_count = 0;
    return rc;
}

KN_API void async_dsss_receiver_configure_lock_raw(async_dsss_receiver *r, double up_thresh, double down_thresh,
                                                   uint64_t n_looks, double alpha, uint32_t n_up, uint32_t n_down)
{
    dll_configure_lock_raw(r->dll, up_thresh, down_thresh, n_looks, alpha, n_up, n_down);
}

KN_API int32_t async_dsss_receiver_configure_chain_raw(async_dsss_receiver *r, uint64_t segments, uint64_t sps,
                                                       int32_t n)
{
    if (sps == 0 || n <= 0 || segments == 0 || sps % (uint64_t)n != 0) return -1;
    const kn_rx_restart at = kn_rx_chain_restart(r->dll, &r->car_loop, r->rx, r->pending, r->sf, r->spc, r->sps,
                                                 r->chip_rate, r->symbol_rate);
    return adr_rebuild_track_chain(r, segments, sps, n, at.chip_phase, at.f_hz) ? 0 : -1;
}

// ---- state blob -------------------------------------------------------------------------
namespace {

// The blob, described once for both directions: the receiver's scalars, the nested blobs
// in the order below, the pending period, the fine stage's count and ring, the carrier
// loop's block state, the waiting symbols, the signal amplitude's average.
template <class IO, class R> void head_fields(IO &io, R &r)
{
    io.template as<uint64_t>(r.state).f(r.chip_phase).f(r.coarse_doppler_hz).f(r.doppler_hz).f(r.cn0_dbhz_est);
    io.f(r.segments).f(r.sps).template as<int64_t>(r.n).f(r.refine_segments).f(r.refine_count).f(r.pending);
    io.f(r.sym_a).f(r.sym_b).f(r.lock_metric);
    io.f(r.sym_lock.up_thresh).f(r.sym_lock.down_thresh).f(r.sym_lock.n_up).f(r.sym_lock.n_down);
    io.f(r.sym_lock.count).f(r.sym_lock.locked);
}
// The block length, position, pick and count, the watch's first phase and increment, the
// last period's sum and the four-point loop's power and coherent-level averages (each
// offset's sums and energies follow).
template <class IO, class R> void block_fields(IO &io, R &r)
{
    io.f(r.blk).f(r.blk_at).f(r.blk_pick).f(r.blk_n).template as<uint64_t>(r.blk_ph0).template as<uint64_t>(r.blk_inc0);
    io.f(r.blk_prev[0]).f(r.blk_prev[1]).f(r.car_pow).f(r.car_coh);
}
template <class IO, class R> void amp_fields(IO &io, R &r) { io.f(r.amp_lag[0]).f(r.amp_lag[1]).f(r.amp_count); }
template <class IO, class R> void seam_fields(IO &io, R &r)
{
    io.f(r.seam_acc[0]).f(r.seam_acc[1]).f(r.seam_gain[0]).f(r.seam_gain[1]).f(r.seam_left).f(r.seam_syms);
    io.f(r.seam_drop);
}
constexpr uint64_t kBlockBytes = 80, kAmpBytes = 24, kSeamBytes = 56, kSeamMost = 8;

auto parts(async_dsss_receiver *r, uint16_t version = kVersion)
{
    return std::make_tuple(kn_rx_acq_part(r->acq, version <= kVersionOneSum), KN_RX_NEST(&r->refine_car_loop, costas),
                           KN_RX_NEST(r->refine_dll, dll), KN_RX_NEST(r->refine_rc, RateConverter),
                           KN_RX_NEST(r->carrier_acq, carrier_acq), KN_RX_NEST(&r->car_loop, costas),
                           KN_RX_NEST(r->dll, dll), KN_RX_NEST(r->rc, RateConverter),
                           KN_RX_NEST(r->rx, mpsk_receiver));
}
uint64_t parts_bytes(const async_dsss_receiver *r, uint16_t version)
{
    return std::apply([](const auto &...p) { return kn_rx_parts_bytes(p...); },
                      parts(const_cast<async_dsss_receiver *>(r), version));
}

// Offsets of the sections after the nested blobs, in a blob of `version`.
uint64_t pending_at(const async_dsss_receiver *r, uint16_t version) { return kChildrenAt + parts_bytes(r, version); }
uint64_t block_at(const async_dsss_receiver *r, uint16_t version)
{
    return pending_at(r, version) + 8 * r->period + 8 + 8 * r->refine_fine_cap;
}
uint64_t queue_at(const async_dsss_receiver *r, uint16_t version)
{
    return block_at(r, version) + kBlockBytes + 8 * block_doubles(r->blk, r->m);
}
uint64_t amp_at(const async_dsss_receiver *r, uint16_t version)
{
    return queue_at(r, version) + kn_rx_queue_bytes(r->queue_cap);
}

uint64_t state_bytes(const async_dsss_receiver *r, uint16_t version)
{
    return amp_at(r, version) + kAmpBytes + (version == kVersionNoSeam ? 0 : kSeamBytes + kHandBytes);
}

} // namespace

KN_API uint64_t async_dsss_receiver_state_bytes(const async_dsss_receiver *r) { return state_bytes(r, kVersion); }

bool async_dsss_receiver_blob_fits(const async_dsss_receiver *r, const uint8_t *blob, uint64_t len)
{
    return len == state_bytes(r, kn_rx_blob_version(blob, len, kVersionNoSeam, kVersion));
}

KN_API void async_dsss_receiver_get_state(const async_dsss_receiver *r, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, kTag, kVersion, async_dsss_receiver_state_bytes(r))};
    head_fields(w, *r);
    w.p = std::apply([&](const auto &...p) { return kn_rx_parts_get(w.p, p...); },
                     parts(const_cast<async_dsss_receiver *>(r)));
    kn_rx_pending_get(w, r->pend, r->period, r->pending);
    w.f(r->refine_fine_count);
    if (r->refine_fine_cap) w.bytes(r->refine_fine, 8 * r->refine_fine_cap);
    block_fields(w, *r);
    if (r->blk) w.bytes(r->blk_acc, 8 * block_doubles(r->blk, r->m));
    kn_rx_queue_get(w, r->queue, r->queue_cap, r->queue_head, r->queued);
    amp_fields(w, *r);
    seam_fields(w, *r);
    w.bytes(r->hand, kHandBytes);
}

KN_API int32_t async_dsss_receiver_set_state(async_dsss_receiver *r, const uint8_t *blob)
{
    const uint16_t v = kn_rx_blob_version(blob, KN_BLOB_HDR, kVersionNoSeam, kVersion);
    if (kn_blob_check_header(blob, kTag, v, state_bytes(r, v)) != KN_OK) return KN_EREJECT;
    const bool hand = v != kVersionNoSeam;
    // The receiver's own fields are checked on a copy before anything is restored.
    async_dsss_receiver probe = *r;
    kn_rd h{blob + KN_BLOB_HDR};
    head_fields(h, probe);
    kn_rd b{blob + block_at(r, v)};
    block_fields(b, probe);
    kn_rd a{blob + amp_at(r, v)};
    amp_fields(a, probe);
    probe.seam_acc[0] = probe.seam_acc[1] = probe.seam_gain[0] = probe.seam_gain[1] = 0.0;
    probe.seam_left = probe.seam_syms = probe.seam_drop = 0;
    if (v != kVersionNoSeam) seam_fields(a, probe);
    const uint64_t B = std::max<uint64_t>(r->blk, 1);
    // The seam takes at most a symbol's partials at a time, and a few symbols.
    const double seam_per = std::ceil(periods_per_symbol(r)) * (double)r->segments;
    const bool seam_ok = std::isfinite(probe.seam_acc[0]) && std::isfinite(probe.seam_acc[1]) &&
                         std::isfinite(probe.seam_gain[0]) && std::isfinite(probe.seam_gain[1]) &&
                         (double)probe.seam_left <= seam_per && probe.seam_syms <= kSeamMost &&
                         probe.seam_drop <= kSeamMost;
    if (kn_load<uint64_t>(blob + KN_BLOB_HDR) > 2 || probe.segments != r->segments || probe.sps != r->sps ||
        probe.n != r->n || probe.refine_segments != r->refine_segments || probe.pending > r->period ||
        probe.blk != r->blk || probe.blk_at >= B || probe.blk_pick >= B ||
        probe.blk_n > block_hold_count(r->blk, r->m) || kn_load<uint64_t>(blob + block_at(r, v) + 32) > UINT32_MAX ||
        kn_load<uint64_t>(blob + block_at(r, v) + 40) > UINT32_MAX ||
        kn_rx_queue_count(blob + queue_at(r, v)) > r->queue_cap || !std::isfinite(probe.amp_lag[0]) ||
        !std::isfinite(probe.amp_lag[1]) || !seam_ok ||
        (hand && !kn_rx_hand_valid(reinterpret_cast<const double *>(blob + amp_at(r, v) + kAmpBytes + kSeamBytes))))
        return KN_EREJECT;
    // The refine's block counts follow the blob's C/N0 estimate, as at its hit.
    uint64_t needed, test_at;
    adr_refine_counts(r, probe.cn0_dbhz_est, &needed, &test_at);
    if (!needed) return KN_EREJECT;
    const uint64_t was_needed = r->carrier_acq->blocks_needed, was_test_at = r->carrier_acq->test_at;
    const auto undo = [&] {
        r->carrier_acq->blocks_needed = was_needed;
        r->carrier_acq->test_at = was_test_at;
        return KN_EREJECT;
    };
    r->carrier_acq->blocks_needed = needed;
    r->carrier_acq->test_at = test_at;
    const auto ps = parts(r, v);
    if (std::get<0>(ps).set(r->acq, blob + kChildrenAt) != KN_OK) return undo();
    // The next hit's tail is measured from the engine's count: the samples it still holds
    // are the ones given to it beyond that count.
    r->search_count = kn_rx_search_position(r->acq);
    const uint8_t *p = std::apply([&](const auto &, const auto &...rest) {
        return kn_rx_parts_set(blob + kChildrenAt + std::get<0>(ps).bytes(r->acq), rest...);
    }, ps);
    if (!p) return undo();
    kn_rd rd{p};
    rd.bytes(r->pend, 8 * r->period).f(r->refine_fine_count);
    if (r->refine_fine_cap) rd.bytes(r->refine_fine, 8 * r->refine_fine_cap);
    block_fields(rd, *r);
    if (r->blk) rd.bytes(r->blk_acc, 8 * block_doubles(r->blk, r->m));
    kn_rx_queue_set(rd, r->queue, r->queue_cap, r->queue_head, r->queued);
    amp_fields(rd, *r);
    std::memcpy(r->seam_acc, probe.seam_acc, sizeof r->seam_acc);
    std::memcpy(r->seam_gain, probe.seam_gain, sizeof r->seam_gain);
    r->seam_left = probe.seam_left;
    r->seam_syms = probe.seam_syms;
    r->seam_drop = probe.seam_drop;
    if (hand) {
        rd.p += kSeamBytes; // taken from the probe above
        rd.bytes(r->hand, kHandBytes);
    } else {
        std::fill_n(r->hand, kn_rx_hand_store, 0.0);
    }
    kn_rd hd{blob + KN_BLOB_HDR};
    head_fields(hd, *r);
    return KN_OK;
}

// ---- read-backs -------------------------------------------------------------------------
KN_API int32_t async_dsss_receiver_get_tracking(const async_dsss_receiver *r) { return r->state == 2; }
KN_API int32_t async_dsss_receiver_get_refining(const async_dsss_receiver *r) { return r->state == 1; }
KN_API double async_dsss_receiver_get_doppler_hz(const async_dsss_receiver *r) { return r->doppler_hz; }
KN_API double async_dsss_receiver_get_cn0_dbhz_est(const async_dsss_receiver *r) { return r->cn0_dbhz_est; }
KN_API uint64_t async_dsss_receiver_get_segments(const async_dsss_receiver *r) { return r->segments; }
KN_API uint64_t async_dsss_receiver_get_sps(const async_dsss_receiver *r) { return r->sps; }
KN_API int32_t async_dsss_receiver_get_n(const async_dsss_receiver *r) { return r->n; }
KN_API double async_dsss_receiver_get_chip_phase(const async_dsss_receiver *r) { return dll_get_code_phase(r->dll); }
KN_API double async_dsss_receiver_get_code_rate(const async_dsss_receiver *r) { return dll_get_code_rate(r->dll); }
KN_API double async_dsss_receiver_get_lock(const async_dsss_receiver *r) { return mpsk_receiver_get_lock(r->rx); }
KN_API double async_dsss_receiver_get_norm_freq(const async_dsss_receiver *r)
{
    return mpsk_receiver_get_norm_freq(r->rx);
}
KN_API double async_dsss_receiver_get_nco_freq(const async_dsss_receiver *r)
{
    return mpsk_receiver_get_nco_freq(r->rx);
}
KN_API int32_t async_dsss_receiver_get_locked(const async_dsss_receiver *r) { return r->sym_lock.locked; }
KN_API double async_dsss_receiver_get_lock_metric(const async_dsss_receiver *r) { return r->lock_metric; }
KN_API double async_dsss_receiver_get_lock_threshold(const async_dsss_receiver *r) { return r->sym_lock.up_thresh; }
KN_API int32_t async_dsss_receiver_get_code_locked(const async_dsss_receiver *r) { return dll_get_locked(r->dll); }
KN_API double async_dsss_receiver_get_car_last_error(const async_dsss_receiver *r)
{
    return costas_get_last_error(&r->car_loop);
}
KN_API double async_dsss_receiver_get_car_nco_freq(const async_dsss_receiver *r)
{
    return costas_get_nco_freq(&r->car_loop);
}
KN_API double async_dsss_receiver_get_mpsk_last_error(const async_dsss_receiver *r)
{
    return mpsk_receiver_get_last_error(r->rx);
}
