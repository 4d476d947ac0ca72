// BER meter: symbol and Gray-bit error counting of M-PSK symbols (M = 2, 4, 8) against a
// stored truth of symbol indices, aligned by detecting a known marker of the truth.
#pragma once

#include "ber/ber_theory.h"

// Marker detection result. rx[i] carries truth[i + lag].
struct ber_align_t {
    int32_t lag;
    double phase;     // absolute constellation rotation at the peak (radians)
    double stat;      // detection statistic at the peak
    double threshold; // the gate it is compared with
    double margin_db; // 20 log10(stat / threshold)
    double runner_db; // peak energy over the best runner-up lag (dB)
    uint64_t occurrences; // marker occurrences combined at the peak lag
    uint64_t slips;       // of those, the ones whose phase disagrees by > pi/M
    int32_t saturated;    // peak on an edge of the lag span
    int32_t ok;           // detected, unambiguous and not saturated
};
static_assert(sizeof(ber_align_t) == 72, "ber_align_t is 72 bytes");

struct ber_meter {
    int32_t m, k;
    uint64_t target_errors;
    double conf;
    uint8_t *truth;
    uint64_t truth_len;
    uint64_t errors, symbols, bit_errors, bits, skipped, windows;
    ber_align_t align;
    uint64_t t0, n_marker, period; // geometry of the stored alignment (n_marker 0: 256)
};

// A meter with no truth and a zero alignment. m: constellation size, 2, 4 or 8.
// target_errors: errors after which get_enough reports 1, 0 selects 200. conf: confidence
// level of the intervals, in (0, 1); 0 or NaN selects 0.99. Null for another m, a conf
// outside (0, 1), or exhausted memory.
KN_API ber_meter *ber_meter_create(int m, uint64_t target_errors, double conf);
// Frees the truth and the meter; null is accepted.
KN_API void ber_meter_destroy(ber_meter *bm);
// Zeroes the six counters; settings, truth and the last alignment are kept.
KN_API void ber_meter_reset(ber_meter *bm);
// Copies len symbol indices (each below m) as the reference. 0, or -4 (KN_EREJECT) for a
// null or empty array, a value >= m or exhausted memory; the old truth is then kept.
KN_API int ber_meter_set_truth(ber_meter *bm, const uint8_t *truth, uint64_t len);
// Detects the marker truth[t0 .. t0 + n_marker - 1] (n_marker 0: 256; at least 8), repeated
// every `period` symbols when period >= n_marker (0: once), in rx[0 .. n_rx - 1] over the
// lags -F .. +F (lag_span <= 0: F = 200; at most 1023). Repeats are combined non-coherently
// and the peak is gated by pfa spread over the 2F + 1 lags (pfa outside (0, 1): 1e-6), a 3 dB
// runner-up test and a span-edge test. Writes the detection into out; a failed detection
// (missing arrays, a short marker, fewer than 8 noise lags) writes the failure record:
// threshold +inf, margin_db -inf, everything else 0.
KN_API void ber_align_detect(ber_align_t *out, const kn_cf32 *rx, uint64_t n_rx, const uint8_t *truth,
                             uint64_t truth_len, int m, double pfa, uint64_t t0, uint64_t n_marker,
                             uint64_t period, int lag_span);
// ber_align_detect with the meter's truth and m; the meter is not changed.
KN_API void ber_meter_detect(ber_align_t *out, const ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx,
                             uint64_t t0, uint64_t n_marker, uint64_t period, int lag_span, double pfa);
// Detects as ber_meter_detect and stores the detection and its geometry (n_marker 0 stored
// as 256) for the scoring that follows. Returns ok: 1 when detected, unambiguous and not
// saturated, else 0 (the failure record is stored and scores are then not meaningful).
KN_API int ber_meter_align(ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx, uint64_t t0, uint64_t n_marker,
                           uint64_t period, int lag_span, double pfa);
// Installs a caller's alignment record and marker geometry (n_marker 0 stored as 256).
KN_API void ber_meter_set_align(ber_meter *bm, uint64_t t0, uint64_t n_marker, uint64_t period,
                                const ber_align_t *rec);
// Scores rx[lo .. min(hi, n_rx) - 1] against the truth with the stored lag and phase,
// skipping marker symbols and symbols outside the truth: each symbol is decided by its
// sector and counted in errors, symbols, Gray bit_errors and bits. Returns the number of
// symbols scored (0 without rx or truth, or for an empty range).
KN_API uint64_t ber_meter_score(ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx, uint64_t lo, uint64_t hi);
// 1 once errors >= target_errors, else 0.
KN_API int ber_meter_get_enough(const ber_meter *bm);
// The exact interval (ber_confidence) of `errors` in `symbols` at the meter's conf, written
// into out; returns out. ber_meter_ser uses the symbol counters, ber_meter_ber the bit ones.
KN_API BerInterval *ber_meter_interval(BerInterval *out, const ber_meter *bm, uint64_t errors, uint64_t symbols);
KN_API BerInterval *ber_meter_ser(BerInterval *out, const ber_meter *bm);
KN_API BerInterval *ber_meter_ber(BerInterval *out, const ber_meter *bm);

// The counters, the settings and the fields of the stored alignment record.
KN_API uint64_t ber_meter_get_errors(const ber_meter *bm);
KN_API uint64_t ber_meter_get_symbols(const ber_meter *bm);
KN_API uint64_t ber_meter_get_bit_errors(const ber_meter *bm);
KN_API uint64_t ber_meter_get_bits(const ber_meter *bm);
KN_API uint64_t ber_meter_get_skipped(const ber_meter *bm);
KN_API int ber_meter_get_m(const ber_meter *bm);
KN_API uint64_t ber_meter_get_target_errors(const ber_meter *bm);
KN_API double ber_meter_get_conf(const ber_meter *bm);
KN_API int ber_meter_get_lag(const ber_meter *bm);
KN_API double ber_meter_get_phase(const ber_meter *bm);
KN_API double ber_meter_get_align_stat(const ber_meter *bm);
KN_API double ber_meter_get_align_margin_db(const ber_meter *bm);
KN_API double ber_meter_get_align_runner_db(const ber_meter *bm);
KN_API uint64_t ber_meter_get_align_occurrences(const ber_meter *bm);
KN_API uint64_t ber_meter_get_align_slips(const ber_meter *bm);
KN_API int ber_meter_get_align_saturated(const ber_meter *bm);
KN_API int ber_meter_get_align_ok(const ber_meter *bm);

// "BERM" state blob (64 bytes): the six counters; settings, truth and alignment are not in
// it. set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t ber_meter_state_bytes(const ber_meter *bm);
KN_API void ber_meter_get_state(const ber_meter *bm, uint8_t *blob);
KN_API int ber_meter_set_state(ber_meter *bm, const uint8_t *blob);
