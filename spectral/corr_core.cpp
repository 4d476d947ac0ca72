// 1-D FFT cross-correlator.
#include "spectral/corr_core.h"

#include <algorithm>

using namespace kn_corr_detail;

namespace {
// Tag written into, and required of, every state blob of the 1-D correlator.
constexpr char kTag[4] = {'C', 'O', 'R', 'R'};
} // namespace

// ---- shared pieces ---------------------------------------------------------------------

KN_API void corr2d_zeropad_1d(const kn_cf32 *in, uint64_t L, kn_cf32 *out, uint64_t M)
{
    // With no padding the line is copied as it is, without splitting the Nyquist bin.
    if (M == L) {
        std::copy(in, in + L, out);
        return;
    }
    std::fill(out, out + M, kn_cf32(0.0f, 0.0f));
    // L = 4, M = 8: h = 2, in[0..2] go to out[0..2] and in[3] to out[7]; the even split then makes
    // out = X0, X1, X2/2, 0, 0, 0, X2/2, X3. For L = 5 there is no split: in[3..4] go to
    // out[6..7].
    const uint64_t h = L / 2;
    std::copy(in, in + h + 1, out);
    std::copy(in + h + 1, in + L, out + (M - L + h + 1));
    if (L % 2 == 0) {
        // The two halves at out[h] and out[M - h] sum to the original Nyquist bin.
        out[h] = kn_cf32(out[h].real() * 0.5f, out[h].imag() * 0.5f);
        out[M - h] = out[h];
    }
}

namespace kn_corr_detail {

void blob_write(uint8_t *p, const char tag[4], uint64_t count, const kn_cf32 *acc, uint64_t n)
{
    // Header, then the count, then n cf32 of 8 bytes each, the order blob_read follows.
    kn_wr w{kn_blob_write_header(p, tag, 1, blob_bytes(n))};
    w.put<uint64_t>(count).bytes(acc, 8 * n);
}

int blob_check(const uint8_t *p, const char tag[4], uint64_t dwell, uint64_t n)
{
    if (kn_blob_check_header(p, tag, 1, blob_bytes(n)) != KN_OK) return KN_EREJECT;
    // The count sits right after the header; dwell 0 skips this bound, since such a correlator
    // never dumps.
    if (dwell > 0 && kn_load<uint64_t>(p + KN_BLOB_HDR) >= dwell) return KN_EREJECT;
    return KN_OK;
}

void blob_read(const uint8_t *p, uint64_t *count, kn_cf32 *acc, uint64_t n)
{
    kn_rd r{p + KN_BLOB_HDR};
    r.get(*count).bytes(acc, 8 * n);
}

} // namespace kn_corr_detail

// ---- corr_state_t -----------------------------------------------------------------------

KN_API corr_state_t *corr_create(const kn_cf32 *ref, uint64_t n, uint64_t dwell, int nthreads, uint64_t n_out)
{
    if (n_out == 0) n_out = n;
    if (n_out < n || n == 0) return nullptr;
    corr_state_t *c = (corr_state_t *)calloc(1, sizeof(corr_state_t));
    if (!c) return nullptr;
    c->n = n;
    c->n_out = n_out;
    c->dwell = dwell;
    c->fwd = fft_create(n, -1, nthreads);
    // The inverse is only attempted when the forward engine exists, so a failed fwd shows up as a
    // null inv.
    c->inv = c->fwd ? fft_create(n_out, +1, nthreads) : nullptr;
    c->rconj = alloc_cf32(n);
    c->spec = alloc_cf32(n);
    c->acc = alloc_cf32(n);
    if (n_out != n) c->pad = alloc_cf32(n_out);
    // The struct came from calloc, so pointers never allocated are null when corr_destroy releases
    // the rest.
    if (!c->inv || !c->rconj || !c->spec || !c->acc || (n_out != n && !c->pad)) {
        corr_destroy(c);
        return nullptr;
    }
    // The transform happens only after all buffers exist.
    corr_set_ref(c, ref);
    return c;
}

KN_API void corr_destroy(corr_state_t *c)
{
    if (!c) return;
    fft_destroy(c->fwd);
    fft_destroy(c->inv);
    free(c->rconj);
    free(c->spec);
    free(c->acc);
    free(c->pad);
    free(c->scratch);
    free(c);
}

KN_API void corr_reset(corr_state_t *c)
{
    std::fill(c->acc, c->acc + c->n, kn_cf32(0.0f, 0.0f));
    c->count = 0;
}

KN_API void corr_set_ref(corr_state_t *c, const kn_cf32 *ref)
{
    // Conjugating the reference spectrum turns mac's product into a correlation rather than a
    // convolution.
    fft_execute_cf32(c->fwd, ref, c->n, c->rconj, c->n);
    conj_inplace(c->rconj, c->n);
    corr_reset(c);
}

KN_API uint64_t corr_execute(corr_state_t *c, const kn_cf32 *frame, uint64_t, kn_cf32 *out, uint64_t cap)
{
    const uint64_t n = c->n, n_out = c->n_out;
    fft_execute_cf32(c->fwd, frame, n, c->spec, n);
    mac(c->acc, c->spec, c->rconj, n);
    // With dwell 4, frames 1 to 3 return 0 and frame 4 dumps; with dwell 0 the incremented count
    // never equals it.
    if (++c->count != c->dwell) return 0;

    const kn_cf32 *src = c->acc;
    if (n_out != n) {
        // Padding is done from acc before the target is chosen; pad is a separate buffer from
        // scratch and out.
        corr2d_zeropad_1d(c->acc, n, c->pad, n_out);
        src = c->pad;
    }
    const uint64_t k = std::min(n_out, cap);
    kn_cf32 *dst = dump_target(c->scratch, n_out, out, cap);
    if (dst) {
        fft_execute_cf32(c->inv, src, n_out, dst, n_out);
        // The divisor is the unpadded length n, and only the k entries that are copied out are
        // scaled.
        scale(dst, k, 1.0f / (float)n);
        if (dst != out) std::copy(dst, dst + k, out);
    }
    // The reset happens whether or not the scratch could be had, so a failed dump is dropped.
    corr_reset(c);
    return dst ? k : 0;
}

KN_API uint64_t corr_execute_max_out(const corr_state_t *c) { return c->n_out; }

KN_API uint64_t corr_state_bytes(const corr_state_t *c) { return blob_bytes(c->n); }

KN_API void corr_get_state(const corr_state_t *c, uint8_t *out) { blob_write(out, kTag, c->count, c->acc, c->n); }

int corr_check_state(const corr_state_t *c, const uint8_t *blob) { return blob_check(blob, kTag, c->dwell, c->n); }

KN_API int corr_set_state(corr_state_t *c, const uint8_t *blob)
{
    if (corr_check_state(c, blob) != KN_OK) return KN_EREJECT;
    // Runs only after the check has passed, so a refused blob leaves count and acc untouched.
    blob_read(blob, &c->count, c->acc, c->n);
    return KN_OK;
}
