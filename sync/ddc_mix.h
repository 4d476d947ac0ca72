// Internal header: included by the library's own sources only, nothing in it is exported.
// The block mixer of the two down-converters, on the dispatched mixing kernel.
#pragma once

#include "sync/ddc.h"
#include "sync/mix_kern.h"

// Mixes n samples (in place allowed), the phase advancing by the oscillator's increment
// plus the step of the deviation after each; the oscillator keeps the phase it ends on.
inline void ddc_mix_block(lo *o, const kn_cf32 *x, uint64_t n, kn_cf32 *out, double osc_dev)
{
    const uint32_t step = o->phase_inc + kn_freq_to_inc(osc_dev);
    kn_mix()(lo_sin_lut, o->phase, step, reinterpret_cast<const float *>(x), n, reinterpret_cast<float *>(out), false);
    o->phase += (uint32_t)n * step;
}
