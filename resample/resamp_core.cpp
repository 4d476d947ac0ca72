// Polyphase resampler: block forms, interpolation fill, control port and state blob.
#include "resample/resamp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
constexpr char RSMP_TAG[4] = {'R', 'S', 'M', 'P'};
constexpr uint16_t RSMP_VERSION = 2;
constexpr double TWO32 = 4294967296.0;

// Block-form step for a rate: 2^32 / rate for the direct form, 2^32 * rate for the
// transposed one; 0 where that does not fit (rate exactly 1 wraps at every step).
void apply_rate(resamp *r, double rate)
{
    r->rate = rate;
    r->interp = rate >= 1.0 ? 1u : 0u;
    if (r->interp) {
        const double q = TWO32 / rate;
        r->inc = (q > 0 && q < TWO32) ? (uint32_t)q : 0u;
    } else {
        const double q = TWO32 * rate;
        r->inc = q > 0 ? (uint32_t)(uint64_t)q : 0u;
    }
}

inline uint32_t row_of(const resamp *r, uint32_t pos)
{
    return r->phase_bits ? pos >> (32 - r->phase_bits) : 0u;
}

// A step wraps on a carry out of 32 bits, and at every step when the increment is 0.
inline bool step(uint32_t &pos, uint32_t inc)
{
    const uint32_t next = pos + inc;
    const bool wrap = next <= pos;
    pos = next;
    return wrap;
}

inline void push(resamp *r, kn_cf32 x)
{
    r->widx = (r->widx - 1) & r->mask;
    r->ring[r->widx] = x;
    r->ring[r->widx + r->ring_size] = x;
}

// Output of one row at the current history: tap 0 weighs the newest sample.
inline kn_cf32 row_output(const resamp *r, uint32_t row)
{
    const float *h = r->bank + (uint64_t)row * r->num_taps;
    const float *s = reinterpret_cast<const float *>(r->ring + r->widx);
    float re = 0, im = 0;
    for (uint64_t k = 0; k < r->num_taps; ++k) {
        re += s[2 * k] * h[k];
        im += s[2 * k + 1] * h[k];
    }
    return {re, im};
}

uint64_t execute_direct(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t cap)
{
    uint32_t pos = r->phase;
    uint64_t in = 0, out = 0;
    while (in < n && out < cap) {
        y[out++] = row_output(r, row_of(r, pos));
        if (step(pos, r->inc)) push(r, x[in++]);
    }
    r->phase = pos;
    return out;
}

uint64_t execute_transposed(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t cap)
{
    const uint64_t T = r->num_taps;
    const float g = (float)r->rate;
    float *tb = reinterpret_cast<float *>(r->tapbuf);
    float *ps = reinterpret_cast<float *>(r->partial);
    uint32_t pos = r->phase;
    uint64_t out = 0;
    for (uint64_t in = 0; in < n && out < cap; ++in) {
        const float xr = x[in].real() * g, xi = x[in].imag() * g;
        const float *h = r->bank + (uint64_t)row_of(r, pos) * T;
        for (uint64_t k = 0; k < T; ++k) {
            tb[2 * k] += xr * h[T - 1 - k];
            tb[2 * k + 1] += xi * h[T - 1 - k];
        }
        if (!step(pos, r->inc)) continue;
        kn_cf32 v;
        if (T == 1) {
            v = {tb[0], tb[1]};
        } else {
            v = {tb[0] + ps[0], tb[1] + ps[1]};
            for (uint64_t k = 0; k + 2 < T; ++k) {
                ps[2 * k] = ps[2 * k + 2] + tb[2 * k + 2];
                ps[2 * k + 1] = ps[2 * k + 3] + tb[2 * k + 3];
            }
            ps[2 * (T - 2)] = tb[2 * (T - 1)];
            ps[2 * (T - 2) + 1] = tb[2 * (T - 1) + 1];
        }
        std::memset(tb, 0, T * sizeof(kn_cf32));
        y[out++] = v;
    }
    r->phase = pos;
    return out;
}

// Common construction; takes ownership of the bank (freed on failure).
resamp *build(uint64_t P, uint64_t T, float *bank, double rate)
{
    resamp *r = (resamp *)kn_calloc(1, sizeof(resamp));
    if (!r) {
        std::free(bank);
        return nullptr;
    }
    r->bank = bank;
    r->num_phases = P;
    r->num_taps = T;
    uint32_t bits = 0;
    while (((uint64_t)1 << bits) < P) ++bits;
    r->phase_bits = bits;
    apply_rate(r, rate);
    uint64_t S = 1;
    while (S < T) S <<= 1;
    r->ring_size = S;
    r->mask = S - 1;
    r->ring = (kn_cf32 *)kn_calloc(2 * S, sizeof(kn_cf32));
    r->tapbuf = (kn_cf32 *)kn_calloc(T, sizeof(kn_cf32));
    r->partial = (kn_cf32 *)kn_calloc(T > 1 ? T - 1 : 1, sizeof(kn_cf32));
    if (!r->ring || !r->tapbuf || !r->partial) {
        resamp_destroy(r);
        return nullptr;
    }
    return r;
}

// The bank's window: at most 29 terms, stopping below 1e-20 of the running sum.
double bessel_i0(double x) { return kn_bessel_i0(x, 29, 1e-20); }

// Kaiser-windowed sinc prototype of 77825 points, cut off at half the input rate,
// split into 4096 rows of 19 taps.
float *builtin_bank()
{
    constexpr int64_t C = 38912;
    constexpr uint64_t P = RESAMP_BUILTIN_PHASES, T = RESAMP_BUILTIN_TAPS;
    constexpr double BETA = 5.65326;
    float *bank = (float *)kn_calloc(P * T, sizeof(float));
    if (!bank) return nullptr;
    const double i0b = bessel_i0(BETA);
    for (uint64_t k = 0; k < T; ++k) {
        for (uint64_t p = 0; p < P; ++p) {
            const int64_t d = (int64_t)(k * P + p) - C;
            const double u = (double)d / (double)C;
            const double w = bessel_i0(BETA * std::sqrt(1.0 - u * u)) / i0b;
            double h = w;
            if (d != 0) {
                const double th = (double)d * M_PI / 4096.0;
                h = std::sin(th) / th * w;
            }
            bank[p * T + k] = (float)h;
        }
    }
    return bank;
}

uint64_t blob_bytes(const resamp *r)
{
    const uint64_t S = r->ring_size, T = r->num_taps;
    return T >= 2 ? 16 * S + 16 * T + 32 : 16 * S + 48;
}
} // namespace

KN_API resamp *resamp_create(double rate)
{
    float *bank = builtin_bank();
    if (!bank) return nullptr;
    return build(RESAMP_BUILTIN_PHASES, RESAMP_BUILTIN_TAPS, bank, rate);
}

KN_API resamp *resamp_create_custom(uint64_t num_phases, uint64_t num_taps, const float *bank, double rate)
{
    if (num_phases == 0 || num_taps == 0 || !bank || !(rate > 0)) return nullptr;
    // Rows are picked by the top bits of the phase: P must be a power of two within 2^32.
    if ((num_phases & (num_phases - 1)) != 0 || num_phases > ((uint64_t)1 << 32)) return nullptr;
    uint64_t count;
    if (!kn_mul_ok(num_phases, num_taps, &count)) return nullptr;
    // The ring holds twice the next power of two above T.
    if (num_taps > KN_MAX_BYTES / (2 * sizeof(kn_cf32))) return nullptr;
    float *copy = (float *)kn_calloc(count, sizeof(float));
    if (!copy) return nullptr;
    std::memcpy(copy, bank, count * sizeof(float));
    return build(num_phases, num_taps, copy, rate);
}

KN_API void resamp_destroy(resamp *r)
{
    if (!r) return;
    std::free(r->bank);
    std::free(r->ring);
    std::free(r->tapbuf);
    std::free(r->partial);
    std::free(r);
}

KN_API void resamp_reset(resamp *r)
{
    r->phase = 0;
    r->ctrl_acc = 0;
    r->countdown = 0;
    r->pending = 0;
    r->widx = 0;
    const uint64_t T = r->num_taps;
    std::memset((void *)r->ring, 0, 2 * r->ring_size * sizeof(kn_cf32));
    std::memset((void *)r->tapbuf, 0, T * sizeof(kn_cf32));
    std::memset((void *)r->partial, 0, (T > 1 ? T - 1 : 1) * sizeof(kn_cf32));
}

KN_API uint64_t resamp_state_bytes(const resamp *r) { return blob_bytes(r); }

KN_API void resamp_get_state(const resamp *r, uint8_t *out)
{
    const uint64_t S = r->ring_size, T = r->num_taps;
    kn_wr w{kn_blob_write_header(out, RSMP_TAG, RSMP_VERSION, blob_bytes(r))};
    w.put<uint32_t>(r->phase).put<uint64_t>(r->widx).put<uint32_t>(r->ctrl_acc);
    w.put<uint32_t>(r->countdown).put<uint32_t>(r->pending);
    w.bytes(r->ring, 2 * S * sizeof(kn_cf32)).bytes(r->tapbuf, T * sizeof(kn_cf32));
    if (T >= 2) w.bytes(r->partial, (T - 1) * sizeof(kn_cf32));
}

KN_API int32_t resamp_set_state(resamp *r, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, RSMP_TAG, RSMP_VERSION, blob_bytes(r)) != KN_OK) return KN_EREJECT;
    // The write index addresses the ring: one outside it would read past the history.
    const uint64_t widx = kn_load<uint64_t>(blob + 20);
    if (widx > r->mask) return KN_EREJECT;
    const uint64_t S = r->ring_size, T = r->num_taps;
    // Pending inputs sit in the history: more than it holds describes no reachable state.
    if (kn_load<uint32_t>(blob + 36) > S) return KN_EREJECT;
    kn_rd d{blob + KN_BLOB_HDR};
    d.get(r->phase).get(r->widx).get(r->ctrl_acc).get(r->countdown).get(r->pending);
    d.bytes(r->ring, 2 * S * sizeof(kn_cf32)).bytes(r->tapbuf, T * sizeof(kn_cf32));
    if (T >= 2) d.bytes(r->partial, (T - 1) * sizeof(kn_cf32));
    return KN_OK;
}

KN_API double resamp_get_rate(const resamp *r) { return r->rate; }
KN_API void resamp_set_rate(resamp *r, double rate) { apply_rate(r, rate); }
KN_API uint64_t resamp_get_num_phases(const resamp *r) { return r->num_phases; }
KN_API uint64_t resamp_get_num_taps(const resamp *r) { return r->num_taps; }

KN_API double resamp_dc_gain(const resamp *r)
{
    double s = 0;
    for (uint64_t k = 0; k < r->num_taps; ++k) s += r->bank[k];
    return s;
}

KN_API double resamp_get_ctrl_acc(const resamp *r) { return r->ctrl_acc / TWO32; }

KN_API uint64_t resamp_execute(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity)
{
    if (n == 0 || capacity == 0) return 0;
    return r->interp ? execute_direct(r, x, n, y, capacity) : execute_transposed(r, x, n, y, capacity);
}

KN_API uint64_t resamp_interp_inputs_needed(const resamp *r, uint64_t n)
{
    if (r->inc == 0) return n;
    // Exact in 128 bits: the count of carries is at most n, so it always fits.
    return (uint64_t)(((unsigned __int128)n * r->inc + r->phase) >> 32);
}

KN_API uint64_t resamp_interp_fill(resamp *r, const kn_cf32 *x, kn_cf32 *y, uint64_t n)
{
    uint32_t pos = r->phase;
    uint64_t in = 0;
    for (uint64_t k = 0; k < n; ++k) {
        y[k] = row_output(r, row_of(r, pos));
        if (step(pos, r->inc)) push(r, x[in++]);
    }
    r->phase = pos;
    return in;
}

KN_API uint64_t resamp_execute_ctrl_push(resamp *r, kn_cf32 *y, uint64_t capacity, kn_cf32 x, double deviation)
{
    // Whole inputs per output K and the 32-bit fraction F at the deviated rate.
    const double s = r->rate + deviation;
    uint32_t K = 1000000, F = 0;
    if (s > 1e-6) {
        const double t = 1.0 / s;
        const double whole = std::trunc(t);
        const double fr = std::floor(TWO32 * (t - whole));
        if (fr == 0) {
            F = 0;
            K = whole >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)whole;
        } else {
            F = fr >= TWO32 ? 0xFFFFFFFFu : (uint32_t)fr;
            K = (uint32_t)whole;
        }
    }
    if (capacity == 0) {
        push(r, x);
        ++r->pending;
        return 0;
    }
    uint64_t i = 0;
    for (;;) {
        while (r->countdown == 0) {
            y[i++] = row_output(r, row_of(r, r->ctrl_acc));
            const uint32_t before = r->ctrl_acc;
            r->ctrl_acc += F;
            r->countdown = K + (r->ctrl_acc < before ? 1u : 0u);
            if (r->countdown == 0 && i == capacity) {
                push(r, x);
                ++r->pending;
                return i;
            }
        }
        --r->countdown;
        if (r->pending == 0) {
            push(r, x);
            return i;
        }
        --r->pending;
        if (i == capacity) {
            push(r, x);
            ++r->pending;
            return i;
        }
    }
}

KN_API uint64_t resamp_execute_ctrl(resamp *r, const kn_cf32 *x, const double *deviations, uint64_t n,
                                    kn_cf32 *y, uint64_t capacity)
{
    if (n == 0 || capacity == 0) return 0;
    uint64_t total = 0;
    for (uint64_t i = 0; i < n && total < capacity; ++i)
        total += resamp_execute_ctrl_push(r, y + total, capacity - total, x[i], deviations[i]);
    return total;
}
