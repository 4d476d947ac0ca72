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

KN_API ber_meter *ber_meter_create(int m, uint64_t target_errors, double conf);
KN_API void ber_meter_destroy(ber_meter *bm);
KN_API void ber_meter_reset(ber_meter *bm);
KN_API int ber_meter_set_truth(ber_meter *bm, const uint8_t *truth, uint64_t len);
KN_API void ber_align_detect(ber_align_t *out, const kn_cf32 *rx, uint64_t n_rx, const uint8_t *truth,
                             uint64_t truth_len, int m, double pfa, uint64_t t0, uint64_t n_marker,
                             uint64_t period, int lag_span);
KN_API void ber_meter_detect(ber_align_t *out, const ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx,
                             uint64_t t0, uint64_t n_marker, uint64_t period, int lag_span, double pfa);
KN_API int ber_meter_align(ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx, uint64_t t0, uint64_t n_marker,
                           uint64_t period, int lag_span, double pfa);
KN_API void ber_meter_set_align(ber_meter *bm, uint64_t t0, uint64_t n_marker, uint64_t period,
                                const ber_align_t *rec);
KN_API uint64_t ber_meter_score(ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx, uint64_t lo, uint64_t hi);
KN_API int ber_meter_get_enough(const ber_meter *bm);
KN_API BerInterval *ber_meter_interval(BerInterval *out, const ber_meter *bm, uint64_t errors, uint64_t symbols);
KN_API BerInterval *ber_meter_ser(BerInterval *out, const ber_meter *bm);
KN_API BerInterval *ber_meter_ber(BerInterval *out, const ber_meter *bm);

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

KN_API uint64_t ber_meter_state_bytes(const ber_meter *bm);
KN_API void ber_meter_get_state(const ber_meter *bm, uint8_t *blob);
KN_API int ber_meter_set_state(ber_meter *bm, const uint8_t *blob);
