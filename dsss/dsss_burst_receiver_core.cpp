// DSSS burst receiver: capture, demodulation, CRC-16 frame check, release of failed windows.
#include "dsss/dsss_burst_receiver_core.h"
#include "wfm/wfm_frame.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr char kTag[4] = {'D', 'B', 'R', 'X'};
constexpr uint16_t kVersion = 6;
constexpr uint16_t kVersionRetained = 5;  // its capture blob of the version before, still read

void free_all(dsss_burst_receiver *r)
{
    if (!r) return;
    burst_capture_destroy(r->capture);
    burst_demod_destroy(r->demod);
    free(r->acq_code);
    free(r->data_code);
    free(r->sync);
    free(r->ev);
    free(r->llr);
    free(r->hard);
    free(r);
}

uint8_t *copy_bytes(const uint8_t *src, uint64_t n)
{
    uint8_t *p = (uint8_t *)kn_calloc(n, 1);
    if (p) std::memcpy(p, src, n);
    return p;
}

// 1 when the demodulator's frame passes its CRC-16: the hard decisions of the LLRs after the
// sync word, up to the last 16, against those 16 read most significant bit first.
uint32_t frame_verdict(dsss_burst_receiver *r)
{
    const uint64_t F = r->frame_syms, Ls = r->ls;
    if (r->demod->n_llrs != F || Ls + 16 > F || !r->demod->llrs) return 0;
    const float *llr = r->demod->llrs;
    for (uint64_t k = 0; k < F; ++k) r->hard[k] = llr[k] < 0.0f ? 1 : 0;
    const uint16_t crc = wfm_crc16_bits(r->hard + Ls, F - Ls - 16);
    uint16_t word = 0;
    for (uint64_t k = F - 16; k < F; ++k) word = (uint16_t)((word << 1) | r->hard[k]);
    return crc == word ? 1 : 0;
}

// The capture's window count after its settle: every window so far is decided (the failed
// ones released), so the hits still held inside the kept ones can never be searched again, and
// a window complete behind them came out only at the next push (a last burst at the stream's
// end not at all). The settle gives at most one window per queued claim; with a bounded out
// (room bits left) whose room they could overrun it waits for the next push, count unchanged.
// Pinned by tests/dsss/test_burst_receiver.py::test_start_test_wait_keeps_the_stream.
uint64_t settled(dsss_burst_receiver *r, bool bounded, uint64_t room)
{
    if (bounded && room / r->frame_syms < r->capture->q_count) return burst_capture_ready(r->capture);
    return burst_capture_push_settle(r->capture);
}

} // namespace

KN_API dsss_burst_receiver *dsss_burst_receiver_create(const uint8_t *acq_code, uint64_t la, const uint8_t *data_code,
                                                       uint64_t ld, const uint8_t *sync, uint64_t ls, double chip_rate,
                                                       double cn0_dbhz, double doppler_uncertainty, double pfa,
                                                       double pd, double carrier_hz, double max_rate, uint64_t reps,
                                                       uint64_t spc, uint64_t frame_syms, uint64_t est_segments)
{
    if (!acq_code || !la || !data_code || !ld || !sync || !ls || !reps || !spc || !frame_syms ||
        !(chip_rate > 0.0) || !(cn0_dbhz >= 0.0) || !(pfa > 0.0 && pfa < 1.0) || !(pd > 0.0 && pd < 1.0))
        return nullptr;
    uint64_t P, pre, data, sum, L;
    if (!kn_mul_ok(la, spc, &P) || !kn_mul_ok(la, reps, &pre) || !kn_mul_ok(ld, frame_syms, &data) ||
        !kn_add_ok(pre, data, &sum) || !kn_mul_ok(sum, spc, &L))
        return nullptr;
    dsss_burst_receiver *r = (dsss_burst_receiver *)calloc(1, sizeof(dsss_burst_receiver));
    if (!r) return nullptr;
    r->la = la;
    r->ld = ld;
    r->ls = ls;
    r->reps = reps;
    r->spc = spc;
    r->chip_rate = chip_rate;
    r->frame_syms = r->frame_syms2 = frame_syms;
    r->P = P;
    r->burst_len = L;
    r->acq_code = copy_bytes(acq_code, la);
    r->data_code = copy_bytes(data_code, ld);
    r->sync = copy_bytes(sync, ls);
    r->hard = (uint8_t *)kn_calloc(frame_syms, 1);
    if (!r->acq_code || !r->data_code || !r->sync || !r->hard) {
        free_all(r);
        return nullptr;
    }
    r->demod = burst_demod_create(data_code, ld, spc, chip_rate, carrier_hz, max_rate, frame_syms, est_segments);
    if (r->demod) {
        burst_demod_set_preamble(r->demod, acq_code, la, reps);
        burst_demod_set_sync(r->demod, sync, ls);
    }
    if (!r->demod || !r->demod->pre_est || !r->demod->sync) {
        free_all(r);
        return nullptr;
    }
    r->capture = burst_capture_create(acq_code, la, L, reps, spc, 0, chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd);
    if (!r->capture || !burst_capture_set_data_code(r->capture, data_code, ld, frame_syms)) {
        free_all(r);
        return nullptr;
    }
    // Windows one at a time, each decided before the next is emitted: a long push otherwise
    // emitted a chunk's windows together, and a failed one's hits were searched only behind the
    // later ones (test_burst_receiver.py::test_a_burst_in_a_failed_claims_span_comes_out).
    r->capture->stepwise = 1;
    return r;
}

KN_API void dsss_burst_receiver_destroy(dsss_burst_receiver *r) { free_all(r); }

KN_API void dsss_burst_receiver_reset(dsss_burst_receiver *r)
{
    if (!r) return;
    burst_capture_reset(r->capture);
    r->ev_count = r->llr_count = 0;
    r->frame_valid = 0;
    r->preamble_start = 0;
    r->doppler_hz_est = r->doppler_res_hz = r->cn0_dbhz_est = 0.0;
    r->est_freq_hz = r->est_rate_hz = r->est_snr_db = r->refine_margin = 0.0;
}

KN_API uint64_t dsss_burst_receiver_push(dsss_burst_receiver *r, const kn_cf32 *x, uint64_t n, uint8_t *out,
                                         uint64_t cap)
{
    r->ev_count = 0;
    r->llr_count = 0;
    return dsss_burst_receiver_push_more(r, x, n, out, cap);
}

namespace {

// One capture push of x and the verdict on each of its windows (the failed ones released).
uint64_t push_part(dsss_burst_receiver *r, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap)
{
    burst_capture_push(r->capture, x, n, nullptr, 0);
    const uint64_t F = r->frame_syms;
    const double fs = (double)r->spc * r->chip_rate;
    uint64_t written = 0, W = burst_capture_ready(r->capture);
    for (uint64_t i = 0; i < W || (W = settled(r, out != nullptr, cap - written)) > i; ++i) {
        const kn_cf32 *win = burst_capture_window(r->capture, i);
        const burst_capture_event_t *ce = burst_capture_event_at(r->capture, i);
        burst_demod_set_prior(r->demod, ce->doppler_hz_est / fs, 0);
        const uint64_t b =
            burst_demod_demod(r->demod, win, r->burst_len, out ? out + written : nullptr, out ? cap - written : 0);
        r->preamble_start = ce->preamble_start;
        r->doppler_hz_est = ce->doppler_hz_est;
        r->doppler_res_hz = ce->doppler_res_hz;
        r->cn0_dbhz_est = ce->cn0_dbhz_est;
        r->refine_margin = ce->refine_margin;
        r->est_freq_hz = burst_demod_get_est_freq_hz(r->demod);
        r->est_rate_hz = burst_demod_get_est_rate_hz(r->demod);
        r->est_snr_db = burst_demod_get_est_snr_db(r->demod);
        const uint32_t verdict = frame_verdict(r);
        r->frame_valid = verdict;
        ++r->n_bursts;
        if (kn_grow((void **)&r->llr, &r->llr_cap, r->llr_count + F, 4 * F, sizeof(float)))
            r->llr_count += burst_demod_llrs(r->demod, 1, r->llr + r->llr_count, F);
        if (kn_grow((void **)&r->ev, &r->ev_cap, r->ev_count + 1, 8, sizeof(dsss_burst_receiver_event_t))) {
            dsss_burst_receiver_event_t &e = r->ev[r->ev_count++];
            std::memset(&e, 0, sizeof e);
            e.preamble_start = r->preamble_start;
            e.doppler_hz_est = r->doppler_hz_est;
            e.doppler_res_hz = r->doppler_res_hz;
            e.cn0_dbhz_est = r->cn0_dbhz_est;
            e.est_freq_hz = r->est_freq_hz;
            e.est_rate_hz = r->est_rate_hz;
            e.est_snr_db = r->est_snr_db;
            e.refine_margin = r->refine_margin;
            e.frame_valid = (uint8_t)verdict;
        }
        written += b;
        if (!verdict) burst_capture_release(r->capture, i);
    }
    return written;
}

} // namespace

// A failed window's release frees the hits held inside it only while they are queued, and a
// push longer than the capture's chunk gives them up for room before the window is decided.
// The input goes in parts of one search hop (one decision of the search at most), each decided
// before the next: a window that came out undecided held back the others complete in the same
// part, and a hit after them took their claims (test_burst_receiver.py
// test_a_failed_window_keeps_the_preamble_it_holds, test_what_follows_a_burst_leaves_it_its_window).
uint64_t dsss_burst_receiver_push_more(dsss_burst_receiver *r, const kn_cf32 *x, uint64_t n, uint8_t *out,
                                       uint64_t cap)
{
    const uint64_t chunk = std::max<uint64_t>(std::min(r->capture->chunk_limit, r->capture->acq->engine->hop), 1);
    uint64_t written = 0, off = 0;
    do {
        const uint64_t b = std::min(n - off, chunk);
        written += push_part(r, x + off, b, out ? out + written : nullptr, cap - written);
        off += b;
    } while (off < n);
    return written;
}

KN_API uint64_t dsss_burst_receiver_push_max_out(const dsss_burst_receiver *r, uint64_t n)
{
    const uint64_t w = burst_capture_push_max_out(r->capture, n) / r->burst_len;
    uint64_t k;
    return kn_mul_ok(w, r->frame_syms, &k) ? k : UINT64_MAX;
}

KN_API uint64_t dsss_burst_receiver_llrs(const dsss_burst_receiver *r, uint64_t, float *out, uint64_t cap)
{
    const uint64_t k = std::min(r->llr_count, cap);
    if (!out) return 0;
    if (k) std::memcpy(out, r->llr, k * sizeof(float));
    return k;
}
KN_API uint64_t dsss_burst_receiver_llrs_max_out(const dsss_burst_receiver *r, uint64_t) { return r->llr_count; }

KN_API uint64_t dsss_burst_receiver_events(const dsss_burst_receiver *r, uint64_t, dsss_burst_receiver_event_t *out,
                                           uint64_t cap)
{
    const uint64_t k = std::min(r->ev_count, cap);
    if (!out) return 0;
    if (k) std::memcpy((void *)out, (const void *)r->ev, k * sizeof *out);
    return k;
}
KN_API uint64_t dsss_burst_receiver_events_max_out(const dsss_burst_receiver *r) { return r->ev_count; }

KN_API int dsss_burst_receiver_configure_search_raw(dsss_burst_receiver *r, uint64_t doppler_bins, uint64_t n_noncoh)
{
    return burst_capture_configure_search_raw(r->capture, doppler_bins, n_noncoh);
}

KN_API uint64_t dsss_burst_receiver_get_preamble_start(const dsss_burst_receiver *r) { return r->preamble_start; }
KN_API double dsss_burst_receiver_get_doppler_hz_est(const dsss_burst_receiver *r) { return r->doppler_hz_est; }
KN_API double dsss_burst_receiver_get_doppler_res_hz(const dsss_burst_receiver *r) { return r->doppler_res_hz; }
KN_API double dsss_burst_receiver_get_cn0_dbhz_est(const dsss_burst_receiver *r) { return r->cn0_dbhz_est; }
KN_API double dsss_burst_receiver_get_est_freq_hz(const dsss_burst_receiver *r) { return r->est_freq_hz; }
KN_API double dsss_burst_receiver_get_est_rate_hz(const dsss_burst_receiver *r) { return r->est_rate_hz; }
KN_API double dsss_burst_receiver_get_est_snr_db(const dsss_burst_receiver *r) { return r->est_snr_db; }
KN_API double dsss_burst_receiver_get_refine_margin(const dsss_burst_receiver *r) { return r->refine_margin; }
KN_API uint32_t dsss_burst_receiver_get_frame_valid(const dsss_burst_receiver *r) { return r->frame_valid ? 1 : 0; }
KN_API uint64_t dsss_burst_receiver_get_n_bursts(const dsss_burst_receiver *r) { return r->n_bursts; }
KN_API uint64_t dsss_burst_receiver_get_pending(const dsss_burst_receiver *r)
{
    return burst_capture_get_pending(r->capture);
}
KN_API uint64_t dsss_burst_receiver_get_dropped(const dsss_burst_receiver *r)
{
    return burst_capture_get_dropped(r->capture);
}
KN_API uint64_t dsss_burst_receiver_get_min_gap(const dsss_burst_receiver *r)
{
    return burst_capture_get_min_gap(r->capture);
}
KN_API uint64_t dsss_burst_receiver_get_refine_span(const dsss_burst_receiver *r)
{
    return burst_capture_get_refine_span(r->capture);
}
KN_API uint64_t dsss_burst_receiver_get_retain_span(const dsss_burst_receiver *r)
{
    return burst_capture_get_retain_span(r->capture);
}

KN_API uint64_t dsss_burst_receiver_state_bytes(const dsss_burst_receiver *r)
{
    return 88 + burst_capture_state_bytes(r->capture);
}

// The receiver's own fields are the same in both versions; the older one nests the older
// capture blob. Either may nest a capture blob whose search blob is of the form before
// one-period frames held a period back (shorter).
bool dsss_burst_receiver_blob_fits(const dsss_burst_receiver *r, const uint8_t *blob, uint64_t len)
{
    if (len == dsss_burst_receiver_state_bytes(r)) return true;
    const uint16_t v = len >= 104 ? kn_load<uint16_t>(blob + 4) : 0;
    return (v == kVersion || v == kVersionRetained) && burst_capture_blob_fits(r->capture, blob + 88, len - 88);
}

KN_API void dsss_burst_receiver_get_state(const dsss_burst_receiver *r, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, kTag, kVersion, dsss_burst_receiver_state_bytes(r))};
    w.put<uint64_t>(r->n_bursts)
        .put<uint64_t>(r->preamble_start)
        .put<double>(r->doppler_hz_est)
        .put<double>(r->doppler_res_hz)
        .put<double>(r->cn0_dbhz_est)
        .put<double>(r->est_freq_hz)
        .put<double>(r->est_rate_hz)
        .put<double>(r->est_snr_db)
        .put<double>(r->refine_margin);
    burst_capture_get_state(r->capture, w.p);
}

KN_API int dsss_burst_receiver_set_state(dsss_burst_receiver *r, const uint8_t *blob)
{
    if (!blob) return KN_EREJECT;
    const bool older = kn_load<uint16_t>(blob + 4) == kVersionRetained;
    const uint64_t nested = kn_load<uint32_t>(blob + 88 + 8);
    const uint64_t len = older || burst_capture_blob_fits(r->capture, blob + 88, nested)
                             ? 88 + nested
                             : dsss_burst_receiver_state_bytes(r);
    if (kn_blob_check_header(blob, kTag, older ? kVersionRetained : kVersion, len) != KN_OK) return KN_EREJECT;
    kn_rd rd{blob + KN_BLOB_HDR};
    rd.get(r->n_bursts).get(r->preamble_start);
    rd.get(r->doppler_hz_est).get(r->doppler_res_hz).get(r->cn0_dbhz_est);
    rd.get(r->est_freq_hz).get(r->est_rate_hz).get(r->est_snr_db).get(r->refine_margin);
    if (burst_capture_set_state(r->capture, rd.p) != KN_OK) return KN_EREJECT;
    r->ev_count = 0;
    r->llr_count = 0;
    return KN_OK;
}
