// Internal header: included by the library's own sources only, nothing in it is exported.
// The execute forms shared by the 1-D and 2-D engines (both hold two plans, a sample
// count N and a lazily allocated scratch of N * 16 bytes).
#pragma once

#include "spectral/fft_core.h"

#include <algorithm>
#include <cstdlib>

namespace kn_fft_detail {

template <class E> inline void *scratch(E *e, uint64_t N)
{
    if (!e->scratch) e->scratch = calloc(N, 16);
    return e->scratch;
}

inline void exec(pocketfft_plan p, const kn_cf64 *in, kn_cf64 *out)
{
    p->is_2d ? pocketfft_execute_2d(p, in, out) : pocketfft_execute_1d(p, in, out);
}
inline void exec(pocketfft_plan p, const kn_cf32 *in, kn_cf32 *out)
{
    p->is_2d ? pocketfft_execute_2d_cf32(p, in, out) : pocketfft_execute_1d_cf32(p, in, out);
}
inline pocketfft_plan plan_for(pocketfft_plan p64, pocketfft_plan, const kn_cf64 *) { return p64; }
inline pocketfft_plan plan_for(pocketfft_plan, pocketfft_plan p32, const kn_cf32 *) { return p32; }

// Out of place: N samples of in are read whatever in_len says.
template <class E, class T> uint64_t out_of_place(E *e, uint64_t N, const T *in, T *out, uint64_t cap)
{
    pocketfft_plan p = plan_for(e->plan64, e->plan32, in);
    if (cap >= N) {
        exec(p, in, out);
        return N;
    }
    T *s = (T *)scratch(e, N);
    if (!s) return 0;
    exec(p, in, s);
    std::copy(s, s + cap, out);
    return cap;
}

// In place: min(in_len, N) samples are copied into the output (or scratch) and the whole
// buffer is transformed as it stands; in is never modified.
template <class E, class T>
uint64_t in_place(E *e, uint64_t N, const T *in, uint64_t in_len, T *out, uint64_t cap)
{
    pocketfft_plan p = plan_for(e->plan64, e->plan32, in);
    T *buf = out;
    if (cap < N) {
        buf = (T *)scratch(e, N);
        if (!buf) return 0;
    }
    std::copy(in, in + std::min(in_len, N), buf);
    exec(p, buf, buf);
    if (buf != out) std::copy(buf, buf + cap, out);
    return buf == out ? N : cap;
}

} // namespace kn_fft_detail
