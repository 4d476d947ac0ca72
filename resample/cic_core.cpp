// Four-stage CIC decimator in wrapping 64-bit integer arithmetic.
#include "resample/cic.h"

#include <cmath>

namespace {
constexpr char CIC_TAG[4] = {'C', 'I', 'C', '_'};
constexpr uint64_t CIC_BLOB = 149;

// log2 R for a power of two in [2, 2048], else -1.
int cic_log2(uint32_t R)
{
    if (R < 2 || R > 2048 || (R & (R - 1))) return -1;
    return __builtin_ctz(R);
}

// Offset-binary image of one component; clips (and NaN, taken as 0) raise the flag.
inline uint64_t cic_image(float v, uint8_t &clip)
{
    if (v > 32767.0f / 16384.0f) return clip = 1, 65535;
    if (v < -2.0f) return clip = 1, 0;
    if (std::isnan(v)) return clip = 1, 32768;
    return (uint64_t)((int64_t)(int16_t)(int32_t)(16384.0f * v) + 32768);
}

inline void cic_integrate(uint64_t *I, uint64_t u)
{
    I[0] += u;
    I[1] += I[0];
    I[2] += I[1];
    I[3] += I[2];
}

inline float cic_comb(const uint64_t *I, uint64_t *z, uint32_t shift)
{
    uint64_t c = I[3];
    for (int s = 0; s < 4; ++s) {
        const uint64_t prev = z[s];
        z[s] = c;
        c -= prev;
    }
    return (float)((int32_t)((c >> shift) & 0xFFFF) - 32768) * (1.0f / 16384.0f);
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

KN_API uint64_t cic_decimate(cic *c, const kn_cf32 *x, uint64_t n_in, kn_cf32 *y, uint64_t cap)
{
    uint64_t k = 0;
    uint8_t clip = c->clip;
    for (uint64_t i = 0; i < n_in; ++i) {
        cic_integrate(c->integ_i, cic_image(x[i].real(), clip));
        cic_integrate(c->integ_q, cic_image(x[i].imag(), clip));
        if (++c->phase < c->R) continue;
        c->phase = 0;
        const float re = cic_comb(c->integ_i, c->comb_i, c->shift);
        const float im = cic_comb(c->integ_q, c->comb_q, c->shift);
        if (k < cap) y[k++] = kn_cf32(re, im);
    }
    c->clip = clip;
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
