// Doppler channel: control-port time scaling and carrier rotation, state blob.
#include "wfm/doppler_channel.h"

#include <cmath>
#include <new>

namespace {
constexpr char DPCH_TAG[4] = {'D', 'P', 'C', 'H'};
constexpr uint64_t CHUNK = 65536;
// The channel's own part of the blob is the header and the two 64-bit counters; the resampler's
// blob follows at this offset.
constexpr uint64_t DPCH_OWN = KN_BLOB_HDR + 16;

// Time-scale factor at t seconds.
inline double scale_at(const doppler_channel *ch, double t) { return (t * ch->rate + ch->ppm) * 1e-6 + 1.0; }

// Rotates by the integral of the offset, in cycles: carrier_hz 1e-6 (ppm t + rate t^2 / 2). With
// carrier 1e9 Hz, ppm 1 and rate 0, the offset is 1000 Hz, and the phase reaches 1 cycle at t = 1
// ms.
void rotate(const doppler_channel *ch, kn_cf32 *y, uint64_t m)
{
    const double dt = 1.0 / ch->fs, half_rate = 0.5 * ch->rate, per_s = ch->carrier_hz * 1e-6;
    for (uint64_t i = 0; i < m; ++i) {
        // Time comes from the running output count, so the phase continues across calls.
        const double t = (double)(ch->total_out + i) * dt;
        const double phase = (half_rate * t + ch->ppm) * (t * per_s);
        // Only the fraction of a cycle is converted to float, which keeps the angle precise
        // however much phase has built up.
        const float angle = (float)((phase - std::floor(phase)) * 6.283185307179586);
        const float c = cosf(angle), s = sinf(angle);
        const float re = y[i].real(), im = y[i].imag();
        y[i] = kn_cf32(re * c - im * s, im * c + re * s);
    }
}
} // namespace

KN_API doppler_channel *doppler_channel_create(double fs, double carrier_hz, double ppm, double rate)
{
    // ppm + rate * 0.0 is the offset at time 0; at -1e6 ppm the scale factor would be 0.
    if (!(fs > 0) || !std::isfinite(fs) || !std::isfinite(carrier_hz) || !std::isfinite(ppm) ||
        !std::isfinite(rate) || ppm + rate * 0.0 <= -1e6)
        return nullptr;
    doppler_channel *ch = new (std::nothrow) doppler_channel{};
    if (!ch) return nullptr;
    ch->fs = fs;
    ch->carrier_hz = carrier_hz;
    ch->ppm = ppm;
    ch->rate = rate;
    ch->chunk = CHUNK;
    // The nominal ratio is the time-0 scale inverted, so ppm 100 gives about 0.9999. Per-input
    // control values are deviations from this ratio.
    ch->resampler = resamp_create(1.0 / (1.0 + ppm * 1e-6));
    ch->control = static_cast<double *>(kn_calloc(CHUNK, sizeof(double)));
    if (!ch->resampler || !ch->control) {
        // destroy handles the half-built channel.
        doppler_channel_destroy(ch);
        return nullptr;
    }
    return ch;
}

KN_API void doppler_channel_destroy(doppler_channel *ch)
{
    if (!ch) return;
    resamp_destroy(ch->resampler);
    free(ch->control);
    delete ch;
}

KN_API void doppler_channel_reset(doppler_channel *ch)
{
    resamp_reset(ch->resampler);
    ch->total_in = 0;
    ch->total_out = 0;
}

KN_API uint64_t doppler_channel_execute_max_out(const doppler_channel *ch)
{
    // The scale is linear in time, so its minimum over the next chunk lies at one end. The 1e-6
    // floor keeps the quotient finite when the scale reaches 0 or below, and 2 outputs are added
    // as margin. At scale 1 this gives 65538.
    const double s1 = scale_at(ch, (double)ch->total_in / ch->fs);
    const double s2 = scale_at(ch, (double)(ch->total_in + CHUNK) / ch->fs);
    const double lo = std::fmax(1e-6, std::fmin(s1, s2));
    return (uint64_t)((double)CHUNK / lo) + 2;
}

KN_API uint64_t doppler_channel_execute(doppler_channel *ch, const kn_cf32 *in, uint64_t n, kn_cf32 *out,
                                        uint64_t capacity)
{
    if (n == 0 || capacity == 0) return 0;
    // Each control value is the inverse scale at that input minus the inverse at time 0. With rate
    // 0 every value is 0, and the nominal ratio alone applies.
    const double inv_s0 = 1.0 / scale_at(ch, 0.0);
    uint64_t written = 0, done = 0;
    while (done < n && written < capacity) {
        const uint64_t k = n - done < CHUNK ? n - done : CHUNK;
        for (uint64_t i = 0; i < k; ++i)
            ch->control[i] = 1.0 / scale_at(ch, (double)(ch->total_in + i) / ch->fs) - inv_s0;
        // The resampler is held to the remaining capacity, but total_in still advances by the
        // whole chunk, so inputs whose outputs did not fit are lost.
        written += resamp_execute_ctrl(ch->resampler, in + done, ch->control, k, out + written, capacity - written);
        ch->total_in += k;
        done += k;
    }
    // Rotation runs before total_out advances, so it starts at the time of this call's first
    // output.
    if (ch->carrier_hz != 0 && (ch->ppm != 0 || ch->rate != 0)) rotate(ch, out, written);
    ch->total_out += written;
    return written;
}

KN_API double doppler_channel_get_elapsed_s(const doppler_channel *ch) { return (double)ch->total_out / ch->fs; }

KN_API double doppler_channel_get_offset_hz(const doppler_channel *ch)
{
    return (doppler_channel_get_elapsed_s(ch) * ch->rate + ch->ppm) * (1e-6 * ch->carrier_hz);
}

KN_API uint64_t doppler_channel_state_bytes(const doppler_channel *ch)
{
    return DPCH_OWN + resamp_state_bytes(ch->resampler);
}

KN_API void doppler_channel_get_state(const doppler_channel *ch, uint8_t *out)
{
    kn_wr{kn_blob_write_header(out, DPCH_TAG, 1, doppler_channel_state_bytes(ch))}
        .put<uint64_t>(ch->total_in)
        .put<uint64_t>(ch->total_out);
    resamp_get_state(ch->resampler, out + DPCH_OWN);
}

KN_API int32_t doppler_channel_set_state(doppler_channel *ch, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, DPCH_TAG, 1, doppler_channel_state_bytes(ch)) != KN_OK) return KN_EREJECT;
    kn_rd{blob + KN_BLOB_HDR}.get(ch->total_in).get(ch->total_out);
    return resamp_set_state(ch->resampler, blob + DPCH_OWN);
}
