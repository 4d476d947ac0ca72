// Complex white Gaussian noise, reproducible from a 64-bit seed: xoshiro256++ seeded
// through SplitMix64, Box-Muller with the sine and cosine read from a table of 65536
// single-precision sines private to the generator.
#pragma once

#include "common/clib_common.h"

#include <complex>

typedef std::complex<float> kn_cf32;

struct awgn {
    uint64_t s[4];         // xoshiro256++ state
    uint64_t seed;         // what reset re-derives the state from
    float amplitude;       // standard deviation of each component
    uint64_t lanes[8 * 4]; // word i of lane j at 8 * i + j; seeded and saved, not drawn from
};

// A complex Gaussian noise generator of per-component standard deviation amplitude, seeded from
// seed. Null when memory runs out; fills the sine table on first use.
KN_API struct awgn *awgn_create(uint64_t seed, float amplitude);
// Frees the generator (null accepted). awgn_reset restarts the sequence from the stored seed;
// awgn_reseed restarts it from a new seed. get_amplitude and set_amplitude: the per-component
// standard deviation, acting from the next sample.
KN_API void awgn_destroy(struct awgn *g);
KN_API void awgn_reset(struct awgn *g);
KN_API void awgn_reseed(struct awgn *g, uint64_t seed);
KN_API float awgn_get_amplitude(const struct awgn *g);
KN_API void awgn_set_amplitude(struct awgn *g, float amplitude);
// Writes min(n, cap) samples, two draws each, and returns that count.
KN_API uint64_t awgn_generate(struct awgn *g, uint64_t n, kn_cf32 *out, uint64_t cap);
// 65536, the output bound the generator advertises; generate writes min(n, cap) whatever n is.
KN_API uint64_t awgn_generate_max_out(void);
// "AWGN" version 1, 304 bytes: the main state and the lanes (seed and amplitude are kept).
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t awgn_state_bytes(const struct awgn *g);
KN_API void awgn_get_state(const struct awgn *g, uint8_t *out);
KN_API int32_t awgn_set_state(struct awgn *g, const uint8_t *blob);
// n samples of a fresh generator; 0, or -6 (KN_ENOMEM) when it cannot be created (nothing
// written).
KN_API int32_t awgn(uint64_t seed, uint64_t n, kn_cf32 *out, float amplitude);
// Per-component standard deviation giving a complex noise power of
// signal_power * 10^(-snr_db / 10).
KN_API float awgn_amplitude_for_snr(float snr_db, float signal_power);
