// BER meter: truth, stored alignment, scoring and counters.
#include "ber/ber_meter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char TAG[4] = {'B', 'E', 'R', 'M'};
constexpr uint64_t STATE_BYTES = KN_BLOB_HDR + 6 * 8;

// atan2 to within about 3e-9 rad (octant reduction, then the odd series of atan on
// |t| <= tan(pi/8)); NaN when both parts are 0 or infinite.
inline double atan2_near(double y, double x)
{
    // Selects rather than branches: the octant of a random symbol is unpredictable.
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool steep = ay > ax;
    const double t0 = (steep ? ax : ay) / (steep ? ay : ax);
    const bool big = t0 > 0.41421356237309503;
    const double t = big ? (t0 - 1) / (t0 + 1) : t0;
    const double t2 = t * t;
    double p = 1.0 / 17;
    p = -1.0 / 15 + t2 * p;
    p = 1.0 / 13 + t2 * p;
    p = -1.0 / 11 + t2 * p;
    p = 1.0 / 9 + t2 * p;
    p = -1.0 / 7 + t2 * p;
    p = 1.0 / 5 + t2 * p;
    p = -1.0 / 3 + t2 * p;
    p = 1.0 + t2 * p;
    double r = (big ? M_PI / 4 : 0.0) + t * p;
    r = steep ? M_PI / 2 - r : r;
    r = x < 0 ? M_PI - r : r;
    return std::copysign(r, y);
}

// Decision index d = round((atan2(y, x) - th0 - phase) * M / 2pi) mod M (halves away from
// zero, M a power of two), given v, about the same value from the approximate angle. v decides
// whenever it lies clearly inside a sector; near a sector boundary, and for non-finite
// values, the exact atan2 does, so the decision is always that of atan2. A NaN or huge
// index (from a phase installed by the caller) decides 0.
inline unsigned decide(double v, double y, double x, double th0, double phase, int M)
{
    if (std::fabs(v) < 1e6) { // the roundings of v are then far below the margin
        int64_t i = (int64_t)v;
        if ((double)i > v) --i; // floor
        const double f = v - (double)i;
        if (std::fabs(f - 0.5) > 1e-6) return (unsigned)((f > 0.5 ? i + 1 : i) & (M - 1));
    }
    // Evaluated in this order: at a tie the rounding of each step decides.
    const double u = std::round((std::atan2(y, x) - th0 - phase) * M / (2 * M_PI));
    return std::fabs(u) < 4e18 ? (unsigned)((int64_t)u & (M - 1)) : 0u;
}

constexpr uint64_t BLOCK = 256;

void zero_align(ber_meter *bm)
{
    bm->align = ber_align_t{};
    bm->t0 = bm->n_marker = bm->period = 0;
}

} // namespace

ber_meter *ber_meter_create(int m, uint64_t target_errors, double conf)
{
    if (m != 2 && m != 4 && m != 8) return nullptr;
    if (conf == 0 || std::isnan(conf)) conf = 0.99;
    if (!(conf > 0 && conf < 1)) return nullptr;
    ber_meter *bm = (ber_meter *)std::calloc(1, sizeof(ber_meter));
    if (!bm) return nullptr;
    bm->m = m;
    bm->k = m == 2 ? 1 : (m == 4 ? 2 : 3);
    bm->target_errors = target_errors ? target_errors : 200;
    bm->conf = conf;
    zero_align(bm);
    return bm;
}

void ber_meter_destroy(ber_meter *bm)
{
    if (!bm) return;
    std::free(bm->truth);
    std::free(bm);
}

void ber_meter_reset(ber_meter *bm)
{
    if (!bm) return;
    bm->errors = bm->symbols = bm->bit_errors = bm->bits = bm->skipped = bm->windows = 0;
}

int ber_meter_set_truth(ber_meter *bm, const uint8_t *truth, uint64_t len)
{
    if (!bm || !truth || len == 0 || len > KN_MAX_BYTES) return KN_EREJECT;
    for (uint64_t i = 0; i < len; ++i)
        if (truth[i] >= bm->m) return KN_EREJECT;
    uint8_t *copy = (uint8_t *)std::malloc(len);
    if (!copy) return KN_EREJECT;
    std::memcpy(copy, truth, len);
    std::free(bm->truth);
    bm->truth = copy;
    bm->truth_len = len;
    return KN_OK;
}

void ber_meter_detect(ber_align_t *out, const ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx, uint64_t t0,
                      uint64_t n_marker, uint64_t period, int lag_span, double pfa)
{
    if (!bm) {
        ber_align_detect(out, rx, n_rx, nullptr, 0, 2, pfa, t0, n_marker, period, lag_span);
        return;
    }
    ber_align_detect(out, rx, n_rx, bm->truth, bm->truth_len, bm->m, pfa, t0, n_marker, period, lag_span);
}

void ber_meter_set_align(ber_meter *bm, uint64_t t0, uint64_t n_marker, uint64_t period, const ber_align_t *rec)
{
    if (!bm || !rec) return;
    bm->align = *rec;
    bm->t0 = t0;
    bm->n_marker = n_marker ? n_marker : 256;
    bm->period = period;
}

int ber_meter_align(ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx, uint64_t t0, uint64_t n_marker,
                    uint64_t period, int lag_span, double pfa)
{
    if (!bm) return 0;
    ber_align_t a;
    ber_meter_detect(&a, bm, rx, n_rx, t0, n_marker, period, lag_span, pfa);
    ber_meter_set_align(bm, t0, n_marker, period, &a);
    return a.ok;
}

// Scores rx[lo .. min(hi, n_rx)) against truth[i + lag], skipping symbols outside the
// truth and inside the marker occurrences; decisions on the nearest constellation point
// after removing the stored phase.
uint64_t ber_meter_score(ber_meter *bm, const kn_cf32 *rx, uint64_t n_rx, uint64_t lo, uint64_t hi)
{
    if (!bm || !rx || !bm->truth) return 0;
    const uint64_t h = hi < n_rx ? hi : n_rx;
    if (lo >= h) return 0;
    const int M = bm->m;
    const double th0 = M == 4 ? M_PI / 4 : 0.0;
    const double off = th0 + bm->align.phase, scale = M / (2 * M_PI);
    const int64_t lag = bm->align.lag;
    const uint64_t t0 = bm->t0, nm = bm->n_marker ? bm->n_marker : 256, period = bm->period;
    const uint64_t K = bm->align.occurrences;
    // Marker region [t0, t0 + K * period) when periodic (saturating).
    uint64_t span = 0;
    if (period && !kn_mul_ok(K, period, &span)) span = UINT64_MAX;
    const uint64_t mask = (1u << bm->k) - 1;
    const uint8_t *truth = bm->truth;
    const uint64_t tl = bm->truth_len;
    uint64_t scored = 0, skipped = 0, errors = 0, bit_errors = 0;
    double v[BLOCK];
    for (uint64_t b = lo; b < h; b += BLOCK) {
        const uint64_t e = h - b < BLOCK ? h : b + BLOCK;
        // Approximate decisions of the whole block first (a loop without dependences).
        for (uint64_t i = b; i < e; ++i)
            v[i - b] = (atan2_near((double)rx[i].imag(), (double)rx[i].real()) - off) * scale;
        for (uint64_t i = b; i < e; ++i) {
            const int64_t T = (int64_t)i + lag;
            if (T < 0 || (uint64_t)T >= tl) {
                ++skipped;
                continue;
            }
            const uint64_t ut = (uint64_t)T;
            if (ut >= t0) {
                const uint64_t a = ut - t0;
                if (period == 0 ? a < nm : (a < span && a % period < nm)) {
                    ++skipped;
                    continue;
                }
            }
            const unsigned d = decide(v[i - b], (double)rx[i].imag(), (double)rx[i].real(), th0, bm->align.phase, M);
            const unsigned s = truth[ut];
            ++scored;
            if (d != s) {
                ++errors;
                bit_errors += (unsigned)__builtin_popcount(((d ^ (d >> 1)) ^ (s ^ (s >> 1))) & mask);
            }
        }
    }
    bm->symbols += scored;
    bm->skipped += skipped;
    bm->errors += errors;
    bm->bit_errors += bit_errors;
    bm->bits += scored * (uint64_t)bm->k;
    if (scored) bm->windows += 1;
    return scored;
}

int ber_meter_get_enough(const ber_meter *bm) { return bm->errors >= bm->target_errors; }

BerInterval *ber_meter_interval(BerInterval *out, const ber_meter *bm, uint64_t errors, uint64_t symbols)
{
    return ber_confidence(out, errors, symbols, bm->conf);
}
BerInterval *ber_meter_ser(BerInterval *out, const ber_meter *bm)
{
    return ber_confidence(out, bm->errors, bm->symbols, bm->conf);
}
BerInterval *ber_meter_ber(BerInterval *out, const ber_meter *bm)
{
    return ber_confidence(out, bm->bit_errors, bm->bits, bm->conf);
}

uint64_t ber_meter_get_errors(const ber_meter *bm) { return bm->errors; }
uint64_t ber_meter_get_symbols(const ber_meter *bm) { return bm->symbols; }
uint64_t ber_meter_get_bit_errors(const ber_meter *bm) { return bm->bit_errors; }
uint64_t ber_meter_get_bits(const ber_meter *bm) { return bm->bits; }
uint64_t ber_meter_get_skipped(const ber_meter *bm) { return bm->skipped; }
int ber_meter_get_m(const ber_meter *bm) { return bm->m; }
uint64_t ber_meter_get_target_errors(const ber_meter *bm) { return bm->target_errors; }
double ber_meter_get_conf(const ber_meter *bm) { return bm->conf; }
int ber_meter_get_lag(const ber_meter *bm) { return bm->align.lag; }
double ber_meter_get_phase(const ber_meter *bm) { return bm->align.phase; }
double ber_meter_get_align_stat(const ber_meter *bm) { return bm->align.stat; }
double ber_meter_get_align_margin_db(const ber_meter *bm) { return bm->align.margin_db; }
double ber_meter_get_align_runner_db(const ber_meter *bm) { return bm->align.runner_db; }
uint64_t ber_meter_get_align_occurrences(const ber_meter *bm) { return bm->align.occurrences; }
uint64_t ber_meter_get_align_slips(const ber_meter *bm) { return bm->align.slips; }
int ber_meter_get_align_saturated(const ber_meter *bm) { return bm->align.saturated; }
int ber_meter_get_align_ok(const ber_meter *bm) { return bm->align.ok; }

uint64_t ber_meter_state_bytes(const ber_meter *) { return STATE_BYTES; }

void ber_meter_get_state(const ber_meter *bm, uint8_t *blob)
{
    kn_wr w{kn_blob_write_header(blob, TAG, 1, STATE_BYTES)};
    w.put(bm->errors).put(bm->symbols).put(bm->bit_errors).put(bm->bits).put(bm->skipped).put(bm->windows);
}

int ber_meter_set_state(ber_meter *bm, const uint8_t *blob)
{
    if (!bm || kn_blob_check_header(blob, TAG, 1, STATE_BYTES) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(bm->errors).get(bm->symbols).get(bm->bit_errors).get(bm->bits).get(bm->skipped).get(bm->windows);
    return KN_OK;
}
