// Doppler channel: the time scaling of a moving transmitter (a polyphase resampler driven
// through its control port, one rate deviation per input) and the carrier offset it
// causes (every output rotated by the integrated phase), with an offset in parts per
// million that ramps at a constant rate.
#pragma once

#include "common/clib_common.h"
#include "resample/resamp.h"

struct doppler_channel {
    double fs;           // sample rate, Hz
    double carrier_hz;   // carrier the offset is computed on; 0 disables the rotation
    double ppm;          // time-scale offset at time 0 (positive: compressed, shifted up)
    double rate;         // change of the offset, ppm per second
    resamp *resampler;   // owned, built-in bank at rate 1 / (1 + ppm * 1e-6)
    uint64_t total_in;   // inputs taken since creation or reset
    uint64_t total_out;  // outputs written since creation or reset
    double *control;     // owned, one deviation per input of a chunk
    uint64_t chunk;      // inputs handled per resampler call
};

// A channel at sample rate fs (Hz) for a carrier at carrier_hz (Hz): time-scale offset ppm
// (parts per million at time 0; positive compresses and shifts up) changing at rate ppm per
// second. Null when fs is not above 0, when any setting is not finite, when the offset at time
// 0 is -1e6 ppm or less (a scale factor of zero or below), or when memory runs out.
KN_API doppler_channel *doppler_channel_create(double fs, double carrier_hz, double ppm, double rate);
// Frees the resampler and the channel; null is accepted. doppler_channel_reset returns to time
// 0 (resampler and counters reset), keeping the settings.
KN_API void doppler_channel_destroy(doppler_channel *ch);
KN_API void doppler_channel_reset(doppler_channel *ch);
// Largest output of one chunk of 65536 inputs from the current input position.
KN_API uint64_t doppler_channel_execute_max_out(const doppler_channel *ch);
// Never writes past capacity; inputs of a chunk whose outputs did not fit are dropped.
KN_API uint64_t doppler_channel_execute(doppler_channel *ch, const kn_cf32 *in, uint64_t n, kn_cf32 *out,
                                        uint64_t capacity);
// Seconds of output so far (outputs / fs); get_offset_hz: the carrier offset now, (ppm + rate
// t) 1e-6 carrier_hz.
KN_API double doppler_channel_get_elapsed_s(const doppler_channel *ch);
KN_API double doppler_channel_get_offset_hz(const doppler_channel *ch);
// "DPCH" version 1: the two counters, then the resampler's blob (settings are not saved).
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header, or the resampler's refusal
// after the counters were set.
KN_API uint64_t doppler_channel_state_bytes(const doppler_channel *ch);
KN_API void doppler_channel_get_state(const doppler_channel *ch, uint8_t *out);
KN_API int32_t doppler_channel_set_state(doppler_channel *ch, const uint8_t *blob);
