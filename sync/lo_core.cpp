// Oscillator: cos + j sin of a 32-bit phase accumulator, read from the sine table.
#include "sync/lo.h"
#include "sync/mix_kern.h"

#include <cstdlib>
#include <mutex>

extern "C" {
// Defined with C linkage and default visibility so the table is exported under its unmangled name.
__attribute__((visibility("default"))) float lo_sin_lut[65536];
}

namespace {
// Form is fixed at compile time, so the null input and the conj choice are settled outside the
// loop. p wraps modulo 2^32.
template <int Form> void mix_loop(const float *lut, uint32_t p, uint32_t step, const float *x, uint64_t n, float *out)
{
    for (uint64_t k = 0; k < n; ++k, p += step)
        kn_mix_one(lut, p, Form ? x + 2 * k : nullptr, out + 2 * k, Form == 2);
}
} // namespace

void kn_mix_generic(const float *lut, uint32_t phase, uint32_t step, const float *x, uint64_t n, float *out, bool conj)
{
    // One loop per form, each with its choice made outside.
    if (!x)
        mix_loop<0>(lut, phase, step, x, n, out);
    else if (conj)
        mix_loop<2>(lut, phase, step, x, n, out);
    else
        mix_loop<1>(lut, phase, step, x, n, out);
}

namespace {
// Guards lut_fill so concurrent first callers wait until the table is complete.
std::once_flag lut_once;

void lut_fill()
{
    // 2*pi/65536 rounded to single precision (0x38C90FDB); product and sine in float.
    const float step = 9.58738019107841e-05f;
    lo_sin_lut[0] = 0.0f;
    for (int i = 1; i < 65536; ++i) lo_sin_lut[i] = sinf((float)i * step);
}

constexpr char LO_TAG[4] = {'L', 'O', '_', '_'};

// Writes the sample of the current phase, then advances by step(k).
template <class Step> uint64_t run(lo *o, uint64_t n, kn_cf32 *out, uint64_t cap, Step step)
{
    // A cap of 0 writes nothing and leaves the phase unchanged.
    const uint64_t m = n < cap ? n : cap;
    uint32_t p = o->phase;
    float *w = reinterpret_cast<float *>(out);
    for (uint64_t k = 0; k < m; ++k) {
        w[2 * k] = lo_cos_of(p);
        w[2 * k + 1] = lo_sin_of(p);
        // The step is added after sample k, so ctrl[k] first affects sample k + 1.
        p += step(k);
    }
    o->phase = p;
    return m;
}
} // namespace

KN_API void lo_table_init(void) { std::call_once(lut_once, lut_fill); }

KN_API void lo_init(lo *o, double norm_freq)
{
    lo_table_init();
    o->phase = 0;
    kn_acc_tune(o, norm_freq);
}

KN_API lo *lo_create(double norm_freq)
{
    lo *o = (lo *)std::malloc(sizeof(lo));
    // If allocation fails, null is returned and nothing is initialised.
    if (o) lo_init(o, norm_freq);
    return o;
}

KN_API void lo_destroy(lo *o) { std::free(o); }
KN_API void lo_reset(lo *o) { o->phase = 0; }
KN_API double lo_get_norm_freq(const lo *o) { return o->norm_freq; }

KN_API void lo_set_norm_freq(lo *o, double f) { kn_acc_tune(o, f); }

KN_API uint32_t lo_get_phase(const lo *o) { return o->phase; }
KN_API void lo_set_phase(lo *o, uint32_t phase) { o->phase = phase; }
KN_API uint32_t lo_get_phase_inc(const lo *o) { return o->phase_inc; }

KN_API uint64_t lo_steps(lo *o, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    const uint64_t m = n < cap ? n : cap;
    kn_mix()(lo_sin_lut, o->phase, o->phase_inc, nullptr, m, reinterpret_cast<float *>(out), false);
    // The kernel receives the phase by value, so the advance is made here and wraps modulo 2^32.
    // With an increment of 2^30 and m = 4, the phase returns to where it started.
    o->phase += (uint32_t)m * o->phase_inc;
    return m;
}

KN_API uint64_t lo_steps_ctrl(lo *o, const double *ctrl, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    // The offset acts from the next sample on and is never stored.
    const uint32_t inc = o->phase_inc;
    // The sum wraps modulo 2^32. A ctrl of -0.25 has a fractional part of 0.75, which gives
    // 0xC0000000, the same as stepping back a quarter turn.
    return run(o, n, out, cap, [=](uint64_t k) { return inc + kn_freq_to_inc(ctrl[k]); });
}

KN_API uint64_t lo_steps_max_out(void) { return 65536; }
KN_API uint64_t lo_steps_ctrl_max_out(void) { return 65536; }

KN_API uint64_t lo_state_bytes(const lo *) { return 20; }
KN_API void lo_get_state(const lo *o, uint8_t *out) { kn_phase_blob_write(out, LO_TAG, o->phase); }
// The phase is written only after the header check passes.
KN_API int lo_set_state(lo *o, const uint8_t *blob) { return kn_phase_blob_read(blob, LO_TAG, &o->phase); }
