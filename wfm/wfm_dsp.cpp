// Pulse-shaping taps, polyphase splits and spreading.
#include "wfm/wfm_dsp.h"

#include <cmath>

namespace {
constexpr double PI = 3.14159265358979323846;

// Taps in double before the energy normalisation; the caller holds 2 * span * sps + 1.
void rrc_raw(int64_t sps, int64_t span, double beta, float *out)
{
    // d taps lie on each side of the centre: for sps 4 and span 2, d is 8 and n is 17, at t from
    // -2 to 2 symbols in steps of 0.25.
    const int64_t d = span * sps, n = 2 * d + 1;
    const double dt = 1.0 / (double)sps;
    double energy = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double t = (double)(i - d) * dt;
        double h;
        // At t = 0 the general formula divides zero by zero; this is its limit there.
        if (std::fabs(t) < 1e-9) {
            h = 1.0 + beta * 0.27323954473516276;
        } else if (beta > 0 && std::fabs(std::fabs(t) - 1.0 / (4.0 * beta)) < 1e-9) {
            const double a = PI / (4.0 * beta);
            h = (beta / std::sqrt(2.0)) * ((1.0 + 2.0 / PI) * std::sin(a) + (1.0 - 2.0 / PI) * std::cos(a));
        } else {
            const double q = 4.0 * beta * t;
            h = (std::sin(PI * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(PI * t * (1.0 + beta))) /
                (PI * t * (1.0 - q * q));
        }
        energy += h * h;
        out[i] = (float)h;
    }
    // Dividing by sqrt(energy) makes the squares sum to one; all-zero taps are left unscaled.
    const double g = energy > 0 ? 1.0 / std::sqrt(energy) : 1.0;
    for (int64_t i = 0; i < n; ++i) out[i] = (float)((double)out[i] * g);
}
} // namespace

KN_API void wfm_rrc_taps(int32_t sps, int32_t span, float *out, double beta)
{
    if (sps < 1 || span < 0) return;
    rrc_raw(sps, span, beta, out);
}

KN_API void wfm_polyphase_bank(const float *taps, uint64_t n_taps, uint64_t branches, uint64_t per_branch,
                               float *out)
{
    for (uint64_t p = 0; p < branches; ++p)
        for (uint64_t j = 0; j < per_branch; ++j) {
            // With 4 branches and 17 taps, branch 1 takes taps 1, 5, 9 and 13, and a 0 in place of
            // tap 17.
            const uint64_t src = p + j * branches;
            out[p * per_branch + j] = src < n_taps ? taps[src] : 0.0f;
        }
}

KN_API void wfm_rrc_polyphase_bank(int32_t sps, uint32_t span, float *out, double beta)
{
    if (sps < 1) return;
    // n rounds the 2 * span * sps + 1 taps up to whole branches: for sps 4 and span 2, rrc_raw
    // fills 17 of 20 slots.
    const uint64_t per_branch = 2 * (uint64_t)span + 1, n = per_branch * (uint64_t)sps;
    float *taps = static_cast<float *>(kn_calloc(n, sizeof(float)));
    if (!taps) return;
    rrc_raw(sps, span, beta, taps);
    // The whole set then has energy sps rather than one.
    const float g = (float)std::sqrt((double)sps);
    for (uint64_t i = 0; i < n; ++i) taps[i] *= g;
    wfm_polyphase_bank(taps, n, (uint64_t)sps, per_branch, out);
    free(taps);
}

KN_API void wfm_dsss_spread(const kn_cf32 *symbols, uint64_t n_symbols, const uint8_t *code, uint64_t code_len,
                            kn_cf32 *out)
{
    // Each sample is read as two 32-bit float words; XOR with bit 31 flips the sign of each part,
    // zeros and NaNs included, and out needs code_len samples per symbol.
    const uint32_t *in = reinterpret_cast<const uint32_t *>(symbols);
    uint32_t *w = reinterpret_cast<uint32_t *>(out);
    for (uint64_t i = 0; i < n_symbols; ++i) {
        const uint32_t re = in[2 * i], im = in[2 * i + 1];
        uint32_t *row = w + 2 * i * code_len;
        for (uint64_t j = 0; j < code_len; ++j) {
            const uint32_t flip = (uint32_t)(code[j] & 1) << 31;
            row[2 * j] = re ^ flip;
            row[2 * j + 1] = im ^ flip;
        }
    }
}

KN_API uint64_t wfm_cont_dsss_chips(const uint8_t *code, uint64_t code_len, const uint8_t *data, uint64_t data_len,
                                    uint64_t n, uint8_t *out, double chips_per_bit)
{
    if (!code || !data || code_len == 0 || data_len == 0 || n == 0 || !(chips_per_bit > 0)) return 0;
    const double r = 1.0 / chips_per_bit;
    if (!std::isfinite(r)) return 0;
    const double wide = 18446744073709551616.0; // 2^64: above it the bit index is taken in double
    for (uint64_t i = 0; i < n; ++i) {
        const double b = std::floor((double)i * r);
        // For chips_per_bit 2.5 (r 0.4), chips 0 to 2 carry data bit 0 and chips 3 and 4 carry bit
        // 1; a double at or above 2^64 cannot be converted to uint64_t, so such indices are
        // reduced with fmod.
        const uint64_t bit = b < wide ? (uint64_t)b % data_len : (uint64_t)std::fmod(b, (double)data_len);
        out[i] = (uint8_t)((code[i % code_len] ^ data[bit]) & 1);
    }
    return n;
}
