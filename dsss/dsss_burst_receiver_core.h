// DSSS burst receiver: a burst capture and a burst demodulator behind one push, samples in,
// frame bits out. Each window the capture emits is demodulated at once; frames have the
// shape sync word, payload, 16-bit CRC, and a window whose frame fails its CRC is handed back
// to the capture so that hits inside its span are searched again. Per demodulated burst:
// the frame bits as received (sync word first), one LLR per frame bit and one event.
#pragma once

#include "dsss/burst_capture_core.h"
#include "dsss/burst_demod_core.h"

// One demodulated burst (72 bytes): the capture's read-backs, the demodulator's estimates,
// then the frame-valid byte and seven zero bytes.
struct dsss_burst_receiver_event_t {
    uint64_t preamble_start;
    double doppler_hz_est;
    double doppler_res_hz;
    double cn0_dbhz_est;
    double est_freq_hz;
    double est_rate_hz;
    double est_snr_db;
    double refine_margin;
    uint8_t frame_valid;
    uint8_t zero[7];
};
static_assert(sizeof(dsss_burst_receiver_event_t) == 72, "burst-receiver event record is 72 bytes");

struct dsss_burst_receiver {
    uint8_t *acq_code, *data_code, *sync;
    uint64_t la, ld, ls;
    uint64_t reps, spc;
    double chip_rate;
    uint64_t frame_syms;
    uint64_t P, burst_len;
    burst_capture *capture;
    burst_demod *demod;
    uint64_t preamble_start;
    double doppler_hz_est, doppler_res_hz, cn0_dbhz_est, est_freq_hz, est_rate_hz, est_snr_db;
    uint32_t frame_valid;
    double refine_margin;
    dsss_burst_receiver_event_t *ev;
    uint64_t ev_cap;
    float *llr;
    uint64_t llr_cap, llr_count;
    uint64_t frame_syms2, ev_count, n_bursts;
    uint8_t *hard;  // frame_syms hard decisions of the frame being checked
};

// A receiver of bursts made of reps periods of acq_code (la chips), then frame_syms BPSK
// symbols (sync word, payload, 16-bit CRC) each spread by data_code (ld chips), at spc samples
// per chip and chip_rate (chips/s, > 0); sync: the ls-bit sync word. Codes and sync word: the
// low bit of each byte (1 meaning -1 for the codes), copied. cn0_dbhz (>= 0),
// doppler_uncertainty (Hz), pfa and pd (in (0, 1)): the capture's search design; carrier_hz,
// max_rate and est_segments: the demodulator's (burst_demod_create). Null for a null or empty
// array, a zero count, another value, a refused capture or demodulator, or exhausted memory.
KN_API dsss_burst_receiver *dsss_burst_receiver_create(const uint8_t *acq_code, uint64_t la, const uint8_t *data_code,
                                                       uint64_t ld, const uint8_t *sync, uint64_t ls, double chip_rate,
                                                       double cn0_dbhz, double doppler_uncertainty, double pfa,
                                                       double pd, double carrier_hz, double max_rate, uint64_t reps,
                                                       uint64_t spc, uint64_t frame_syms, uint64_t est_segments);
// Frees the capture, the demodulator and every buffer; null is accepted.
// dsss_burst_receiver_reset resets the capture and clears the last push's records and
// read-backs; n_bursts and the capture's dropped count survive.
KN_API void dsss_burst_receiver_destroy(dsss_burst_receiver *r);
KN_API void dsss_burst_receiver_reset(dsss_burst_receiver *r);
// Frame bits (one byte per bit) of every burst completed by this call; out may be null.
KN_API uint64_t dsss_burst_receiver_push(dsss_burst_receiver *r, const kn_cf32 *x, uint64_t n, uint8_t *out,
                                         uint64_t cap);
// The same push, adding to the bits, LLRs and events of the push before instead of
// replacing them: a long input pushed in parts (by the binding, between signal checks).
uint64_t dsss_burst_receiver_push_more(dsss_burst_receiver *r, const kn_cf32 *x, uint64_t n, uint8_t *out,
                                       uint64_t cap);
// (Q + floor(n / burst_len) + 1) frame_syms, Q the capture's claim-queue capacity and burst_len
// = spc (la reps + ld frame_syms).
KN_API uint64_t dsss_burst_receiver_push_max_out(const dsss_burst_receiver *r, uint64_t n);
// Read-backs of the last push (n ignored).
KN_API uint64_t dsss_burst_receiver_llrs(const dsss_burst_receiver *r, uint64_t n, float *out, uint64_t cap);
// The counts of LLRs and event records of the last push; llrs and events copy min(count, cap)
// of them (one LLR per frame bit, positive for bit 0).
KN_API uint64_t dsss_burst_receiver_llrs_max_out(const dsss_burst_receiver *r, uint64_t n);
KN_API uint64_t dsss_burst_receiver_events(const dsss_burst_receiver *r, uint64_t n, dsss_burst_receiver_event_t *out,
                                           uint64_t cap);
KN_API uint64_t dsss_burst_receiver_events_max_out(const dsss_burst_receiver *r);
// The capture's burst_capture_configure_search_raw: 0, or -4 (KN_EREJECT) with nothing changed.
KN_API int dsss_burst_receiver_configure_search_raw(dsss_burst_receiver *r, uint64_t doppler_bins, uint64_t n_noncoh);

// Read-backs of the last demodulated burst: preamble start (stream samples), coarse Doppler and
// its resolution (Hz), C/N0 estimate (dB-Hz), the demodulator's frequency (Hz), chirp rate
// (Hz/s) and SNR (dB) estimates, the refine margin, frame_valid (1 when the CRC matched, else
// 0); the bursts demodulated; and, from the capture, pending claims, dropped samples, min_gap,
// refine_span and retain_span (samples).
KN_API uint64_t dsss_burst_receiver_get_preamble_start(const dsss_burst_receiver *r);
KN_API double dsss_burst_receiver_get_doppler_hz_est(const dsss_burst_receiver *r);
KN_API double dsss_burst_receiver_get_doppler_res_hz(const dsss_burst_receiver *r);
KN_API double dsss_burst_receiver_get_cn0_dbhz_est(const dsss_burst_receiver *r);
KN_API double dsss_burst_receiver_get_est_freq_hz(const dsss_burst_receiver *r);
KN_API double dsss_burst_receiver_get_est_rate_hz(const dsss_burst_receiver *r);
KN_API double dsss_burst_receiver_get_est_snr_db(const dsss_burst_receiver *r);
KN_API double dsss_burst_receiver_get_refine_margin(const dsss_burst_receiver *r);
KN_API uint32_t dsss_burst_receiver_get_frame_valid(const dsss_burst_receiver *r);
KN_API uint64_t dsss_burst_receiver_get_n_bursts(const dsss_burst_receiver *r);
KN_API uint64_t dsss_burst_receiver_get_pending(const dsss_burst_receiver *r);
KN_API uint64_t dsss_burst_receiver_get_dropped(const dsss_burst_receiver *r);
KN_API uint64_t dsss_burst_receiver_get_min_gap(const dsss_burst_receiver *r);
KN_API uint64_t dsss_burst_receiver_get_refine_span(const dsss_burst_receiver *r);
KN_API uint64_t dsss_burst_receiver_get_retain_span(const dsss_burst_receiver *r);

// State blob "DBRX" v6: lifetime count and read-backs, then the capture's "BCAP" blob (v4, or
// v3 as written before its claims kept the hits they took in; v5, which nests the capture's v2
// blob, is still read).
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed, or when the
// capture refuses its blob, the receiver's own fields already restored.
KN_API uint64_t dsss_burst_receiver_state_bytes(const dsss_burst_receiver *r);
KN_API void dsss_burst_receiver_get_state(const dsss_burst_receiver *r, uint8_t *out);
KN_API int dsss_burst_receiver_set_state(dsss_burst_receiver *r, const uint8_t *blob);
// Whether a blob of len bytes is one set_state reads (this version's size or v5's).
bool dsss_burst_receiver_blob_fits(const dsss_burst_receiver *r, const uint8_t *blob, uint64_t len);
