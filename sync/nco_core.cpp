// Integer phase generator. Every form writes the phase before the step's advance.
#include "sync/nco.h"

#include <cstdlib>

namespace {
constexpr char NCO_TAG[4] = {'N', 'C', 'O', '_'};

inline uint64_t take(uint64_t n, uint64_t cap) { return n < cap ? n : cap; }

// The phase is multiplied in 64 bits and the top 32 bits are kept, spreading a full turn over 0 ..
// scale - 1: phase 2^31 with scale 10 gives (2^31 * 10) >> 32 = 5. Scale 0 passes the raw phase
// through.
inline uint32_t scaled(uint32_t p, uint32_t scale)
{
    return scale ? (uint32_t)(((uint64_t)p * scale) >> 32) : p;
}

// Shared walk of the plain and scaled forms; `step(k)` gives the k-th advance.
template <class Step, class Out>
uint64_t walk(nco *o, uint64_t m, Step step, Out emit)
{
    // The phase is kept locally, each value is emitted before its advance, and the object is
    // written once at the end. Because m comes from take, no more than cap entries are ever
    // touched.
    uint32_t p = o->phase;
    for (uint64_t k = 0; k < m; ++k) {
        emit(k, p);
        p += step(k);
    }
    o->phase = p;
    return m;
}
} // namespace

KN_API nco *nco_create(double norm_freq, uint32_t scale)
{
    nco *o = (nco *)std::malloc(sizeof(nco));
    if (!o) return nullptr;
    o->phase = 0;
    // kn_acc_tune sets both norm_freq and phase_inc, so the pair always comes from one call, here
    // and in nco_set_norm_freq.
    kn_acc_tune(o, norm_freq);
    o->scale = scale;
    return o;
}

KN_API void nco_destroy(nco *o) { std::free(o); }
KN_API void nco_reset(nco *o) { o->phase = 0; }
KN_API double nco_get_norm_freq(const nco *o) { return o->norm_freq; }

KN_API void nco_set_norm_freq(nco *o, double f) { kn_acc_tune(o, f); }

KN_API uint32_t nco_get_phase(const nco *o) { return o->phase; }
KN_API void nco_set_phase(nco *o, uint32_t phase) { o->phase = phase; }
KN_API uint32_t nco_get_phase_inc(const nco *o) { return o->phase_inc; }

KN_API uint64_t nco_steps_u32(nco *o, uint64_t n, uint32_t *out, uint64_t cap)
{
    const uint32_t inc = o->phase_inc;
    return walk(o, take(n, cap), [=](uint64_t) { return inc; }, [=](uint64_t k, uint32_t p) { out[k] = p; });
}

KN_API uint64_t nco_steps_u32_scaled(nco *o, uint64_t n, uint32_t *out, uint64_t cap)
{
    const uint32_t inc = o->phase_inc, s = o->scale;
    return walk(o, take(n, cap), [=](uint64_t) { return inc; },
                [=](uint64_t k, uint32_t p) { out[k] = scaled(p, s); });
}

KN_API uint64_t nco_steps_u32_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint64_t cap)
{
    const uint32_t inc = o->phase_inc;
    // The base and control increments add modulo 2^32, so the step per sample follows norm_freq +
    // ctrl[k] and the phase wraps freely.
    return walk(o, take(n, cap), [=](uint64_t k) { return inc + kn_freq_to_inc(ctrl[k]); },
                [=](uint64_t k, uint32_t p) { out[k] = p; });
}

KN_API uint64_t nco_steps_u32_scaled_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint64_t cap)
{
    const uint32_t inc = o->phase_inc, s = o->scale;
    return walk(o, take(n, cap), [=](uint64_t k) { return inc + kn_freq_to_inc(ctrl[k]); },
                [=](uint64_t k, uint32_t p) { out[k] = scaled(p, s); });
}

KN_API uint64_t nco_steps_u32_ovf(nco *o, uint64_t n, uint32_t *out, uint8_t *flags, uint64_t cap)
{
    const uint32_t inc = o->phase_inc;
    return walk(o, take(n, cap), [=](uint64_t) { return inc; }, [=](uint64_t k, uint32_t p) {
        out[k] = p;
        // A carry shows as a smaller sum: p = 0xF0000000 and inc = 0x20000000 give 0x10000000 < p,
        // so the flag is 1. It tests the same sum that walk then applies.
        flags[k] = (uint32_t)(p + inc) < p;  // the unsigned add carries past 2^32
    });
}

KN_API uint64_t nco_steps_u32_ovf_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint8_t *flags,
                                       uint64_t cap)
{
    // The sign of the total frequency decides which direction of wrap is a cycle; a
    // whole cycle per sample or more always counts.
    const uint64_t m = take(n, cap);
    const uint32_t inc = o->phase_inc;
    const double f0 = o->norm_freq;
    uint32_t p = o->phase;
    for (uint64_t k = 0; k < m; ++k) {
        // The flag needs the total frequency t, because the wrapped increment alone cannot tell an
        // up wrap from a down step. With t = 0.25 a smaller next means a cycle. At |t| >= 1 the
        // phase can return to near itself, so it is flagged outright. For t = 0 or NaN every
        // comparison is false, giving 0.
        const uint32_t next = p + inc + kn_freq_to_inc(ctrl[k]);
        const double t = ctrl[k] + f0;
        flags[k] = (t > 0 && (next < p || t >= 1)) || (t < 0 && (next > p || t <= -1));
        out[k] = p;
        p = next;
    }
    o->phase = p;
    return m;
}

// This is a fixed figure, independent of n and of the object. The writers themselves are bounded
// only by cap.
KN_API uint64_t nco_steps_u32_max_out(void) { return 65536; }
KN_API uint64_t nco_steps_u32_scaled_max_out(void) { return 65536; }
KN_API uint64_t nco_steps_u32_ovf_max_out(void) { return 65536; }
KN_API uint64_t nco_steps_u32_ctrl_max_out(void) { return 65536; }
KN_API uint64_t nco_steps_u32_scaled_ctrl_max_out(void) { return 65536; }
KN_API uint64_t nco_steps_u32_ovf_ctrl_max_out(void) { return 65536; }

KN_API uint64_t nco_state_bytes(const nco *) { return 20; }
// Only the phase goes into the blob; on restore, the frequency, increment and scale remain
// whatever this object was created or tuned with.
KN_API void nco_get_state(const nco *o, uint8_t *out) { kn_phase_blob_write(out, NCO_TAG, o->phase); }
KN_API int nco_set_state(nco *o, const uint8_t *blob) { return kn_phase_blob_read(blob, NCO_TAG, &o->phase); }
