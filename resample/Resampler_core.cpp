// The resampler's operations under the names the Python module binds.
#include "resample/resamp.h"

// Each wrapper forwards unchanged to the matching resamp function.
KN_API resamp *Resampler_create(double rate) { return resamp_create(rate); }

KN_API resamp *Resampler_create_custom(uint64_t num_phases, uint64_t num_taps, const float *bank, double rate)
{
    return resamp_create_custom(num_phases, num_taps, bank, rate);
}

KN_API void Resampler_destroy(resamp *r) { resamp_destroy(r); }
KN_API void Resampler_reset(resamp *r) { resamp_reset(r); }
KN_API uint64_t Resampler_state_bytes(const resamp *r) { return resamp_state_bytes(r); }
KN_API void Resampler_get_state(const resamp *r, uint8_t *out) { resamp_get_state(r, out); }
KN_API int32_t Resampler_set_state(resamp *r, const uint8_t *blob) { return resamp_set_state(r, blob); }

KN_API uint64_t Resampler_execute(resamp *r, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity)
{
    return resamp_execute(r, x, n, y, capacity);
}

// A fixed output bound, independent of the resampler's rate.
KN_API uint64_t Resampler_execute_max_out(void) { return 65536; }

KN_API uint64_t Resampler_execute_ctrl(resamp *r, const kn_cf32 *x, uint64_t nx, const double *deviations,
                                       uint64_t nd, kn_cf32 *y, uint64_t capacity)
{
    // Only as many inputs as there are deviations are processed, with one deviation per input. For
    // example, nx = 100 and nd = 40 run 40 samples, and the rest of x is ignored.
    return resamp_execute_ctrl(r, x, deviations, nx < nd ? nx : nd, y, capacity);
}

// The same fixed bound as the block form.
KN_API uint64_t Resampler_execute_ctrl_max_out(void) { return 65536; }
KN_API double Resampler_get_rate(const resamp *r) { return resamp_get_rate(r); }
KN_API void Resampler_set_rate(resamp *r, double rate) { resamp_set_rate(r, rate); }
KN_API double Resampler_get_ctrl_acc(const resamp *r) { return resamp_get_ctrl_acc(r); }
KN_API uint64_t Resampler_get_num_phases(const resamp *r) { return resamp_get_num_phases(r); }
KN_API uint64_t Resampler_get_num_taps(const resamp *r) { return resamp_get_num_taps(r); }
