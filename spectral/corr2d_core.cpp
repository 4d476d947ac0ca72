// 2-D FFT cross-correlator, full and row mode.
#include "spectral/corr2d_core.h"

#include <algorithm>

using namespace kn_corr_detail;

namespace {
// Tag written into, and required of, every state blob of the 2-D correlator.
constexpr char kTag[4] = {'C', 'R', '2', 'D'};

// True when some sample outside row 0 is not exactly zero (NaN counts as non-zero).
bool beyond_row0(const kn_cf32 *ref, uint64_t nx, uint64_t n)
{
    for (uint64_t k = nx; k < n; ++k)
        if (ref[k].real() != 0.0f || ref[k].imag() != 0.0f) return true;
    return false;
}

// Row mode transforms only row 0 (nx samples), since the other rows are zero; full mode transforms
// the whole grid. The conjugate lets mac form frame spectrum times conj(reference spectrum), a
// correlation rather than a convolution.
void compute_ref(corr2d *c, const kn_cf32 *ref)
{
    if (c->row_mode) {
        fft_execute_cf32(c->fwd1, ref, c->nx, c->rconj0, c->nx);
        conj_inplace(c->rconj0, c->nx);
    } else {
        fft2d_execute_cf32(c->fwd2, ref, c->n, c->rconj, c->n);
        conj_inplace(c->rconj, c->n);
    }
}

// Full mode: pad every row nx -> nx_out, then every column ny -> ny_out.
void pad_grid(corr2d *c)
{
    const uint64_t ny = c->ny, nx = c->nx, ny_out = c->ny_out, nx_out = c->nx_out;
    // Padding is separable: first each of the ny rows of acc grows from nx to nx_out bins in
    // rowpad.
    for (uint64_t y = 0; y < ny; ++y) corr2d_zeropad_1d(c->acc + y * nx, nx, c->rowpad + y * nx_out, nx_out);
    // Then each column of rowpad is gathered into col, padded from ny to ny_out, and scattered
    // into pad, so the Nyquist split is applied along both axes.
    for (uint64_t x = 0; x < nx_out; ++x) {
        for (uint64_t y = 0; y < ny; ++y) c->col[y] = c->rowpad[y * nx_out + x];
        corr2d_zeropad_1d(c->col, ny, c->colpad, ny_out);
        for (uint64_t y = 0; y < ny_out; ++y) c->pad[y * nx_out + x] = c->colpad[y];
    }
}
} // namespace

KN_API corr2d *corr2d_create(const kn_cf32 *ref, uint64_t ny, uint64_t nx, uint64_t dwell, int nthreads,
                             uint64_t ny_out, uint64_t nx_out)
{
    if (ny_out == 0) ny_out = ny;
    if (nx_out == 0) nx_out = nx;
    uint64_t n, n_out;
    // These checks come before the products, so kn_mul_ok only sees non-zero sizes.
    if (ny_out < ny || nx_out < nx || dwell == 0 || ny == 0 || nx == 0) return nullptr;
    if (!kn_mul_ok(ny, nx, &n) || !kn_mul_ok(ny_out, nx_out, &n_out)) return nullptr;
    corr2d *c = (corr2d *)calloc(1, sizeof(corr2d));
    if (!c) return nullptr;
    c->ny = ny;
    c->nx = nx;
    c->n = n;
    c->ny_out = ny_out;
    c->nx_out = nx_out;
    c->dwell = dwell;
    // Row mode needs no vertical padding, because it never transforms columns. With ref zero
    // outside row 0, output row dy reduces to the 1-D correlation of frame row dy with reference
    // row 0.
    c->row_mode = ny_out == ny && !beyond_row0(ref, nx, n);
    bool ok;
    c->spec = alloc_cf32(n);
    c->acc = alloc_cf32(n);
    if (c->row_mode) {
        c->n_out = n_out = ny * nx_out;
        c->fwd1 = fft_create(nx, -1, nthreads);
        // The inverse engine is only attempted when the forward one exists; a null inv1 then fails
        // ok.
        c->inv1 = c->fwd1 ? fft_create(nx_out, +1, nthreads) : nullptr;
        c->rconj0 = alloc_cf32(nx);
        if (nx_out != nx) c->pad = alloc_cf32(n_out);
        ok = c->inv1 && c->rconj0 && (nx_out == nx || c->pad);
    } else {
        c->n_out = n_out;
        c->fwd2 = fft2d_create(ny, nx, -1, nthreads);
        c->inv2 = c->fwd2 ? fft2d_create(ny_out, nx_out, +1, nthreads) : nullptr;
        c->rconj = alloc_cf32(n);
        ok = c->inv2 && c->rconj;
        if (n_out != n) {
            c->pad = alloc_cf32(n_out);
            c->rowpad = alloc_cf32(ny * nx_out);
            c->col = alloc_cf32(ny);
            c->colpad = alloc_cf32(ny_out);
            ok = ok && c->pad && c->rowpad && c->col && c->colpad;
        }
    }
    // The struct came from calloc, so any buffer not yet allocated is null when corr2d_destroy
    // releases the partial state.
    if (!ok || !c->spec || !c->acc) {
        corr2d_destroy(c);
        return nullptr;
    }
    // The reference is transformed only once every buffer exists; count is already 0.
    compute_ref(c, ref);
    return c;
}

KN_API void corr2d_destroy(corr2d *c)
{
    if (!c) return;
    fft2d_destroy(c->fwd2);
    fft2d_destroy(c->inv2);
    fft_destroy(c->fwd1);
    fft_destroy(c->inv1);
    for (kn_cf32 *p : {c->rconj, c->spec, c->acc, c->pad, c->rowpad, c->col, c->colpad, c->rconj0, c->scratch})
        free(p);
    free(c);
}

KN_API void corr2d_reset(corr2d *c)
{
    std::fill(c->acc, c->acc + c->n, kn_cf32(0.0f, 0.0f));
    c->count = 0;
}

KN_API int corr2d_set_ref(corr2d *c, const kn_cf32 *ref)
{
    // The mode is fixed at creation, so a reference that would need full mode is refused before
    // anything changes.
    if (c->row_mode && beyond_row0(ref, c->nx, c->n)) return KN_ERANGE;
    compute_ref(c, ref);
    // Products accumulated against the old reference must not mix with new ones.
    corr2d_reset(c);
    return KN_OK;
}

KN_API uint64_t corr2d_execute(corr2d *c, const kn_cf32 *frame, uint64_t, kn_cf32 *out, uint64_t cap)
{
    const uint64_t ny = c->ny, nx = c->nx, n = c->n, nx_out = c->nx_out, n_out = c->n_out;
    if (c->row_mode) {
        for (uint64_t y = 0; y < ny; ++y) {
            fft_execute_cf32(c->fwd1, frame + y * nx, nx, c->spec + y * nx, nx);
            mac(c->acc + y * nx, c->spec + y * nx, c->rconj0, nx);
        }
    } else {
        fft2d_execute_cf32(c->fwd2, frame, n, c->spec, n);
        mac(c->acc, c->spec, c->rconj, n);
    }
    // Dumps when the count reaches dwell: with dwell 3, frames 1 and 2 return 0 and frame 3 dumps.
    if (++c->count != c->dwell) return 0;

    const uint64_t k = std::min(n_out, cap);
    // dst is out when cap >= n_out, else the lazily allocated scratch; the full inverse is always
    // computed and only k cells are copied.
    kn_cf32 *dst = dump_target(c->scratch, n_out, out, cap);
    if (dst) {
        if (c->row_mode) {
            for (uint64_t y = 0; y < ny; ++y) {
                const kn_cf32 *src = c->acc + y * nx;
                if (nx_out != nx) {
                    corr2d_zeropad_1d(src, nx, c->pad + y * nx_out, nx_out);
                    src = c->pad + y * nx_out;
                }
                fft_execute_cf32(c->inv1, src, nx_out, dst + y * nx_out, nx_out);
            }
            // Only the k cells that leave are scaled, by the unpadded length nx.
            scale(dst, k, 1.0f / (float)nx);
        } else {
            const kn_cf32 *src = c->acc;
            if (n_out != n) {
                pad_grid(c);
                src = c->pad;
            }
            fft2d_execute_cf32(c->inv2, src, n_out, dst, n_out);
            scale(dst, k, 1.0f / (float)n);
        }
        if (dst != out) std::copy(dst, dst + k, out);
    }
    // The reset happens even when no scratch could be had, so that dump is lost and the next dwell
    // starts from zero.
    corr2d_reset(c);
    return dst ? k : 0;
}

KN_API uint64_t corr2d_execute_max_out(const corr2d *c) { return c->n_out; }

KN_API uint64_t corr2d_state_bytes(const corr2d *c) { return blob_bytes(c->n); }

KN_API void corr2d_get_state(const corr2d *c, uint8_t *out) { blob_write(out, kTag, c->count, c->acc, c->n); }

// Passing dwell makes a blob whose count is not below dwell fail the check.
int corr2d_check_state(const corr2d *c, const uint8_t *blob) { return blob_check(blob, kTag, c->dwell, c->n); }

KN_API int corr2d_set_state(corr2d *c, const uint8_t *blob)
{
    if (corr2d_check_state(c, blob) != KN_OK) return KN_EREJECT;
    blob_read(blob, &c->count, c->acc, c->n);
    return KN_OK;
}
