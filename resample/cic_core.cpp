// Four-stage CIC decimator in wrapping 64-bit integer arithmetic.
#include "resample/cic.h"

#include <cmath>
#include <emmintrin.h>

namespace {
constexpr char CIC_TAG[4] = {'C', 'I', 'C', '_'};
constexpr uint64_t CIC_BLOB = 149;

// log2 R for a power of two in [2, 2048], else -1.
int cic_log2(uint32_t R)
{
    if (R < 2 || R > 2048 || (R & (R - 1))) return -1;
    return __builtin_ctz(R);
}

// Offset-binary images (I, Q) of one input in two 64-bit lanes: 65535 above 32767/16384,
// 0 below -2, 32768 for NaN (these three raise the clip flag), else trunc(16384 v) + 32768.
inline __m128i cic_image(const kn_cf32 *x, __m128i &clip)
{
    const __m128 v = _mm_castpd_ps(_mm_load_sd((const double *)x));
    const __m128 hi = _mm_cmpgt_ps(v, _mm_set1_ps(32767.0f / 16384.0f));
    const __m128 lo = _mm_cmplt_ps(v, _mm_set1_ps(-2.0f));
    const __m128 nan = _mm_cmpunord_ps(v, v);
    const __m128i t = _mm_add_epi32(_mm_cvttps_epi32(_mm_mul_ps(v, _mm_set1_ps(16384.0f))), _mm_set1_epi32(32768));
    const __m128i bad = _mm_castps_si128(_mm_or_ps(_mm_or_ps(hi, lo), nan));
    const __m128i fill = _mm_or_si128(_mm_and_si128(_mm_castps_si128(hi), _mm_set1_epi32(65535)),
                                      _mm_and_si128(_mm_castps_si128(nan), _mm_set1_epi32(32768)));
    clip = _mm_or_si128(clip, bad);
    const __m128i u = _mm_or_si128(_mm_andnot_si128(bad, t), fill);
    return _mm_unpacklo_epi32(u, _mm_setzero_si128());
}

inline float cic_out(uint64_t c, uint32_t shift)
{
    return (float)((int32_t)((c >> shift) & 0xFFFF) - 32768) * (1.0f / 16384.0f);
}

inline __m128i cic_lanes(const uint64_t *i, const uint64_t *q, int s)
{
    return _mm_set_epi64x((long long)q[s], (long long)i[s]);
}

inline uint64_t cic_hi(__m128i v) { return (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)); }

inline void cic_store(uint64_t *i, uint64_t *q, int s, __m128i v)
{
    i[s] = (uint64_t)_mm_cvtsi128_si64(v);
    q[s] = cic_hi(v);
}

void cic_clear(cic *c)
{
    std::memset(c->integ_i, 0, sizeof c->integ_i);
    std::memset(c->integ_q, 0, sizeof c->integ_q);
    std::memset(c->comb_i, 0, sizeof c->comb_i);
    std::memset(c->comb_q, 0, sizeof c->comb_q);
    c->phase = 0;
    c->clip = 0;
}
} // namespace

KN_API cic *cic_create(uint32_t R)
{
    const int l = cic_log2(R);
    if (l < 0) return nullptr;
    cic *c = (cic *)std::calloc(1, sizeof(cic));
    if (!c) return nullptr;
    c->R = R;
    c->shift = 4 * (uint32_t)l;
    return c;
}

KN_API void cic_destroy(cic *c) { std::free(c); }

KN_API void cic_reset(cic *c) { cic_clear(c); }

KN_API void cic_reconfigure(cic *c, uint32_t R)
{
    const int l = cic_log2(R);
    if (l < 0) return;
    c->R = R;
    c->shift = 4 * (uint32_t)l;
    cic_clear(c);
}

// Integrators and comb delays run with the I component in the low and the Q component in
// the high 64-bit lane.
KN_API uint64_t cic_decimate(cic *c, const kn_cf32 *x, uint64_t n_in, kn_cf32 *y, uint64_t cap)
{
    __m128i I[4], z[4];
    for (int s = 0; s < 4; ++s) {
        I[s] = cic_lanes(c->integ_i, c->integ_q, s);
        z[s] = cic_lanes(c->comb_i, c->comb_q, s);
    }
    __m128i clip = _mm_setzero_si128();
    uint64_t k = 0;
    uint32_t phase = c->phase;
    const uint32_t R = c->R, shift = c->shift;
    for (uint64_t i = 0; i < n_in; ++i) {
        I[0] = _mm_add_epi64(I[0], cic_image(x + i, clip));
        I[1] = _mm_add_epi64(I[1], I[0]);
        I[2] = _mm_add_epi64(I[2], I[1]);
        I[3] = _mm_add_epi64(I[3], I[2]);
        if (++phase < R) continue;
        phase = 0;
        __m128i v = I[3];
        for (int s = 0; s < 4; ++s) {
            const __m128i prev = z[s];
            z[s] = v;
            v = _mm_sub_epi64(v, prev);
        }
        if (k < cap) y[k++] = kn_cf32(cic_out((uint64_t)_mm_cvtsi128_si64(v), shift), cic_out(cic_hi(v), shift));
    }
    for (int s = 0; s < 4; ++s) {
        cic_store(c->integ_i, c->integ_q, s, I[s]);
        cic_store(c->comb_i, c->comb_q, s, z[s]);
    }
    c->phase = phase;
    if (_mm_movemask_epi8(clip) & 0xFF) c->clip = 1;
    return k;
}

KN_API uint64_t cic_decimate_max_out(const cic *) { return 0; }

KN_API double cic_dc_gain(const cic *c) { return std::ldexp(std::pow((double)c->R, 4), -(int)c->shift); }

KN_API uint64_t cic_state_bytes(const cic *) { return CIC_BLOB; }

KN_API void cic_get_state(const cic *c, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, CIC_TAG, 2, CIC_BLOB)};
    w.bytes(c->integ_i, 32).bytes(c->integ_q, 32).bytes(c->comb_i, 32).bytes(c->comb_q, 32);
    w.put(c->phase).put(c->clip);
}

KN_API int cic_set_state(cic *c, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, CIC_TAG, 2, CIC_BLOB) != KN_OK) return KN_EREJECT;
    // The phase counts inputs since the last output: a blob of a CIC with a larger ratio
    // can hold one that this ratio never reaches, which would stall the outputs.
    if (kn_load<uint32_t>(blob + 144) >= c->R) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.bytes(c->integ_i, 32).bytes(c->integ_q, 32).bytes(c->comb_i, 32).bytes(c->comb_q, 32);
    r.get(c->phase).get(c->clip);
    return KN_OK;
}
