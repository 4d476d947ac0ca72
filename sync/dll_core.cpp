// Code delay-locked loop: life cycle, period-end updates (one-segment and segmented), the
// code-lock test, the noise-arm draw and the "DLL " state blob.
#include "sync/dll_core.h"
#include "sync/dll_kern.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "ber/det.h"
#include "kn_tlm/kn_tlm_core.h"

namespace {

constexpr char DLL_TAG[4] = {'D', 'L', 'L', ' '};
constexpr uint16_t DLL_VERSION = 7;
constexpr uint64_t DLL_IMAGE = sizeof(dll);  // the blob after its header
constexpr int N_ARRAYS = 7;
constexpr double DLL_NOISE_JUMP = 100.0;   // largest noise-arm power per look, in averages
constexpr uint64_t DLL_NOISE_SETTLED = 64;  // looks after which the average is trusted

uint32_t xorshift32(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Noise arm at least v = trunc(0.999 + noise_excl) chips from the prompt on either side,
// uniform over the allowed offsets; offset 0 when none is allowed. v saturates, so any
// exclusion (negative, huge, NaN) gives a defined count.
void noise_draw(dll *d)
{
    const double t = 0.999 + d->noise_excl;
    const uint64_t L = d->code_len;
    uint64_t v;
    if (!(t > 0)) v = 0;
    else if (t >= (double)L) v = L;
    else v = (uint64_t)t;
    if (2 * v < L) {
        d->rng = xorshift32(d->rng);
        d->noise_offset = (double)(v + (uint64_t)d->rng % (L - 2 * v));
    } else {
        d->noise_offset = 0.0;
    }
}

// Empties the decision in progress and the noise average, and unlocks.
void clear_lock_test(dll *d)
{
    d->noise_est = 0.0;
    d->power_sum = 0.0;
    d->looks = 0;
    d->looks_total = 0;
    d->lock_stat = 0.0;
    lockdet_reset(&d->lock);
}

void start_state(dll *d)
{
    const double len = (double)d->code_len;
    d->phase = kn_freq_to_inc(d->code_phase0 / len);
    d->phase_inc = kn_freq_to_inc(d->inv_period);
    d->nominal_inc = d->inv_period;
    d->inc_carry = 0;
    d->early = d->prompt = d->late = d->noise = kn_cf32(0.0f, 0.0f);
    d->last_error = 0.0;
    d->seg_index = 0;
    d->have_prev = 0;
    d->code_phase = d->code_phase0;
    d->code_rate = 1.0;
    d->rng = (uint32_t)d->code_len ^ 0x2545F491u;
    noise_draw(d);
    clear_lock_test(d);
}

// Everything but the code, the segment arrays and the telemetry attachment.
void setup(dll *d, uint64_t code_len, uint64_t spc, uint64_t segments, double chip_phase, double bn, double zeta,
           double spacing)
{
    d->code_len = code_len;
    d->spc = spc;
    const double period = (double)spc * (double)code_len;
    d->inv_spc = 1.0 / (double)spc;
    d->inv_period = 1.0 / period;
    d->inv_period_sq = d->inv_period * d->inv_period;
    d->inv_period_len = d->inv_period / (double)code_len;
    d->spacing = spacing;
    d->noise_excl = spacing + 2.0;
    d->code_phase0 = chip_phase;
    d->bn = bn;
    d->zeta = zeta;
    d->rate_aid = 0.0;
    loop_filter_init(&d->lf, bn, zeta, 1.0);
    d->lf.integ = 0.0;
    d->segments = segments;
    d->seg_chips = (double)code_len / (double)segments;
    d->seg_samples = period / (double)segments;
    d->tlm = nullptr;
    for (int32_t &id : d->tlm_ids) id = -4;
    dll_configure_lock(d, 0.001, 20, 0.0);
    start_state(d);
}

// Lock look with prompt P and noise Z (already scaled). A look whose sums are not finite
// is not taken: it would stay in the noise average for good.
void lock_look(dll *d, kn_cf32 P, kn_cf32 Z)
{
    const double pr = P.real(), pi = P.imag(), zr = Z.real(), zi = Z.imag();
    const double pp = pr * pr + pi * pi;
    double zz = zr * zr + zi * zi;
    if (!std::isfinite(pp + zz)) return;
    d->looks_total += 1;
    d->looks += 1;
    d->power_sum += pp;
    double w = 1.0 / (double)d->looks_total;
    if (d->alpha > w) w = d->alpha;
    // Once the average holds enough looks, one look counts for at most a hundred times the
    // average: noise never comes near that, and a spike cannot hold the test below its
    // threshold for thousands of looks while the average forgets it.
    if (d->looks_total > DLL_NOISE_SETTLED) {
        const double cap = DLL_NOISE_JUMP * d->noise_est + 1e-30;
        if (zz > cap) zz = cap;
    }
    d->noise_est += w * (zz - d->noise_est);
    if (d->looks >= d->n_looks) {
        const double ne = d->noise_est > 1e-12 ? d->noise_est : 1e-12;
        d->lock_stat = std::sqrt(2.0 * d->power_sum / ne);
        lockdet_update(&d->lock, d->lock_stat);
        d->power_sum = 0.0;
        d->looks = 0;
    }
}

inline kn_cf32 scaled(kn_cf32 v, float s) { return kn_cf32(v.real() * s, v.imag() * s); }
inline kn_cf32 add(kn_cf32 a, kn_cf32 b) { return kn_cf32(a.real() + b.real(), a.imag() + b.imag()); }

__attribute__((noinline)) void period_end_one(dll *d, kn_cf32 *out, uint64_t cap, uint64_t &written)
{
    dll_update_code(d);
    const float s = 1.0f / (float)((double)d->spc * (double)d->code_len);
    const kn_cf32 P = scaled(d->prompt, s);
    lock_look(d, P, scaled(d->noise, s));
    if (written < cap) out[written++] = P;
    d->early = d->prompt = d->late = d->noise = kn_cf32(0.0f, 0.0f);
    noise_draw(d);
    dll_tlm_flush(d);
}

__attribute__((noinline)) void close_segment(dll *d, uint64_t i)
{
    const float s = 1.0f / (float)d->seg_samples;
    lock_look(d, scaled(d->prompt, s), scaled(d->noise, s));
    d->seg_prompt[i] = d->prompt;
    d->seg_early[i] = d->early;
    d->seg_late[i] = d->late;
    d->early = d->prompt = d->late = d->noise = kn_cf32(0.0f, 0.0f);
    d->seg_index = i + 1;
}

// Segmented period end: the strongest one-period window on segment boundaries, reaching
// back into the previous period, normalises the discriminator and supplies its arms.
__attribute__((noinline)) void period_end_seg(dll *d, kn_cf32 *out, uint64_t cap, uint64_t &written)
{
    const uint64_t S = d->segments;
    kn_cf32 acc(0.0f, 0.0f);
    for (uint64_t k = 0; k < S; ++k) d->prefix[k] = acc = add(acc, d->seg_prompt[k]);
    double best = (double)dll_mag(d->prefix[S - 1]) * d->inv_period;
    uint64_t U = 0;
    if (d->have_prev) {
        for (uint64_t u = S - 1; u >= 1; --u) {
            const double c = (double)dll_mag(add(d->prev_suffix[u - 1], d->prefix[S - 1 - u])) * d->inv_period;
            if (c > best) {
                best = c;
                U = u;
            }
        }
    }
    // Each arm: the previous period's part and the current period's part summed apart,
    // then added.
    kn_cf32 Ep(0.0f, 0.0f), Lp(0.0f, 0.0f), Ec(0.0f, 0.0f), Lc(0.0f, 0.0f);
    const uint64_t b = S - U;
    for (uint64_t k = b; k < S; ++k) {
        Ep = add(Ep, d->prev_early[k]);
        Lp = add(Lp, d->prev_late[k]);
    }
    for (uint64_t k = 0; k < b; ++k) {
        Ec = add(Ec, d->seg_early[k]);
        Lc = add(Lc, d->seg_late[k]);
    }
    const kn_cf32 E = U ? add(Ep, Ec) : Ec, L = U ? add(Lp, Lc) : Lc;
    const double me = dll_mag(E), ml = dll_mag(L);
    const double norm = (double)d->spc * (double)d->code_len * best;
    double e = dll_clamp_error(0.5 * (me * me - ml * ml) / (norm * norm + 1e-12));
    if (std::isnan(e)) e = 0.0;  // a non-finite window is not fed to the loop
    d->last_error = e;
    d->lf.integ += d->lf.ki * e;
    const double u = d->lf.kp * e + d->lf.integ;
    d->code_rate = 1.0 + u * d->inv_period;
    dll_set_rate(d, (1.0 + d->rate_aid) * d->inv_period + u * d->inv_period_sq);

    const float g = best > 0 ? (float)(d->seg_samples * best) : (float)d->seg_samples;
    const float ig = 1.0f / g;
    for (uint64_t m = 0; m < S && written < cap; ++m) out[written++] = scaled(d->seg_prompt[m], ig);
    acc = kn_cf32(0.0f, 0.0f);
    for (uint64_t k = 0; k < S; ++k) d->prev_suffix[k] = acc = add(acc, d->seg_prompt[S - 1 - k]);
    std::memcpy(d->prev_early, d->seg_early, S * sizeof(kn_cf32));
    std::memcpy(d->prev_late, d->seg_late, S * sizeof(kn_cf32));
    d->have_prev = 1;
    d->seg_index = 0;
    noise_draw(d);
    dll_tlm_flush(d);
}

// Closes every segment whose end the code phase has passed, the last one excepted (it
// closes only at a wrap).
__attribute__((noinline)) void close_passed(dll *d)
{
    const uint64_t S = d->segments;
    while (d->seg_index + 1 < S && d->code_phase >= (double)(d->seg_index + 1) * d->seg_chips)
        close_segment(d, d->seg_index);
}

// At a wrap: close the open segments up to the last, run the period end, then close what
// the new period has already passed. One wrap completes one period only, so after the
// period end the last segment is never closed again in the same sample.
__attribute__((noinline)) void wrap_segments(dll *d, kn_cf32 *out, uint64_t cap, uint64_t &written)
{
    const uint64_t S = d->segments;
    for (uint64_t i = d->seg_index; i < S; ++i) {
        if (i + 1 == S) {
            close_segment(d, i);
            period_end_seg(d, out, cap, written);
            close_passed(d);
            return;
        }
        if (!(d->code_phase >= (double)(i + 1) * d->seg_chips)) return;
        close_segment(d, i);
    }
}

} // namespace

KN_API dll *dll_create(const uint8_t *code, uint64_t code_len, uint64_t spc, uint64_t segments, double chip_phase,
                       double bn, double zeta, double spacing)
{
    if (!code || code_len == 0 || segments == 0 || !std::isfinite(spacing) || code_len > KN_MAX_BYTES) return nullptr;
    if (spc == 0) spc = 1;
    uint64_t period;
    if (kn_mul_ok(spc, code_len, &period) && segments > period) return nullptr;
    dll *d = (dll *)kn_calloc(1, sizeof(dll));
    uint8_t *copy = (uint8_t *)kn_calloc(code_len, 1);
    kn_cf32 *arrays = nullptr;
    if (segments >= 2) {
        uint64_t count;
        if (kn_mul_ok(segments, N_ARRAYS, &count)) arrays = (kn_cf32 *)kn_calloc(count, sizeof(kn_cf32));
    }
    if (!d || !copy || (segments >= 2 && !arrays)) {
        std::free(d);
        std::free(copy);
        std::free(arrays);
        return nullptr;
    }
    std::memcpy(copy, code, code_len);
    d->code = copy;
    d->owns_code = 1;
    if (arrays) {
        kn_cf32 **slots[N_ARRAYS] = {&d->seg_prompt, &d->seg_early, &d->seg_late, &d->prefix,
                                     &d->prev_suffix, &d->prev_early, &d->prev_late};
        for (int k = 0; k < N_ARRAYS; ++k) *slots[k] = arrays + (uint64_t)k * segments;
    }
    setup(d, code_len, spc, segments, chip_phase, bn, zeta, spacing);
    return d;
}

KN_API void dll_init(dll *d, const uint8_t *code, uint64_t code_len, uint64_t spc, double chip_phase, double bn,
                     double zeta, double spacing)
{
    std::memset((void *)d, 0, sizeof(dll));
    d->code = code;
    d->owns_code = 0;
    setup(d, code_len ? code_len : 1, spc ? spc : 1, 1, chip_phase, bn, zeta, spacing);
}

KN_API void dll_destroy(dll *d)
{
    if (!d) return;
    if (d->owns_code) std::free((void *)d->code);
    std::free(d->seg_prompt);  // the seven arrays are one block
    std::free(d);
}

KN_API void dll_reset(dll *d)
{
    d->lf.integ = 0.0;
    start_state(d);
}

KN_API void dll_configure(dll *d, double bn, double zeta)
{
    d->bn = bn;
    d->zeta = zeta;
    loop_filter_configure(&d->lf, bn, zeta, 1.0);
}

KN_API void dll_set_bn(dll *d, double bn) { dll_configure(d, bn, d->zeta); }
KN_API double dll_get_bn(const dll *d) { return d->bn; }
KN_API void dll_set_rate_aid(dll *d, double aid) { d->rate_aid = aid; }

KN_API int dll_configure_lock(dll *d, double pfa, uint64_t n_looks, double ref_snr_db)
{
    if (!(pfa > 0.0 && pfa < 1.0)) return KN_EREJECT;
    const uint64_t K = n_looks ? n_looks : 1;
    if (!(ref_snr_db > 0.0)) {
        const double m = 64.0 * (double)K > 2048.0 ? 64.0 * (double)K : 2048.0;
        ref_snr_db = 10.0 * std::log10(m - 1.0);
    }
    const double alpha = det_ema_alpha(0.0, ref_snr_db);
    const double T = det_threshold_noncoherent(K > (uint64_t)INT_MAX ? INT_MAX : (int)K, pfa);
    const int n_up = det_verify_count(pfa, 0.001 * pfa);
    dll_configure_lock_raw(d, T, T, K, alpha, (uint32_t)n_up, 2);
    return KN_OK;
}

KN_API void dll_configure_lock_raw(dll *d, double up_thresh, double down_thresh, uint64_t n_looks, double alpha,
                                   uint32_t n_up, uint32_t n_down)
{
    lockdet_init(&d->lock, up_thresh, down_thresh, n_up, n_down);
    d->n_looks = n_looks ? n_looks : 1;
    d->alpha = alpha;
    clear_lock_test(d);
}

namespace {
// Code position at which the open segment closes without a wrap (never for the last).
double next_boundary(const dll *d)
{
    return d->seg_index + 1 < d->segments ? (double)(d->seg_index + 1) * d->seg_chips : INFINITY;
}

// Runs the per-sample step over x until a sample wraps the phase or ends past boundary;
// returns the samples consumed. Kept free of calls so that the sums stay in registers.
// The same run with the vector kernel in force; where it declines a block of samples, the
// scalar step runs them.
uint64_t run_wide(kn_dll_fn wide, dll_hot &h, const kn_cf32 *x, uint64_t n, double boundary, bool &wrapped)
{
    const double len = dll_len(h);
    kn_dll_run r{h.phase, h.phase_inc, h.code, h.code_len, h.spacing, h.noise_offset, boundary, {}};
    _mm_storeu_ps(r.acc, h.np);
    _mm_storeu_ps(r.acc + 4, h.el);
    uint64_t k = 0;
    for (;;) {
        const uint64_t used = wide(r, reinterpret_cast<const float *>(x + k), n - k, &wrapped);
        k += used;
        h.phase = r.phase;
        h.np = _mm_loadu_ps(r.acc);
        h.el = _mm_loadu_ps(r.acc + 4);
        h.code_phase = (double)h.phase * len * kn_inv_turn;
        if (wrapped || k == n || (used && h.code_phase >= boundary)) return k;
        for (int j = 0; j < 8 && k < n; ++j) {
            if ((wrapped = dll_sample(h, x[k++])) || h.code_phase >= boundary) return k;
        }
        if (k == n) return k;
        r.phase = h.phase;
        _mm_storeu_ps(r.acc, h.np);
        _mm_storeu_ps(r.acc + 4, h.el);
    }
}

} // namespace

__attribute__((noinline)) uint64_t dll_run_samples(dll_hot &hs, const kn_cf32 *x, uint64_t n, double boundary,
                                                    bool &wrapped)
{
    // Lane indices are 32-bit: codes below 2^30 chips.
    const kn_dll_fn wide = kn_isa_pick<kn_dll_fn>(nullptr, kn_dll_run_avx2, kn_dll_run_avx512);
    if (wide && hs.code_len < ((uint64_t)1 << 30)) return run_wide(wide, hs, x, n, boundary, wrapped);
    dll_hot h = hs;
    uint64_t k = 0;
    wrapped = false;
    while (k < n) {
        if ((wrapped = dll_sample(h, x[k++]))) break;
        if (h.code_phase >= boundary) break;
    }
    hs = h;
    return k;
}

namespace {
} // namespace

KN_API uint64_t dll_steps(dll *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    uint64_t written = 0;
    const bool seg = d->segments >= 2;
    uint64_t k = 0;
    while (k < n) {
        dll_hot h(d);
        bool wrapped;
        k += dll_run_samples(h, x + k, n - k, seg ? next_boundary(d) : INFINITY, wrapped);
        h.store(d);
        if (!seg) {
            if (wrapped) period_end_one(d, out, cap, written);
        } else if (wrapped) {
            wrap_segments(d, out, cap, written);
        } else {
            close_passed(d);
        }
    }
    return written;
}

KN_API uint64_t dll_steps_max_out(void) { return 0; }

KN_API void dll_lock_look(dll *d, double norm)
{
    const float s = 1.0f / (float)norm;
    lock_look(d, scaled(d->prompt, s), scaled(d->noise, s));
    d->noise = kn_cf32(0.0f, 0.0f);
}

KN_API void dll_lock_epoch(dll *d) { noise_draw(d); }

KN_API uint64_t dll_lookback_segments(uint64_t n, double loss_db)
{
    if (n == 0) return 1;
    const double target = std::ceil((double)n * (1.0 - std::pow(10.0, -loss_db / 10.0)));
    // Divisors in pairs (i, n / i); the smallest i wins a tie.
    uint64_t best = 1;
    double best_d = std::fabs(1.0 - target);
    auto consider = [&](uint64_t i) {
        const double dist = std::fabs((double)i - target);
        if (dist < best_d || (dist == best_d && i < best)) {
            best = i;
            best_d = dist;
        }
    };
    for (uint64_t i = 1; i <= n / i; ++i) {
        if (n % i) continue;
        consider(i);
        consider(n / i);
    }
    return n / best;
}

KN_API int dll_set_telemetry(dll *d, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    static const char *const suffixes[4] = {".e", ".rate", ".lock", ".locked"};
    return kn_tlm_attach(d->tlm, d->tlm_ids, tlm, prefix, "code", suffixes, decim);
}

KN_API void dll_tlm_flush(dll *d)
{
    kn_tlm *t = d->tlm;
    if (!t) return;
    kn_tlm_emit(t, (uint32_t)d->tlm_ids[0], d->last_error);
    kn_tlm_emit(t, (uint32_t)d->tlm_ids[1], d->code_rate);
    kn_tlm_emit(t, (uint32_t)d->tlm_ids[2], d->lock_stat);
    kn_tlm_emit(t, (uint32_t)d->tlm_ids[3], d->lock.locked ? 1.0 : 0.0);
}

KN_API double dll_get_code_phase(const dll *d) { return d->code_phase; }
KN_API double dll_get_code_rate(const dll *d) { return d->code_rate; }
KN_API double dll_get_last_error(const dll *d) { return d->last_error; }
KN_API uint64_t dll_get_segments(const dll *d) { return d->segments; }
KN_API int dll_get_locked(const dll *d) { return d->lock.locked; }
KN_API double dll_get_lock_stat(const dll *d) { return d->lock_stat; }
KN_API double dll_get_noise_est(const dll *d) { return d->noise_est; }

// ---- state blob ---------------------------------------------------------------------------

namespace {
uint64_t arrays_bytes(uint64_t S) { return S >= 2 ? 6 * S * sizeof(kn_cf32) : 0; }

// Blob ranges that are zero whatever the record holds: pointers, padding, ownership and
// the telemetry attachment (offsets into the record image).
constexpr struct {
    size_t at, len;
} ZERO_RANGES[] = {
    {68, 12},             // padding and the code pointer
    {248, 56},            // the seven array pointers
    {316, 4},             // padding after the noise sum
    {340, 4},             // padding after rng
    {432, 32},            // owns_code, padding, telemetry pointer and probe ids
};

bool all_finite(std::initializer_list<double> v)
{
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}
} // namespace

KN_API uint64_t dll_state_bytes(const dll *d) { return KN_BLOB_HDR + DLL_IMAGE + arrays_bytes(d->segments); }

KN_API void dll_get_state(const dll *d, uint8_t *out)
{
    uint8_t *p = kn_blob_write_header(out, DLL_TAG, DLL_VERSION, dll_state_bytes(d));
    std::memcpy(p, (const void *)d, DLL_IMAGE);
    for (const auto &r : ZERO_RANGES) std::memset(p + r.at, 0, r.len);
    if (d->segments >= 2) {
        const uint64_t S = d->segments;
        kn_wr w{p + DLL_IMAGE};
        for (const kn_cf32 *a : {d->seg_prompt, d->seg_early, d->seg_late, d->prev_suffix, d->prev_early,
                                 d->prev_late})
            w.bytes(a, S * sizeof(kn_cf32));
    }
}

KN_API int dll_set_state(dll *d, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, DLL_TAG, DLL_VERSION, dll_state_bytes(d)) != KN_OK) return KN_EREJECT;
    dll img;
    std::memcpy((void *)&img, blob + KN_BLOB_HDR, DLL_IMAGE);
    // A blob of another shape must not resize the loop's view of its code or arrays.
    if (img.segments != d->segments || img.code_len != d->code_len || img.spc != d->spc ||
        !(img.seg_chips == d->seg_chips) || !(img.seg_samples == d->seg_samples))
        return KN_EREJECT;
    const uint64_t S = d->segments;
    if (img.seg_index >= (S > 1 ? S : 1)) return KN_EREJECT;
    if (!all_finite({img.spacing, img.noise_offset, img.inv_spc, img.inv_period, img.inv_period_sq,
                     img.inv_period_len}))
        return KN_EREJECT;
    img.code = d->code;
    img.owns_code = d->owns_code;
    img.seg_prompt = d->seg_prompt;
    img.seg_early = d->seg_early;
    img.seg_late = d->seg_late;
    img.prefix = d->prefix;
    img.prev_suffix = d->prev_suffix;
    img.prev_early = d->prev_early;
    img.prev_late = d->prev_late;
    img.tlm = d->tlm;
    std::memcpy(img.tlm_ids, d->tlm_ids, sizeof img.tlm_ids);
    *d = img;
    if (S >= 2) {
        kn_rd r{blob + KN_BLOB_HDR + DLL_IMAGE};
        for (kn_cf32 *a : {d->seg_prompt, d->seg_early, d->seg_late, d->prev_suffix, d->prev_early, d->prev_late})
            r.bytes(a, S * sizeof(kn_cf32));
    }
    return KN_OK;
}
