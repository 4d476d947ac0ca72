// FIR filter: history and block laid out contiguously in one work buffer, so every
// output is a plain multiply-accumulate over the taps without index wrapping.
#include "resample/fir.h"
#include "resample/stream_kern.h"

#include <cstdlib>
#include <cstring>

namespace {
// Tag and version written by fir_get_state and required by fir_set_state; a blob carrying another
// tag, version or length is refused before the history is touched.
constexpr char FIR_TAG[4] = {'F', 'I', 'R', '_'};
constexpr uint16_t FIR_VERSION = 1;

// Outputs computed together; each keeps its own single-precision sum in tap order, so
// the result equals the one-output-at-a-time sum bit for bit.
constexpr uint64_t LANES = 8;

} // namespace

// y[k] = sum_j h[j] * w[k + n - 1 - j] for real taps, over interleaved floats.
void kn_fir_real_generic(const float *h, uint64_t taps, const float *w, uint64_t n, float *y)
{
    // w holds taps - 1 history samples followed by the n block samples as interleaved re/im
    // floats, so output k's newest input is w sample k + taps - 1. With 3 taps, output 0 reads
    // samples 2, 1 and 0: the first block sample and both history samples.
    uint64_t k = 0;
    // A real tap scales re and im alike, so 8 outputs are 16 adjacent floats and acc[u]
    // accumulates float u of that span for every tap.
    for (; k + LANES <= n; k += LANES) {
        float acc[2 * LANES] = {};
        for (uint64_t j = 0; j < taps; ++j) {
            const float hj = h[j];
            const float *s = w + 2 * (k + taps - 1 - j);
            for (uint64_t u = 0; u < 2 * LANES; ++u) acc[u] += hj * s[u];
        }
        std::memcpy(y + 2 * k, acc, sizeof acc);
    }
    // Outputs left after the 8-wide loop, e.g. 5 of n = 21; the tap order is the same, so these
    // results match the wide path.
    for (; k < n; ++k) {
        float re = 0, im = 0;
        for (uint64_t j = 0; j < taps; ++j) {
            const float *s = w + 2 * (k + taps - 1 - j);
            re += h[j] * s[0];
            im += h[j] * s[1];
        }
        y[2 * k] = re;
        y[2 * k + 1] = im;
    }
}

// Complex taps, full product without conjugation.
void kn_fir_cplx_generic(const float *h, uint64_t taps, const float *w, uint64_t n, float *y)
{
    uint64_t k = 0;
    for (; k + LANES <= n; k += LANES) {
        float re[LANES] = {}, im[LANES] = {};
        for (uint64_t j = 0; j < taps; ++j) {
            const float hr = h[2 * j], hi = h[2 * j + 1];
            const float *s = w + 2 * (k + taps - 1 - j);
            for (uint64_t u = 0; u < LANES; ++u) {
                const float xr = s[2 * u], xi = s[2 * u + 1];
                // Real and imaginary parts of (hr + i hi)(xr + i xi), accumulated per lane.
                re[u] += hr * xr - hi * xi;
                im[u] += hr * xi + hi * xr;
            }
        }
        for (uint64_t u = 0; u < LANES; ++u) {
            y[2 * (k + u)] = re[u];
            y[2 * (k + u) + 1] = im[u];
        }
    }
    for (; k < n; ++k) {
        float re = 0, im = 0;
        for (uint64_t j = 0; j < taps; ++j) {
            const float hr = h[2 * j], hi = h[2 * j + 1];
            const float *s = w + 2 * (k + taps - 1 - j);
            re += hr * s[0] - hi * s[1];
            im += hr * s[1] + hi * s[0];
        }
        y[2 * k] = re;
        y[2 * k + 1] = im;
    }
}

namespace {
// A filter owning a copy of n taps in the given field, with a zeroed history.
template <class T> fir *make(const T *taps, uint64_t n, T *fir::*field)
{
    if (!taps || n == 0) return nullptr;
    // Zeroed record: every pointer starts null, so fir_destroy can free a half-built filter, and
    // the tap field not chosen stays null, which is what marks real against complex taps.
    fir *f = (fir *)kn_calloc(1, sizeof(fir));
    if (!f) return nullptr;
    f->num_taps = n;
    T *copy = (T *)kn_calloc(n, sizeof(T));
    f->*field = copy;
    // A one-tap filter keeps no history, leaving history null; any allocation failure frees what
    // was obtained so far.
    if (!copy || (n > 1 && !(f->history = (kn_cf32 *)kn_calloc(n - 1, sizeof(kn_cf32))))) {
        fir_destroy(f);
        return nullptr;
    }
    std::memcpy(copy, taps, n * sizeof(T));
    return f;
}
} // namespace

KN_API fir *fir_create(const kn_cf32 *taps, uint64_t n) { return make(taps, n, &fir::taps); }

KN_API fir *fir_create_real(const float *taps, uint64_t n) { return make(taps, n, &fir::taps_real); }

KN_API void fir_destroy(fir *f)
{
    if (!f) return;
    std::free(f->taps);
    std::free(f->taps_real);
    std::free(f->history);
    std::free(f->work);
    std::free(f);
}

KN_API void fir_reset(fir *f)
{
    if (f->history) std::memset((void *)f->history, 0, (f->num_taps - 1) * sizeof(kn_cf32));
}

KN_API uint64_t fir_execute(fir *f, const kn_cf32 *x, uint64_t n, kn_cf32 *y)
{
    // Refused calls return 0 before anything in the filter changes.
    if (!f || !x || !y || n == 0) return 0;
    const uint64_t hist = f->num_taps - 1;
    uint64_t need;
    if (!kn_add_ok(hist, n, &need)) return 0;
    // The work buffer only grows; the new one is allocated before the old is freed, so a failed
    // growth leaves the filter and its history as they were.
    if (f->work_cap < need) {
        kn_cf32 *w = (kn_cf32 *)kn_calloc(need, sizeof(kn_cf32));
        if (!w) return 0;
        std::free(f->work);
        f->work = w;
        f->work_cap = need;
    }
    if (hist) std::memcpy(f->work, f->history, hist * sizeof(kn_cf32));
    // The block is copied into work before any output is written, which is why y may be x.
    std::memmove(f->work + hist, x, n * sizeof(kn_cf32));
    const float *w = reinterpret_cast<const float *>(f->work);
    float *out = reinterpret_cast<float *>(y);
    if (f->taps_real)
        kn_isa_pick(kn_fir_real_generic, kn_fir_real_avx2, kn_fir_real_avx512)(f->taps_real, f->num_taps, w, n, out);
    else
        kn_isa_pick(kn_fir_cplx_generic, kn_fir_cplx_avx2, kn_fir_cplx_avx512)(
            reinterpret_cast<const float *>(f->taps), f->num_taps, w, n, out);
    // The last hist samples of the hist + n in work become the history. With hist = 2 and n = 5,
    // work[5..6] are the two newest inputs; with hist = 4 and n = 1, work[1..4] keeps three old
    // samples and the new one.
    if (hist) std::memcpy(f->history, f->work + n, hist * sizeof(kn_cf32));
    return n;
}

KN_API uint64_t fir_execute_max_out(void) { return 0; }

KN_API uint64_t fir_get_num_taps(const fir *f) { return f->num_taps; }

KN_API int32_t fir_get_is_real(const fir *f) { return f->taps_real ? 1 : 0; }

KN_API double fir_dc_gain(const fir *f)
{
    double s = 0;
    for (uint64_t j = 0; j < f->num_taps; ++j) s += f->taps_real ? (double)f->taps_real[j] : (double)f->taps[j].real();
    return s;
}

// Header only for one tap; otherwise 8 (n - 1) history bytes plus 16, e.g. 48 for n = 5.
KN_API uint64_t fir_state_bytes(const fir *f) { return f->num_taps < 2 ? KN_BLOB_HDR : 8 * f->num_taps + 8; }

KN_API void fir_get_state(const fir *f, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, FIR_TAG, FIR_VERSION, fir_state_bytes(f))};
    if (f->history) w.bytes(f->history, (f->num_taps - 1) * sizeof(kn_cf32));
}

KN_API int32_t fir_set_state(fir *f, const uint8_t *blob)
{
    // The expected length comes from this filter's tap count, so a blob from a filter of another
    // length is refused.
    if (kn_blob_check_header(blob, FIR_TAG, FIR_VERSION, fir_state_bytes(f)) != KN_OK) return KN_EREJECT;
    if (f->history) kn_rd{blob + KN_BLOB_HDR}.bytes(f->history, (f->num_taps - 1) * sizeof(kn_cf32));
    return KN_OK;
}
