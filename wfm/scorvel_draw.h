// Draws of a plan: one realisation of its scene from the cached arrays and a freshly
// seeded noise floor. Both only read the plan, so draws may run concurrently on one plan
// into different buffers. out holds scorvel_len(p) samples; all of them are zeroed first
// and the returned count never exceeds that length.
#pragma once

#include "wfm/scorvel.h"

// The scalar path: every segment's timing and noise seed (low 32 bits used) and the SNR
// of every noise floor and own-noise source.
KN_API uint64_t scorvel_at(const scorvel *p, uint64_t seed, kn_cf32 *out, double snr);
// A JSON object of overrides ("snr", "seed", and per cached slot "gains" in dB, "phases" in
// radians, "enable"); null, empty, unparsable text or {} give the scene's own baseline.
KN_API uint64_t scorvel_render(const scorvel *p, const char *overrides, kn_cf32 *out);
// Overrides whose samples a float32 could not hold: a "gains" entry above 770 dB (or NaN), or
// an "snr" below -770 dB. The reason (valid until the thread's next call), or null.
KN_API const char *scorvel_render_refusal(const scorvel *p, const char *overrides);
