// Noise generator: seeding, xoshiro256++ draws, Box-Muller over the sine table, state blob.
#include "wfm/awgn.h"
#include "wfm/splitmix.h"

#include <cmath>
#include <mutex>
#include <new>

namespace {
constexpr char AWGN_TAG[4] = {'A', 'W', 'G', 'N'};
// Header, then 32 bytes of main state, then 256 bytes of lanes (32 words of 8 bytes).
constexpr uint64_t AWGN_BLOB = KN_BLOB_HDR + 32 + 256;

// Filled once per process by the call_once in awgn_create and only read afterwards, shared by
// every generator.
float sin_table[65536];
std::once_flag table_once;

void table_fill()
{
    // 2*pi/65536 rounded to single precision (0x38C90FDB); product and sine in float.
    const float step = 9.58738019107841e-05f;
    sin_table[0] = 0.0f;
    for (int i = 1; i < 65536; ++i) sin_table[i] = sinf((float)i * step);
}

// Only called with 23 and 45, so neither shift is by 64.
inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t next(uint64_t *s)
{
    // The output is taken from the state before it is advanced.
    const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Word i of the main state is the (i+1)-th SplitMix64 output from seed; word i of lane j
// the (i+j+1)-th, so lane 0 equals the main state.
void seed_all(struct awgn *g, uint64_t seed)
{
    g->seed = seed;
    for (uint64_t i = 0; i < 4; ++i) g->s[i] = kn_splitmix_mix(seed + (i + 1) * KN_GOLDEN);
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = 0; j < 8; ++j) g->lanes[8 * i + j] = kn_splitmix_mix(seed + (i + j + 1) * KN_GOLDEN);
}
} // namespace

KN_API struct awgn *awgn_create(uint64_t seed, float amplitude)
{
    std::call_once(table_once, table_fill);
    // The parentheses zero every field before seeding.
    struct awgn *g = new (std::nothrow) (struct awgn)();
    if (!g) return nullptr;
    seed_all(g, seed);
    g->amplitude = amplitude;
    return g;
}

KN_API void awgn_destroy(struct awgn *g) { delete g; }
KN_API void awgn_reset(struct awgn *g) { seed_all(g, g->seed); }
KN_API void awgn_reseed(struct awgn *g, uint64_t seed) { seed_all(g, seed); }
KN_API float awgn_get_amplitude(const struct awgn *g) { return g->amplitude; }
KN_API void awgn_set_amplitude(struct awgn *g, float amplitude) { g->amplitude = amplitude; }

KN_API uint64_t awgn_generate(struct awgn *g, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    const uint64_t m = n < cap ? n : cap;
    // Works on a local copy written back at the end; with m = 0 the state is left as it was.
    uint64_t s[4] = {g->s[0], g->s[1], g->s[2], g->s[3]};
    const float amp = g->amplitude;
    float *w = reinterpret_cast<float *>(out);
    for (uint64_t i = 0; i < m; ++i) {
        // u in (0, 1]: the top 24 bits plus one, times 2^-24.
        const float u = (float)(uint32_t)((next(s) >> 40) + 1) * 0x1p-24f;
        // The top 16 bits of a second draw pick the angle k x 2pi / 65536.
        const uint32_t k = (uint32_t)(next(s) >> 48);
        // Since u is at least 2^-24, r is at most about 5.77 times amp; u = 1 gives r = 0.
        const float r = sqrtf(-2.0f * logf(u)) * amp;
        // 16384 is a quarter of the table, so this reads the cosine; the mask wraps past 65535.
        w[2 * i] = r * sin_table[(k + 16384) & 0xFFFF];
        w[2 * i + 1] = r * sin_table[k];
    }
    for (int i = 0; i < 4; ++i) g->s[i] = s[i];
    return m;
}

KN_API uint64_t awgn_generate_max_out(void) { return 65536; }
KN_API uint64_t awgn_state_bytes(const struct awgn *) { return AWGN_BLOB; }

KN_API void awgn_get_state(const struct awgn *g, uint8_t *out)
{
    kn_wr{kn_blob_write_header(out, AWGN_TAG, 1, AWGN_BLOB)}.bytes(g->s, sizeof g->s).bytes(g->lanes, sizeof g->lanes);
}

KN_API int32_t awgn_set_state(struct awgn *g, const uint8_t *blob)
{
    // The header is checked before anything is read, so a rejected blob leaves the state
    // untouched; seed and amplitude are not in the blob, so a later reset returns to the stored
    // seed.
    if (kn_blob_check_header(blob, AWGN_TAG, 1, AWGN_BLOB) != KN_OK) return KN_EREJECT;
    kn_rd{blob + KN_BLOB_HDR}.bytes(g->s, sizeof g->s).bytes(g->lanes, sizeof g->lanes);
    return KN_OK;
}

KN_API int32_t awgn(uint64_t seed, uint64_t n, kn_cf32 *out, float amplitude)
{
    struct awgn *g = awgn_create(seed, amplitude);
    if (!g) return KN_ENOMEM;
    // cap equals n, so all n samples are written.
    awgn_generate(g, n, out, n);
    awgn_destroy(g);
    return KN_OK;
}

KN_API float awgn_amplitude_for_snr(float snr_db, float signal_power)
{
    // The factor is -ln 10, so this is 10^(-snr_db / 10); half the noise power goes to each
    // component: 10 dB at power 1 gives sqrt(0.05), about 0.224.
    const float e = expf(snr_db * 0.1f * -2.3025851f);
    return sqrtf(e * (signal_power * 0.5f));
}
