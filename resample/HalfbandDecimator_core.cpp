// The capitalised family name of the cf32 halfband decimator.
#include "resample/hbdecim.h"

// Swaps the argument order: this family takes the taps before their count, while hbdecim_create
// takes the count first.
KN_API hbdecim *HalfbandDecimator_create(const float *taps, uint64_t n) { return hbdecim_create(n, taps); }
KN_API void HalfbandDecimator_destroy(hbdecim *d) { hbdecim_destroy(d); }
KN_API void HalfbandDecimator_reset(hbdecim *d) { hbdecim_reset(d); }
KN_API uint64_t HalfbandDecimator_execute(hbdecim *d, const kn_cf32 *x, uint64_t n_in, kn_cf32 *y, uint64_t cap)
{
    return hbdecim_execute(d, x, n_in, y, cap);
}
// A constant bound, the same for every decimator; the decimator passed in is not consulted.
KN_API uint64_t HalfbandDecimator_execute_max_out(const hbdecim *) { return 32768; }
KN_API double HalfbandDecimator_get_rate(const hbdecim *d) { return hbdecim_get_rate(d); }
KN_API uint64_t HalfbandDecimator_get_num_taps(const hbdecim *d) { return hbdecim_get_num_taps(d); }
KN_API uint64_t HalfbandDecimator_state_bytes(const hbdecim *d) { return hbdecim_state_bytes(d); }
KN_API void HalfbandDecimator_get_state(const hbdecim *d, uint8_t *out) { hbdecim_get_state(d, out); }
KN_API int HalfbandDecimator_set_state(hbdecim *d, const uint8_t *blob) { return hbdecim_set_state(d, blob); }
