// Burst capture: turns a continuous cf32 stream into whole burst windows. Every sample goes
// into a history ring and through an embedded burst acquisition engine; hits are recorded
// as detections and claimed (hits close together coalesce into one claim, hits inside a
// window already emitted are held); once the history around a claim has arrived, one code
// period is correlated at each candidate preamble position, at the claim's Doppler, to
// find the exact preamble start, and once the whole window from there has arrived it is copied out with an event.
//
// The history ring lives in an anonymous memory file, or (burst_capture_create_backed) in
// a file the caller names: raw cf32 samples, no header, exactly Rcap * 8 bytes, sample i of
// the stream at byte offset (i mod Rcap) * 8. The file is kept when the capture is
// destroyed, so a saved state can be resumed against it. While a capture lives it holds an
// exclusive advisory lock on the file (a second capture on it is refused) through a
// close-on-exec descriptor, and the file's space is reserved at creation, after the file
// system's free space was found to hold it; a creation that fails removes a file it created
// and leaves a file that was there as it found it. A file shrunk from outside while mapped
// faults the next push that reaches the lost pages.
#pragma once

#include "dsss/burst_acq_core.h"

// One hit of the acquisition (40 bytes).
struct burst_capture_detection_t {
    uint64_t epoch;       // stream index of the hit's code epoch
    double doppler_hz;    // signed coarse Doppler
    double cn0_dbhz;
    double test_stat;
    double peak_mag;
};
static_assert(sizeof(burst_capture_detection_t) == 40, "detection record is 40 bytes");

// One emitted window (40 bytes).
struct burst_capture_event_t {
    uint64_t preamble_start;
    double doppler_hz_est;
    double doppler_res_hz;
    double cn0_dbhz_est;
    double refine_margin;
};
static_assert(sizeof(burst_capture_event_t) == 40, "capture event record is 40 bytes");

// A queued claim; its 56-byte stored layout is the same field order.
struct burst_capture_claim {
    uint64_t claimed;     // epoch of the claim's strongest hit
    uint64_t resolved;    // refined preamble start
    double doppler_hz, cn0_dbhz, refine_margin, peak;
    uint32_t refined, held;
};
static_assert(sizeof(burst_capture_claim) == 56, "claim slot is 56 bytes");

// The hits a claim took in, the one it was queued on first, in their order (the strongest
// kept when more came): a burst whose hits joined another claim, or whose claim a stronger hit
// moved off them, gets them searched again when that claim leaves the queue short of them. Its
// 328-byte stored layout is the same.
struct burst_capture_taken {
    uint64_t n;
    burst_capture_detection_t hit[8];
};
static_assert(sizeof(burst_capture_taken) == 328, "taken hits are 328 bytes");

struct burst_capture {
    uint8_t *code;
    uint64_t code_len, reps, spc;
    double chip_rate;
    uint64_t P, burst_len;
    burst_acq *acq;
    kn_ring *ring;
    uint64_t stream;
    uint64_t preamble_start;
    double doppler_hz_est, doppler_res_hz, cn0_dbhz_est, refine_margin;
    float *reference;  // P entries, +1 / -1 by chip
    float *score;      // score_cap entries
    uint64_t refine_span, score_cap, min_gap, retain_span, chunk_limit, k_lo, k_hi;
    burst_capture_claim *queue;
    burst_capture_taken *taken;  // q_cap entries, one beside each claim slot
    uint64_t q_cap, q_head, q_count;
    burst_capture_detection_t *det;
    uint64_t det_cap, det_count;
    kn_cf32 *win;
    uint64_t win_cap;  // samples
    burst_capture_event_t *ev;
    uint8_t *released;
    burst_capture_taken *ev_taken;  // the hits each window's claim took in
    uint64_t ev_cap, ev_count;
    uint64_t bound, push_bound;
    // The burst receiver's emission, one window at a time (stepwise): none while one of the
    // push's windows is undecided (decided counts the windows decided so far, by a settle), so
    // that a failed window's release is searched before the claims behind it, as in short pushes.
    uint64_t decided;
    uint32_t stepwise;
    uint64_t acq_blob;
    uint32_t backed, file_matched, underpowered;
    uint64_t dropped, n_bursts;
    int32_t file_fd;  // file ring: the open descriptor holding its lock; -1 otherwise
    kn_cf32 *turned;  // P entries: the reference turned by the refined claim's Doppler
    // The data test of the start (set by the receiver): the data code by sample (data_len
    // entries, one symbol) and the symbols read; 0 symbols without it.
    float *data_ref;
    uint64_t data_len, data_syms;
    // The head claim's search while its samples arrive: the end of the samples the next pick
    // reads and the picks so far, then (picked) the pick while the samples of its start test
    // arrive, so that the wait does not pick again at every push. Not in the state blob: a
    // resumed capture searches again from the first read, and picks the same.
    struct start_wait {
        uint64_t claimed, floor, start, lo, hi, pick_floor, end;
        double doppler_hz, peak, pick_doppler_hz, margin;
        uint64_t reads;
        bool set, picked;
    } wait;
    kn_cf32 *clean;   // clean_cap (P) entries: samples with the bad ones zeroed, for the refine
    uint64_t clean_cap;
    int64_t file_bytes_at_open;  // file ring: the file's size when opened, -1 when this capture created it
    char *path;                  // file ring: a copy of the history file's path
    char fault[192];  // why the last set_state refused its blob ("" after an accepted one)
    // Refine at every lag (search frames as long as the preamble), over the claim's own span
    // (lag[0]) and over the longer look-back (lag[1]): the span's samples, the reference and
    // their product, each zero-padded to len and transformed in place, the lag scores, and the
    // two transforms; each made on its first use and kept.
    struct lag_search {
        kn_cf32 *buf;
        float *score;
        uint64_t len;
        pocketfft_plan fwd, inv;
    } lag[2];
    // kFeedBlock entries: the samples handed to the engine, bad ones zeroed. Apart from the
    // refine's, since a window may come out between two of the engine's reads of one block.
    kn_cf32 *fed;
};

// A capture over a memory ring. acq_code: code_len chips (low bit of each byte; 0 stands for
// +1) of the preamble's code, repeated reps times and sampled at spc samples per chip at
// chip_rate (chips/s, > 0); burst_len: samples per emitted window from the preamble start;
// noise_mode, cn0_dbhz (>= 0), doppler_uncertainty (Hz, >= 0), pfa and pd (in (0, 1)): the
// burst acquisition's design (acq_create_burst). Null for a null code, a zero count, another
// value, an engine that refuses its parameters, a ring that cannot be mapped, or exhausted
// memory.
KN_API burst_capture *burst_capture_create(const uint8_t *acq_code, uint64_t code_len, uint64_t burst_len,
                                           uint64_t reps, uint64_t spc, int32_t noise_mode, double chip_rate,
                                           double cn0_dbhz, double doppler_uncertainty, double pfa, double pd);
// A capture whose history ring is the file at path (non-null, non-empty), kept after destroy;
// the other arguments as burst_capture_create. Null as burst_capture_create, and when the
// history file cannot be opened, locked (another capture holds it), sized, reserved (ENOSPC
// when the file system's free space cannot hold the ring; nothing is reserved then) or mapped;
// errno then tells why (it is 0 after a failure elsewhere). A file the call created is removed
// again when it fails; a file that was there keeps its size and contents.
KN_API burst_capture *burst_capture_create_backed(const char *path, const uint8_t *acq_code, uint64_t code_len,
                                                  uint64_t burst_len, uint64_t reps, uint64_t spc, double chip_rate,
                                                  double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                                                  int32_t noise_mode);

// What a file-backed creation found wrong with its history file: err is the errno of the
// failing step (0 when the failure lay elsewhere: parameters, memory of the control block,
// the engine); for ENOSPC, need is the bytes the ring still had to reserve and avail the
// bytes the file system had free for it. The module's binding reads it to name both sizes.
struct burst_capture_file_fault {
    int32_t err;
    uint64_t need, avail;
};
// burst_capture_create_backed with the history file's failure in *fault (non-null).
burst_capture *burst_capture_open_backed(const char *path, const uint8_t *acq_code, uint64_t code_len,
                                         uint64_t burst_len, uint64_t reps, uint64_t spc, double chip_rate,
                                         double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                                         int32_t noise_mode, burst_capture_file_fault *fault);
// Destroys the engine, unmaps the ring (a history file stays on disk) and frees the capture;
// null is accepted. burst_capture_reset (null accepted) returns the engine, ring, claim queue,
// bounds, stream count and read-backs to the start and empties the last push's records;
// dropped, n_bursts and the settings survive.
KN_API void burst_capture_destroy(burst_capture *c);
KN_API void burst_capture_reset(burst_capture *c);

// Windows completed by this call, back to back: min(windows * burst_len, cap) rounded down
// to whole windows; out may be null (nothing copied, the count formed the same way).
KN_API uint64_t burst_capture_push(burst_capture *c, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
// The same push in steps, for a long input taken in parts (by the binding, between signal
// checks): push_begin starts the push (the last push's records cleared, held claims dropped),
// each push_more stores and searches the next part, adding to the push's windows and records,
// and push_out copies the windows as burst_capture_push does. The capture is consistent
// between the steps, and the parts give what one push_more of them all would.
void burst_capture_push_begin(burst_capture *c);
void burst_capture_push_more(burst_capture *c, const kn_cf32 *x, uint64_t n);
uint64_t burst_capture_push_out(const burst_capture *c, kn_cf32 *out, uint64_t cap);
// What push_begin does to the queue, within the push: the held claims go and the windows
// they blocked are emitted, added to the push's windows and records; returns the push's
// window count. For a caller that has decided on every window of the push (released the ones
// it gives back): no release can search a claim still held then, and a window complete behind
// one would otherwise wait for the next push.
uint64_t burst_capture_push_settle(burst_capture *c);
// burst_len (Q + floor(n / burst_len) + 1), Q = 2 floor(burst_len / refine_span) + 8 the claim
// queue's capacity.
KN_API uint64_t burst_capture_push_max_out(const burst_capture *c, uint64_t n);
// Records of the last push (n ignored).
KN_API uint64_t burst_capture_detections(const burst_capture *c, uint64_t n, burst_capture_detection_t *out,
                                         uint64_t cap);
// The count of detection (events_max_out: event) records of the last push; events copies
// min(count, cap) event records (n ignored). ready: the windows of the last push; window and
// event_at: window i's samples (burst_len, owned by the capture until the next push) and its
// event record, or null when i is not below that count.
KN_API uint64_t burst_capture_detections_max_out(const burst_capture *c, uint64_t n);
KN_API uint64_t burst_capture_events(const burst_capture *c, uint64_t n, burst_capture_event_t *out, uint64_t cap);
KN_API uint64_t burst_capture_events_max_out(const burst_capture *c, uint64_t n);
KN_API uint64_t burst_capture_ready(const burst_capture *c);
KN_API const kn_cf32 *burst_capture_window(const burst_capture *c, uint64_t i);
KN_API const burst_capture_event_t *burst_capture_event_at(const burst_capture *c, uint64_t i);
// Gives window i of the last push back: hits inside its span are searched again. 0, or -4
// (KN_EREJECT) when i is not a window of the last push.
KN_API int burst_capture_release(burst_capture *c, uint64_t i);
// Pins the engine's Doppler rows and non-coherent looks: 0, or -4 (KN_EREJECT) when
// doppler_bins n_noncoh exceeds the look-back of 3 reps + 2 periods or the engine refuses,
// nothing changed.
KN_API int burst_capture_configure_search_raw(burst_capture *c, uint64_t doppler_bins, uint64_t n_noncoh);
// Queued claims that are not held.
KN_API uint64_t burst_capture_get_pending(const burst_capture *c);

// Read-backs of the last emitted window (preamble start, stream samples; Doppler estimate, Hz;
// C/N0 estimate, dB-Hz; refine margin); the windows lost whole to a full ring (samples) and the
// windows emitted; the sizes min_gap, refine_span, retain_span and burst_len (samples); the
// engine's underpowered flag; file_matched, 1 when the history file already had the ring's size
// at creation and its contents were kept; the ring capacity (samples); and the engine's design:
// Doppler resolution (Hz), gates eta and eta_nc, straddle loss, predicted detection
// probability, Doppler rows, looks, code bins and Doppler span (Hz).
KN_API uint64_t burst_capture_get_preamble_start(const burst_capture *c);
KN_API double burst_capture_get_doppler_hz_est(const burst_capture *c);
KN_API double burst_capture_get_cn0_dbhz_est(const burst_capture *c);
KN_API double burst_capture_get_refine_margin(const burst_capture *c);
KN_API uint64_t burst_capture_get_dropped(const burst_capture *c);
KN_API uint64_t burst_capture_get_n_bursts(const burst_capture *c);
KN_API uint64_t burst_capture_get_min_gap(const burst_capture *c);
KN_API uint64_t burst_capture_get_refine_span(const burst_capture *c);
KN_API uint64_t burst_capture_get_retain_span(const burst_capture *c);
KN_API uint64_t burst_capture_get_burst_len(const burst_capture *c);
KN_API uint32_t burst_capture_get_underpowered(const burst_capture *c);
KN_API uint32_t burst_capture_get_file_matched(const burst_capture *c);
KN_API uint64_t burst_capture_get_ring_capacity(const burst_capture *c);
KN_API double burst_capture_get_doppler_res_hz(const burst_capture *c);
KN_API double burst_capture_get_eta(const burst_capture *c);
KN_API double burst_capture_get_eta_nc(const burst_capture *c);
KN_API double burst_capture_get_straddle_loss(const burst_capture *c);
KN_API double burst_capture_get_pd_predicted(const burst_capture *c);
KN_API uint64_t burst_capture_get_doppler_bins(const burst_capture *c);
KN_API uint64_t burst_capture_get_n_noncoh(const burst_capture *c);
KN_API uint64_t burst_capture_get_code_bins(const burst_capture *c);
KN_API double burst_capture_get_doppler_span_hz(const burst_capture *c);

// State blob "BCAP" v4: counters, read-backs, the claim queue, the history (its count covers
// all the ring keeps; a memory ring's blob holds those samples in room for the whole ring, a
// file ring's history is the file), the engine's blob and the hits each claim slot took in.
// A v3 blob (no hits taken in: the claims have none) and a v2 blob (a memory ring's last
// retain_span samples at most, no hits taken in) are still read. set_state returns 0, or -4 (KN_EREJECT) for a
// wrong header, a claim queue beyond its capacity, more history than the blob has room for (a
// file ring: than the ring) or than the stream count, a stream count other than the samples the engine's
// blob has seen, a queued claim or suppression bound past the stream count, a history against
// a file that was not matched, or a refused engine blob; a refused blob changes nothing, and
// the capture's `fault` field says what was wrong.
KN_API uint64_t burst_capture_state_bytes(const burst_capture *c);
KN_API void burst_capture_get_state(const burst_capture *c, uint8_t *out);
KN_API int burst_capture_set_state(burst_capture *c, const uint8_t *blob);
// Whether a blob of len bytes is one set_state reads: this version's size, or an older
// version's size with that version in its header.
bool burst_capture_blob_fits(const burst_capture *c, const uint8_t *blob, uint64_t len);

// The burst receiver's frame behind the preamble: its data code (ld chips, low bit of each
// byte; 0 stands for +1) and frame_syms symbols. The refine then tells a start from one a code
// period off by the first data symbols. False (nothing changed) for a null code, a zero count
// or exhausted memory.
bool burst_capture_set_data_code(burst_capture *c, const uint8_t *code, uint64_t ld, uint64_t frame_syms);
