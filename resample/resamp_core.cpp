// Polyphase resampler: block forms, interpolation fill, control port and state blob.
#include "resample/resamp.h"
#include "resample/stream_kern.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

void kn_rows_generic(const float *line, const uint32_t *end, const uint32_t *row, uint64_t count, const float *bank,
                     uint64_t T, float *y)
{
    for (uint64_t o = 0; o < count; ++o) {
        const float *h = bank + (uint64_t)row[o] * T;
        float re = 0, im = 0;
        for (uint64_t k = 0; k < T; ++k) {
            const float *s = line + 2 * ((uint64_t)end[o] - k);
            re += s[0] * h[k];
            im += s[1] * h[k];
        }
        y[2 * o] = re;
        y[2 * o + 1] = im;
    }
}

namespace {
// Floats past the bank's last row: the vector kernels read whole registers of a row's taps
// (up to 8 past its end) and clear the lanes past it.
constexpr uint64_t RESAMP_BANK_SLACK = 16;
constexpr char RSMP_TAG[4] = {'R', 'S', 'M', 'P'};
constexpr uint16_t RSMP_VERSION = 2;

// Block-form step for a rate: 2^32 / rate for the direct form, 2^32 * rate for the
// transposed one; 0 where that does not fit (rate exactly 1 wraps at every step).
void apply_rate(resamp *r, double rate)
{
    r->rate = rate;
    r->interp = rate >= 1.0 ? 1u : 0u;
    if (r->interp) {
        const double q = kn_turn / rate;
        r->inc = (q > 0 && q < kn_turn) ? (uint32_t)q : 0u;
    } else {
        const double q = kn_turn * rate;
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

// Outputs formed one at a time from the ring, as they fall due.
struct now_sink {
    resamp *r;
    kn_cf32 *y;
    void emit(uint32_t row, uint64_t i) { y[i] = row_output(r, row); }
    void in(kn_cf32 x) { push(r, x); }
    void flush() {}
};

// The kernels' variants, measured once at first use (see kn_isa_measured): their AVX-512
// forms are not faster than the AVX2 ones on every CPU that runs them. The probes are short
// runs on a fixed 64-row bank of the built-in row length: a batch of 64 interpolated
// outputs, and 384 inputs through the decimating loop.
std::atomic<int32_t> rows_choice{-1}, tpose_choice{-1};

struct probe_data {
    static constexpr uint64_t P = 64, T = RESAMP_BUILTIN_TAPS, OUTS = 64, INS = 384;
    float bank[P * T + RESAMP_BANK_SLACK] = {};
    kn_cf32 line[T + OUTS + 16] = {}, x[INS] = {};
    uint32_t end[OUTS] = {}, row[OUTS] = {};
    probe_data()
    {
        uint32_t s = 1;
        auto next = [&s] { return (float)((s = s * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f; };
        for (uint64_t i = 0; i < P * T; ++i) bank[i] = next();
        for (auto &v : line) v = {next(), next()};
        for (auto &v : x) v = {next(), next()};
        uint32_t pos = 0;
        for (uint64_t o = 0; o < OUTS; ++o, pos += 3134165325u) {  // rate 1.37
            row[o] = pos >> 26;
            end[o] = (uint32_t)(T - 1 + (o * 100) / 137);
        }
    }
};
const probe_data &probes()
{
    static const probe_data d;
    return d;
}

double seconds_of(auto &&run)
{
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double probe_rows(int32_t v)
{
    const probe_data &d = probes();
    const kn_rows_fn fn = v >= KN_ISA_AVX512 ? kn_rows_avx512 : v == KN_ISA_AVX2 ? kn_rows_avx2 : kn_rows_generic;
    float y[2 * probe_data::OUTS];
    return seconds_of([&] {
        for (int k = 0; k < 8; ++k) fn((const float *)d.line, d.end, d.row, probe_data::OUTS, d.bank, probe_data::T, y);
    });
}

double probe_tpose(int32_t v);

// Outputs gathered into batches and formed together by the kernel in force: a line holds
// the ring's T newest samples, oldest first, then the inputs pushed since; each output
// records its row and the line position of its newest sample. At a flush the batch's
// sums are formed and its inputs enter the ring.
constexpr uint64_t BATCH = 64;
constexpr uint64_t BATCH_TAPS = 256;  // longer rows run through now_sink

struct batch_sink {
    resamp *r;
    kn_cf32 *y;
    kn_rows_fn rows_fn;
    uint64_t T, first = 0, outs = 0, ins = 0;
    uint32_t row[BATCH], end[BATCH];
    kn_cf32 line[BATCH_TAPS + BATCH + 16];  // room for the row kernels' window loads past the end

    batch_sink(resamp *rs, kn_cf32 *out) : r(rs), y(out), T(rs->num_taps)
    {
        rows_fn = kn_isa_pick_measured(rows_choice, probe_rows, kn_rows_generic, kn_rows_avx2, kn_rows_avx512);
        start();
    }
    void start()
    {
        const kn_cf32 *h = r->ring + r->widx;
        for (uint64_t j = 0; j < T; ++j) line[j] = h[T - 1 - j];
        outs = ins = 0;
    }
    void emit(uint32_t rw, uint64_t i)
    {
        if (!outs) first = i;
        row[outs] = rw;
        end[outs] = (uint32_t)(T - 1 + ins);
        if (++outs == BATCH) flush();
    }
    void in(kn_cf32 x)
    {
        line[T + ins] = x;
        if (++ins == BATCH) flush();
    }
    void flush()
    {
        if (!outs && !ins) return;
        if (outs) rows_fn((const float *)line, end, row, outs, r->bank, T, (float *)(y + first));
        for (uint64_t p = 0; p < ins; ++p) push(r, line[T + p]);
        start();
    }
};

template <class Sink> uint64_t direct(resamp *r, const kn_cf32 *x, uint64_t n, uint64_t cap, Sink &sink)
{
    uint32_t pos = r->phase;
    const uint32_t inc = r->inc;
    uint64_t in = 0, out = 0;
    while (in < n && out < cap) {
        sink.emit(row_of(r, pos), out++);
        if (step(pos, inc)) sink.in(x[in++]);
    }
    sink.flush();
    r->phase = pos;
    return out;
}

template <class Sink> uint64_t fill(resamp *r, const kn_cf32 *x, uint64_t n, Sink &sink)
{
    uint32_t pos = r->phase;
    const uint32_t inc = r->inc;
    uint64_t in = 0;
    for (uint64_t k = 0; k < n; ++k) {
        sink.emit(row_of(r, pos), k);
        if (step(pos, inc)) sink.in(x[in++]);
    }
    sink.flush();
    r->phase = pos;
    return in;
}

uint64_t execute_direct(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t cap)
{
    if (r->num_taps > BATCH_TAPS) {
        now_sink s{r, y};
        return direct(r, x, n, cap, s);
    }
    batch_sink s(r, y);
    return direct(r, x, n, cap, s);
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

// The transposed loop of a vector variant, on reversed copies of the tap buffer and the
// partial sums (the loop then runs over the bank rows upward).
uint64_t execute_transposed_wide(resamp *r, kn_tpose_fn fn, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t cap)
{
    const uint64_t T = r->num_taps, np = T > 1 ? T - 1 : 0;
    // Whole registers of up to 8 samples each, the spare lanes zeroed; the partial sums one
    // sample up, -0.0 below them.
    alignas(64) kn_cf32 tbr[KN_TPOSE_MAX_TAPS] = {};
    alignas(64) kn_cf32 psr[KN_TPOSE_MAX_TAPS] = {};
    psr[0] = {-0.0f, -0.0f};
    for (uint64_t i = 0; i < T; ++i) tbr[i] = r->tapbuf[T - 1 - i];
    for (uint64_t i = 0; i < np; ++i) psr[i + 1] = r->partial[np - 1 - i];
    const kn_tpose_args a{r->bank, T, r->phase_bits, r->inc, (float)r->rate, (float *)tbr, (float *)psr};
    const uint64_t out = fn(a, &r->phase, (const float *)x, n, (float *)y, cap);
    for (uint64_t i = 0; i < T; ++i) r->tapbuf[T - 1 - i] = tbr[i];
    for (uint64_t i = 0; i < np; ++i) r->partial[np - 1 - i] = psr[i + 1];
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
    float *bank = (float *)kn_calloc(P * T + RESAMP_BANK_SLACK, sizeof(float));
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
    if (count > KN_MAX_BYTES / sizeof(float) - RESAMP_BANK_SLACK) return nullptr;
    float *copy = (float *)kn_calloc(count + RESAMP_BANK_SLACK, sizeof(float));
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

// The blob after its header, described once for both directions: the positions, then the
// history (both copies of the ring), the tap buffer and the partial sums.
namespace {
template <class IO, class R> void pos_fields(IO &io, R &r)
{
    io.f(r.phase).f(r.widx).f(r.ctrl_acc).f(r.countdown).f(r.pending);
}
template <class IO, class R> void history_fields(IO &io, R &r)
{
    const uint64_t S = r.ring_size, T = r.num_taps;
    io.bytes(r.ring, 2 * S * sizeof(kn_cf32)).bytes(r.tapbuf, T * sizeof(kn_cf32));
    if (T >= 2) io.bytes(r.partial, (T - 1) * sizeof(kn_cf32));
}
} // namespace

KN_API void resamp_get_state(const resamp *r, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, RSMP_TAG, RSMP_VERSION, blob_bytes(r))};
    pos_fields(w, *r);
    history_fields(w, *r);
}

KN_API int32_t resamp_set_state(resamp *r, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, RSMP_TAG, RSMP_VERSION, blob_bytes(r)) != KN_OK) return KN_EREJECT;
    // The positions are checked on a copy before anything is restored.
    resamp probe = *r;
    kn_rd p{blob + KN_BLOB_HDR};
    pos_fields(p, probe);
    // The write index addresses the ring: one outside it would read past the history.
    if (probe.widx > r->mask) return KN_EREJECT;
    // Pending inputs sit in the history: more than it holds describes no reachable state.
    if (probe.pending > r->ring_size) return KN_EREJECT;
    kn_rd d{blob + KN_BLOB_HDR};
    pos_fields(d, *r);
    history_fields(d, *r);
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

KN_API double resamp_get_ctrl_acc(const resamp *r) { return r->ctrl_acc / kn_turn; }

namespace {
// The decimating loop of variant v.
uint64_t transposed_by(int32_t v, resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t cap)
{
    const kn_tpose_fn wide = v >= KN_ISA_AVX512 ? kn_tpose_avx512 : v == KN_ISA_AVX2 ? kn_tpose_avx2 : nullptr;
    // The vector loops hold the sums in 6 registers: 24 taps on AVX2, 48 on AVX-512.
    const uint64_t max_taps = v >= KN_ISA_AVX512 ? 48 : 24;
    if (wide && r->num_taps <= max_taps) return execute_transposed_wide(r, wide, x, n, y, cap);
    return execute_transposed(r, x, n, y, cap);
}

double probe_tpose(int32_t v)
{
    const probe_data &d = probes();
    resamp *r = resamp_create_custom(probe_data::P, probe_data::T, d.bank, 0.73);
    if (!r) return 0;  // no memory: any variant will do
    kn_cf32 y[probe_data::INS];
    const double t = seconds_of([&] { transposed_by(v, r, d.x, probe_data::INS, y, probe_data::INS); });
    resamp_destroy(r);
    return t;
}
} // namespace

KN_API uint64_t resamp_execute(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity)
{
    if (n == 0 || capacity == 0) return 0;
    if (r->interp) return execute_direct(r, x, n, y, capacity);
    return transposed_by(kn_isa_measured(tpose_choice, probe_tpose), r, x, n, y, capacity);
}

KN_API uint64_t resamp_interp_inputs_needed(const resamp *r, uint64_t n)
{
    if (r->inc == 0) return n;
    // Exact in 128 bits: the count of carries is at most n, so it always fits.
    return (uint64_t)(((unsigned __int128)n * r->inc + r->phase) >> 32);
}

KN_API uint64_t resamp_interp_fill(resamp *r, const kn_cf32 *x, kn_cf32 *y, uint64_t n)
{
    if (r->num_taps > BATCH_TAPS) {
        now_sink s{r, y};
        return fill(r, x, n, s);
    }
    batch_sink s(r, y);
    return fill(r, x, n, s);
}

namespace {
// Whole inputs per output K and the 32-bit fraction F at the deviated rate.
void ctrl_step(double rate, double deviation, uint32_t &K, uint32_t &F)
{
    const double s = rate + deviation;
    K = 1000000;
    F = 0;
    if (s > 1e-6) {
        const double t = 1.0 / s;
        const double whole = std::trunc(t);
        const double fr = std::floor(kn_turn * (t - whole));
        if (fr == 0) {
            F = 0;
            K = whole >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)whole;
        } else {
            F = fr >= kn_turn ? 0xFFFFFFFFu : (uint32_t)fr;
            K = (uint32_t)whole;
        }
    }
}

// One control-port input with room for capacity outputs, written from index base on.
template <class Sink>
uint64_t ctrl_push(resamp *r, uint64_t capacity, uint64_t base, kn_cf32 x, uint32_t K, uint32_t F, Sink &sink)
{
    if (capacity == 0) {
        sink.in(x);
        ++r->pending;
        return 0;
    }
    uint64_t i = 0;
    for (;;) {
        while (r->countdown == 0) {
            sink.emit(row_of(r, r->ctrl_acc), base + i++);
            const uint32_t before = r->ctrl_acc;
            r->ctrl_acc += F;
            r->countdown = K + (r->ctrl_acc < before ? 1u : 0u);
            if (r->countdown == 0 && i == capacity) {
                sink.in(x);
                ++r->pending;
                return i;
            }
        }
        --r->countdown;
        if (r->pending == 0) {
            sink.in(x);
            return i;
        }
        --r->pending;
        if (i == capacity) {
            sink.in(x);
            ++r->pending;
            return i;
        }
    }
}

// The block control port with the outputs formed in batches; dev(i) is input i's deviation.
template <class Dev> uint64_t ctrl_block(resamp *r, const kn_cf32 *x, uint64_t n, Dev dev, kn_cf32 *y, uint64_t capacity)
{
    if (n == 0 || capacity == 0) return 0;
    uint64_t total = 0;
    uint32_t K = 0, F = 0;
    double last = 0;
    auto run = [&](auto &sink) {
        for (uint64_t i = 0; i < n && total < capacity; ++i) {
            const double d = dev(i);
            if (i == 0 || !(d == last)) ctrl_step(r->rate, d, K, F);
            last = d;
            total += ctrl_push(r, capacity - total, total, x[i], K, F, sink);
        }
        sink.flush();
    };
    if (r->num_taps > BATCH_TAPS) {
        now_sink s{r, y};
        run(s);
    } else {
        batch_sink s(r, y);
        run(s);
    }
    return total;
}
} // namespace

KN_API uint64_t resamp_execute_ctrl_push(resamp *r, kn_cf32 *y, uint64_t capacity, kn_cf32 x, double deviation)
{
    uint32_t K, F;
    ctrl_step(r->rate, deviation, K, F);
    now_sink s{r, y};
    return ctrl_push(r, capacity, 0, x, K, F, s);
}

KN_API uint64_t resamp_execute_ctrl(resamp *r, const kn_cf32 *x, const double *deviations, uint64_t n,
                                    kn_cf32 *y, uint64_t capacity)
{
    return ctrl_block(r, x, n, [deviations](uint64_t i) { return deviations[i]; }, y, capacity);
}

uint64_t resamp_execute_ctrl_const(resamp *r, const kn_cf32 *x, uint64_t n, double deviation, kn_cf32 *y,
                                   uint64_t capacity)
{
    return ctrl_block(r, x, n, [deviation](uint64_t) { return deviation; }, y, capacity);
}

uint64_t resamp_ctrl_push_bound(const resamp *r, double deviation)
{
    uint32_t K, F;
    ctrl_step(r->rate, deviation, K, F);
    if (r->pending) return 0;
    if (K) return 2;
    // Outputs fall due at every step until the accumulator carries: at most 2^32 / F + 1.
    return F ? (uint64_t)(kn_turn / F) + 2 : 0;
}
