// Burst despreader.
#include "dsss/burst_despreader_core.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "dsss/kn_chip.h"

namespace {

// The tag and version are written by get_state and checked by set_state, so a blob with another
// tag or version is refused before any field is read.
constexpr char kTag[4] = {'B', 'D', 'S', 'P'};
constexpr uint16_t kVersion = 2;
// The fixed blob size, returned by state_bytes and passed to both header helpers, so a blob of
// another size is refused.
constexpr uint64_t kBlobBytes = 296;
// Damping of both loop filters, 1/sqrt 2, as the header states.
constexpr double kZeta = 0.7071067811865476;

// The acquisition code is used only while preamble periods remain and a code is held; set_acq and
// reset keep pre_left at 0 when there is none.
inline bool in_preamble(const burst_despreader *d) { return d->pre_left > 0 && d->acq_code; }

// Samples per period of the code in use.
inline uint64_t active_period(const burst_despreader *d) { return in_preamble(d) ? d->sps * d->La : d->N; }

inline float mag(kn_cf32 v) { return sqrtf(v.real() * v.real() + v.imag() * v.imag()); }

// Only the low bit of the chip byte counts: bit 1 means a -1 chip, so the sample is subtracted.
inline void accumulate(kn_cf32 &acc, kn_cf32 y, uint8_t chip)
{
    if (chip & 1u) acc -= y;
    else acc += y;
}

// sin and cos of the carrier phase in single precision, from the phase reduced to
// [-pi, pi] in double (the phase itself grows without wrapping).
inline void sincos_phase(double theta, float *s, float *c)
{
    // Reducing in double before narrowing keeps the float argument small even after theta has
    // grown over millions of samples; a float cast of the raw phase would lose the fraction.
    const float th = (float)std::remainder(theta, 2.0 * M_PI);
    *s = sinf(th);
    *c = cosf(th);
}

// Each sample is derotated and added to the early, prompt and late sums. When the code phase
// passes the period's end, the prompt goes out (data periods only), then both loops and the
// payload statistics are updated. State lives in d between calls, so a period can span calls.
template <class Out> uint64_t despread_run(burst_despreader *d, const kn_cf32 *x, uint64_t n, Out *out, uint64_t cap)
{
    // Empty input or no room returns 0 and leaves every phase and accumulator untouched.
    if (n == 0 || cap == 0 || !x || !out) return 0;
    uint64_t written = 0;
    // The loop ends as soon as the output is full, so samples after the period that filled it are
    // not consumed by this call.
    for (uint64_t i = 0; i < n && written < cap; ++i) {
        // The code is chosen per sample because pre_left can reach 0 partway through a call; the
        // data code then takes over from the next sample.
        const bool pre = in_preamble(d);
        const uint8_t *code = pre ? d->acq_code : d->code;
        const uint64_t L = pre ? d->La : d->sf;
        const double Ld = (double)L;
        float s, c;
        sincos_phase(d->theta, &s, &c);
        d->theta += d->omega;
        const kn_cf32 xi = x[i];
        // y = x * e^{-j theta}: (xr + j xi)(c - j s) gives real xr c + xi s and imaginary xi c -
        // xr s.
        const kn_cf32 y{xi.real() * c + xi.imag() * s, xi.imag() * c - xi.real() * s};
        const double ph = d->code_phase;
        // The early reference sits half a chip ahead; a phase in the period's last half chip gives
        // index L, which wraps to chip 0.
        uint64_t ke = kn_chip_index(ph + 0.5, L + 1);
        if (ke >= L) ke -= L;
        // The late reference sits half a chip behind; below 0.5 it wraps to the period's end, e.g.
        // L = 8, ph = 0.2 gives 7.7, chip 7.
        const uint64_t kl = kn_chip_index(ph < 0.5 ? ph - 0.5 + Ld : ph - 0.5, L);
        accumulate(d->prompt, y, code[kn_chip_index(ph, L)]);
        accumulate(d->early, y, code[ke]);
        accumulate(d->late, y, code[kl]);
        // code_rate is in chips per nominal chip, so with sps = 4 and rate 1 each sample advances
        // 0.25 chip and a period of L chips takes 4L samples.
        d->code_phase += d->code_rate / (double)d->sps;
        if (!(d->code_phase >= Ld)) continue;

        // Dividing the prompt by the samples per period makes a clean, aligned unit-amplitude
        // symbol come out with magnitude near 1.
        const uint64_t Na = d->sps * L;
        const kn_cf32 P = d->prompt;
        if (!pre) {
            if constexpr (std::is_same_v<Out, kn_cf32>)
                out[written++] = kn_cf32{P.real() / (float)Na, P.imag() / (float)Na};
            else
                out[written++] = P.real() >= 0.0f ? 1 : 0;
        }
        // A period holding a non-finite sample (or summing past the float range) says
        // nothing about timing or phase: its symbol goes out as it is, but the loops and
        // the statistics skip it, so that the next period starts from sound state instead
        // of a code phase that never reaches the period's end again.
        const bool sound = std::isfinite(P.real()) && std::isfinite(P.imag()) && std::isfinite(mag(d->early)) &&
                           std::isfinite(mag(d->late));
        const float me = mag(d->early), ml = mag(d->late);
        // A normalised early-minus-late discriminator in [-1, 1]; the 1e-12 keeps two zero sums
        // from giving 0/0. An unsound period contributes 0.
        const double e = sound ? (double)(me - ml) / ((double)(me + ml) + 1e-12) : 0.0;
        d->cod.integ += d->cod.ki * e;
        d->code_rate = 1.0 + d->cod.integ;
        // Subtracting Ld keeps the overshoot past the period's end, so the sub-sample timing
        // carries into the next period.
        d->code_phase = d->code_phase - Ld + d->cod.kp * e;
        if (!sound) {
            // Preamble periods are still counted when unsound. At the last one, the integrator is
            // converted from the advance per preamble period to the advance per data period at the
            // same omega.
            if (pre && --d->pre_left == 0) d->car.integ = (double)d->N * d->omega;
        } else if (pre) {
            // The preamble is unmodulated, so the full +-pi angle of the prompt is the phase
            // error, with no sign ambiguity.
            const float phi = atan2f(P.imag(), P.real());
            d->car.integ += d->car.ki * (double)phi;
            d->theta += d->car.kp * (double)phi;
            // The integrator holds phase advance per period; dividing by the period's samples
            // gives radians per sample.
            d->omega = d->car.integ / (double)Na;
            if (--d->pre_left == 0) d->car.integ = (double)d->N * d->omega;
        } else {
            const float pm = mag(P);
            const float sg = P.real() < 0.0f ? -1.0f : 1.0f;
            // Multiplying by the sign of Re removes the data bit. This gives the sine of the phase
            // error folded into +-pi/2, normalised by |P|.
            const float eps = sg * P.imag() / (pm + 1e-12f);
            d->car.integ += d->car.ki * (double)eps;
            d->theta += d->car.kp * (double)eps;
            // Data periods hold N samples, so the same integrator-to-omega rule uses N instead of
            // Na.
            d->omega = d->car.integ / (double)d->N;
            const double re = P.real(), im = P.imag();
            d->stat_n += 1;
            d->sum_im2 += im * im;
            // |Re P| / |P| is |cos| of the residual phase error; its mean approaches 1 when
            // locked.
            d->sum_abs += (double)(std::fabs(P.real()) / (pm + 1e-12f));
            d->sum_re2 += re * re;
            d->lock_metric = d->sum_abs / (double)d->stat_n;
            const double diff = d->sum_re2 - d->sum_im2;
            // For example, sum_re2 = 10 and sum_im2 = 2 give 4. Zero is kept when the difference
            // is not positive or there is no quadrature power.
            d->snr_est = (diff > 0.0 && d->sum_im2 > 0.0) ? diff / d->sum_im2 : 0.0;
        }
        // The sums restart for the next period.
        d->early = d->prompt = d->late = kn_cf32{0.0f, 0.0f};
    }
    return written;
}

} // namespace

KN_API burst_despreader *burst_despreader_create(const uint8_t *code, uint64_t code_len, uint64_t sf, uint64_t sps,
                                                 double init_norm_freq, double init_chip_phase, double bn_carrier,
                                                 double bn_code)
{
    // Only the first sf chips are used, so sf may not exceed code_len; sps below 2 is refused.
    if (!code || sf < 1 || sf > code_len || sps < 2) return nullptr;
    // A non-finite start value or bandwidth would leave every phase undefined, and the
    // object would never complete a period.
    if (!std::isfinite(init_norm_freq) || !std::isfinite(init_chip_phase) || !std::isfinite(bn_carrier) ||
        !std::isfinite(bn_code))
        return nullptr;
    uint64_t N;
    // N = sf * sps is computed with an overflow check; a product past 64 bits gives null.
    if (!kn_mul_ok(sf, sps, &N)) return nullptr;
    burst_despreader *d = (burst_despreader *)calloc(1, sizeof(burst_despreader));
    if (!d) return nullptr;
    d->code = (uint8_t *)kn_calloc(sf, 1);
    if (!d->code) {
        free(d);
        return nullptr;
    }
    std::memcpy(d->code, code, sf);
    d->sf = sf;
    d->sps = sps;
    d->N = N;
    // w0 is kept in radians per sample and is the frequency reset returns to.
    d->w0 = 2.0 * M_PI * init_norm_freq;
    d->init_chip_phase = init_chip_phase;
    loop_filter_init(&d->car, bn_carrier, kZeta, 1.0);
    loop_filter_init(&d->cod, bn_code, kZeta, 1.0);
    // reset derives the whole run-time state from w0, init_chip_phase and the preamble, so create
    // and reset start identically.
    burst_despreader_reset(d);
    return d;
}

KN_API void burst_despreader_destroy(burst_despreader *d)
{
    if (!d) return;
    free(d->code);
    free(d->acq_code);
    free(d);
}

KN_API void burst_despreader_set_acq(burst_despreader *d, const uint8_t *acq_code, uint64_t len, uint64_t acq_reps)
{
    // The old preamble is dropped first, so a refused or failed setup leaves the preamble off, not
    // the previous one.
    if (!d) return;
    free(d->acq_code);
    d->acq_code = nullptr;
    d->La = 0;
    d->acq_reps = 0;
    d->pre_left = 0;
    uint64_t na;
    // La * sps must fit in 64 bits because active_period multiplies them.
    if (acq_code && len > 0 && acq_reps > 0 && kn_mul_ok(len, d->sps, &na)) {
        d->acq_code = (uint8_t *)kn_calloc(len, 1);
        if (d->acq_code) {
            std::memcpy(d->acq_code, acq_code, len);
            d->La = len;
            d->acq_reps = acq_reps;
            d->pre_left = acq_reps;
        }
    }
    // The integrator holds the phase advance of one period of the code now in use.
    d->car.integ = (double)active_period(d) * d->omega;
}

KN_API void burst_despreader_reset(burst_despreader *d)
{
    if (!d) return;
    loop_filter_reset(&d->car);
    loop_filter_reset(&d->cod);
    d->pre_left = d->acq_code ? d->acq_reps : 0;
    d->omega = d->w0;
    // For example, sps = 4, La = 16 and w0 = 0.01 rad/sample give an integrator of 64 * 0.01 =
    // 0.64 rad per preamble period.
    d->car.integ = (double)active_period(d) * d->w0;
    d->theta = 0.0;
    d->code_phase = d->init_chip_phase;
    d->code_rate = 1.0;
    d->early = d->prompt = d->late = kn_cf32{0.0f, 0.0f};
    d->lock_metric = d->snr_est = 0.0;
    d->sum_abs = d->sum_re2 = d->sum_im2 = 0.0;
    d->stat_n = 0;
}

// Both forms share despread_run; the output type selects complex prompts or hard bits.
KN_API uint64_t burst_despreader_steps(burst_despreader *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    return d ? despread_run(d, x, n, out, cap) : 0;
}
KN_API uint64_t burst_despreader_bits(burst_despreader *d, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap)
{
    return d ? despread_run(d, x, n, out, cap) : 0;
}
KN_API uint64_t burst_despreader_steps_max_out(const burst_despreader *) { return 0; }
KN_API uint64_t burst_despreader_bits_max_out(const burst_despreader *) { return 0; }

KN_API double burst_despreader_get_bn_carrier(const burst_despreader *d) { return d->car.bn; }
KN_API double burst_despreader_get_bn_code(const burst_despreader *d) { return d->cod.bn; }
// Converts omega back from radians to cycles per sample.
KN_API double burst_despreader_get_norm_freq(const burst_despreader *d) { return d->omega / (2.0 * M_PI); }
KN_API double burst_despreader_get_code_phase(const burst_despreader *d) { return d->code_phase; }
KN_API double burst_despreader_get_lock_metric(const burst_despreader *d) { return d->lock_metric; }
KN_API double burst_despreader_get_snr_est(const burst_despreader *d) { return d->snr_est; }
// For example, stat_n = 4, sum_re2 = 8 and sum_im2 = 2 give sqrt(16) = 4; the result is 0 before
// any payload period or with no quadrature power.
KN_API double burst_despreader_get_lock_stat(const burst_despreader *d)
{
    if (d->stat_n == 0 || !(d->sum_im2 > 0.0)) return 0.0;
    return std::sqrt((double)d->stat_n * d->sum_re2 / d->sum_im2);
}
KN_API uint64_t burst_despreader_get_stat_n(const burst_despreader *d) { return d->stat_n; }

KN_API void burst_despreader_set_bn_carrier(burst_despreader *d, double bn)
{
    if (!std::isfinite(bn)) return;
    loop_filter_configure(&d->car, bn, d->car.zeta, d->car.scale);
}
KN_API void burst_despreader_set_bn_code(burst_despreader *d, double bn)
{
    if (!std::isfinite(bn)) return;
    loop_filter_configure(&d->cod, bn, d->cod.zeta, d->cod.scale);
}
KN_API void burst_despreader_set_norm_freq(burst_despreader *d, double f)
{
    if (!std::isfinite(f)) return;  // no carrier can be tracked from it
    d->omega = 2.0 * M_PI * f;
    // omega is recomputed from the integrator at the next period's end, so the integrator must
    // carry the same frequency or omega would jump back.
    d->car.integ = (double)active_period(d) * d->omega;
}

KN_API uint64_t burst_despreader_state_bytes(const burst_despreader *) { return kBlobBytes; }

namespace {
// The field order here must match get_filter exactly, since the blob has no field names.
void put_filter(kn_wr &w, const loop_filter &f)
{
    w.put(f.kp).put(f.ki).put(f.integ).put(f.bn).put(f.zeta).put(f.scale);
}
void get_filter(kn_rd &r, loop_filter &f)
{
    r.get(f.kp).get(f.ki).get(f.integ).get(f.bn).get(f.zeta).get(f.scale);
}
} // namespace

KN_API void burst_despreader_get_state(const burst_despreader *d, uint8_t *blob)
{
    kn_wr w{kn_blob_write_header(blob, kTag, kVersion, kBlobBytes)};
    // The code pointer slots are written as zero, so the blob carries no address and the fields
    // keep their record offsets.
    w.put<uint64_t>(0).put(d->sf).put(d->sps).put(d->N).put(d->w0).put(d->init_chip_phase);
    w.put<uint64_t>(0).put(d->La).put(d->acq_reps).put(d->pre_left);
    put_filter(w, d->car);
    put_filter(w, d->cod);
    w.put(d->theta).put(d->omega).put(d->code_phase).put(d->code_rate);
    w.put(d->early).put(d->prompt).put(d->late);
    w.put(d->lock_metric).put(d->snr_est).put(d->sum_abs).put(d->sum_re2).put(d->sum_im2).put(d->stat_n);
}

KN_API int burst_despreader_set_state(burst_despreader *d, const uint8_t *blob)
{
    if (!d || kn_blob_check_header(blob, kTag, kVersion, kBlobBytes) != KN_OK) return KN_EREJECT;
    // The blob describes an object of the same codes and lengths: the geometry must match
    // and the preamble counters must fit the acquisition code this object holds.
    const uint8_t *p = blob + KN_BLOB_HDR;
    // The offsets follow the write order: zero slot at 0, sf at 8, sps 16, N 24, w0 32,
    // init_chip_phase 40, zero slot 48, La 56, reps 64, pre_left 72.
    const uint64_t sf = kn_load<uint64_t>(p + 8), sps = kn_load<uint64_t>(p + 16), N = kn_load<uint64_t>(p + 24);
    const uint64_t La = kn_load<uint64_t>(p + 56), reps = kn_load<uint64_t>(p + 64), left = kn_load<uint64_t>(p + 72);
    // Every check runs before the first write, so a refused blob leaves the object unchanged.
    if (sf != d->sf || sps != d->sps || N != d->N || La != d->La || left > reps) return KN_EREJECT;
    // Without an acquisition code, the blob's preamble counters must be zero.
    if (!d->acq_code && (reps != 0 || left != 0)) return KN_EREJECT;
    kn_rd r{p};
    // The zero slots are skipped, so the object keeps its own code copies.
    r.get<uint64_t>();
    r.get(d->sf).get(d->sps).get(d->N).get(d->w0).get(d->init_chip_phase);
    r.get<uint64_t>();
    r.get(d->La).get(d->acq_reps).get(d->pre_left);
    get_filter(r, d->car);
    get_filter(r, d->cod);
    r.get(d->theta).get(d->omega).get(d->code_phase).get(d->code_rate);
    r.get(d->early).get(d->prompt).get(d->late);
    r.get(d->lock_metric).get(d->snr_est).get(d->sum_abs).get(d->sum_re2).get(d->sum_im2).get(d->stat_n);
    return KN_OK;
}
