// Continuous DSSS receiver: search, hand-off, and the tracking chain (carrier de-rotation,
// code loop partials, the refine or the carrier update on the partials, rate converter, M-PSK
// receiver), with the "DSRX" blob; the refine itself lives in rx_period_refine.cpp.
#include "dsss/dsss_receiver_core.h"
#include "common/clib_common.h"
#include "dsss/kn_rx_period.h"
#include "dsss/rx_chain.h"
#include "dsss/rx_amplitude.h"
#include "dsss/rx_blob.h"
#include "dsss/rx_block_carrier.h"
#include "dsss/rx_period_refine.h"
#include "dsss/rx_refine.h"
#include "dsss/rx_search.h"
#include "dsss/rx_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>

using namespace dsrx;

namespace {

constexpr char DSRX_TAG[4] = {'D', 'S', 'R', 'X'};
constexpr uint64_t FIELDS_AT = KN_BLOB_HDR;  // tracking .. pending, then the children
constexpr uint64_t CHILDREN_AT = 72;

// Code periods whose partials the tracking path gathers before it runs the converter and
// the demodulator on them.
constexpr uint64_t CHUNK_PERIODS = 64;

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

// The chain a receiver holds, and c installed in its place (the pointers taken over).
chain held_chain(const dsss_receiver *r)
{
    return {{r->code_loop, r->rc, r->rx}, r->partials, r->converted, r->partials_cap, r->converted_cap,
            r->refine_lags, r->replay_partials, r->symbols, r->refine_head};
}
void install_chain(dsss_receiver *r, const chain &c)
{
    r->code_loop = c.live.code;
    r->rc = c.live.rc;
    r->rx = c.live.rx;
    r->partials = c.partials;
    r->partials_cap = c.partials_cap;
    r->converted = c.converted;
    r->converted_cap = c.converted_cap;
    r->refine_lags = c.lags;
    r->replay_partials = c.replay;
    r->symbols = c.symbols;
    r->refine_head = c.head;
}

// Room the code loop is given for one period: its segments, and a spare value or two for
// a period that the code rate stretches over one more segment boundary.
uint64_t period_room(uint64_t segments) { return 2 * segments + 2; }

// Code loop, rate converter and M-PSK receiver in this order, and the path's scratch.
bool dsss_rx_build_chain(const dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n, double chip_phase,
                         chain &c)
{
    const double rate = kn_rx_chain_rate(r->sf, r->chip_rate, r->symbol_rate, segments, sps);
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
    chain old = held_chain(r);
    free_chain(old);
    install_chain(r, c);
    r->replay_periods = 0;
    r->refining = refine ? 1 : 0;
    r->refine_count = 0;
    r->refine_coarse = 0.0;
    r->refine_shifted = 0;
    r->amp = 0.0;
    std::memset(r->refine_sums, 0, refine_sums_cap(r) * sizeof(kn_cf32));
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


struct track_run {
    dsss_receiver *r;
    kn_cf32 *out;
    uint64_t cap, written = 0, np = 0, drop = 0;

    // Converter and demodulator on n partials (the first `drop` outputs are not symbols).
    void demodulate(const kn_cf32 *p, uint64_t n)
    {
        const kn_rx_symbols y =
            kn_rx_live_symbols(r->rc, r->rx, p, n, r->converted, r->converted_cap, r->symbols, r->converted_cap, drop);
        written += kn_rx_waiting(r).give(y.y, y.k, out + written, cap - written);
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
    // The refine's held periods, once it has ended, ahead of every live period; the fresh
    // demodulator's input is delayed to put its strobes on the symbols (the replay starts on
    // one), its outputs before the replay's first symbol dropped. Read at the live converter's
    // own rate: its last bits pick the converter's stages and delay.
    // (docs/receivers.md, "Timing start of a fresh demodulator"; test_replayed_symbols_are_right_from_the_first)
    void replay()
    {
        uint64_t from, end;
        if (!replay_span(r, from, end)) return;
        const timing_start ts =
            timing_lead(r->segments, r->sps, r->n, whole_periods_per_symbol(r), 0, RateConverter_get_rate(r->rc));
        lead_demodulator(ts.lead);
        drop = ts.first < 0 && ts.first != INT64_MIN ? (uint64_t)(-ts.first) : 0;
        for (uint64_t k0 = from; k0 < end; k0 += CHUNK_PERIODS) {
            const uint64_t c = std::min(CHUNK_PERIODS, end - k0);
            replay_fill(r, k0, c);
            demodulate(r->replay_partials, c * r->segments);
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
    chain c = held_chain(r);
    free_chain(c);
    std::free(r->queue);
    acq_destroy(r->engine);
    std::free(r->refine_sums);
    std::free(r->derotated);
    std::free(r->pending_buf);
    std::free(r->code);
    std::free(r);
}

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
        r->queue_cap = queue_capacity(r);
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
    const uint64_t w = kn_rx_waiting(r).pop(out, cap);
    out += w;
    cap -= w;
    if (r->tracking) return w + dsss_rx_track_chain(r, x, n, out, cap);
    acq_handoff_t h;
    uint64_t tail;
    if (!kn_rx_search_push(r->engine, r->search_count, x, n, r->sf, r->spc, h, tail)) return w;
    // Without memory for the chain the receiver keeps searching from what follows the hit.
    if (!dsss_rx_rebuild_chain(r, r->segments, r->sps, r->n, h.chip_phase, h.doppler_hz, true)) return w;
    r->tracking = 1;
    r->doppler_hz = h.doppler_hz;
    r->cn0_dbhz_est = h.cn0_dbhz;
    if (float *hand = hand_record(r))
        kn_rx_hand_open(hand, r->sf, r->code_loop->code_phase0, r->chip_rate, r->cn0_dbhz_est, r->engine->cn0_dbhz,
                        r->engine->n_noncoh, r->engine->hop, r->period);
    kn_rx_search_over(r->engine);
    if (tail == 0) return w;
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
    return kn_rx_queue_bytes(queue_capacity(r, version));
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
    const uint16_t v = kn_rx_blob_version(blob, KN_BLOB_HDR, DSRX_VERSION_NO_HEAD, DSRX_VERSION);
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
    if ((probe.refine_shifted && !probe.refining) ||
        probe.refine_shifted > (refine_max_periods(r) + 2) * r->period)
        return KN_EREJECT;
    if (probe.segments != r->segments || probe.sps != r->sps || probe.n != r->n || probe.pending > r->period ||
        (uint64_t)(uint32_t)probe.tracking > 1 || (uint64_t)(uint32_t)probe.refining > 1 ||
        probe.refine_count > refine_max_periods(r) || !std::isfinite(probe.refine_coarse) ||
        !std::isfinite(probe.amp) || (probe.block_len != 1 && probe.block_len != loop1_block(r)) ||
        probe.block_pos >= probe.block_len || !std::isfinite(probe.block_acc.real()) ||
        !std::isfinite(probe.block_acc.imag()) ||
        kn_rx_queue_count(blob + queue_at) > queue_capacity(r, v))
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
    kn_rx_queue_set(rd2, r->queue, queue_capacity(r, v), r->queue_head, r->queued);
    r->refine_shifted = probe.refine_shifted;
    kn_rd h{blob + FIELDS_AT};
    head_fields(h, *r);
    // The blob carries no search counter: the engine's own stream position is the count
    // the next hit's tail is measured against.
    r->search_count = kn_rx_search_position(r->engine);
    return KN_OK;
}
