// Types FFT and FFT2D of module spectral.
#include "spectral/fft_core.h"
#include "spectral/spectral_ext.h"

namespace {

using knpy::Arr;

// Static type objects filled in by spectral_fft_ready; only the header is set here.
PyTypeObject FFTObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject FFT2DObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// One execute method: parse (x, out=None), convert x, apply the `out` rules.
// Op is the library operation, MaxOut its companion; T the sample type.
template <class E, class T, auto Op, auto MaxOut, bool InPlace>
PyObject *execute(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(E, e, self);
    PyObject *xo, *out;
    if (!knpy::x_out_fast(args, nargs, kwnames, xo, out)) return nullptr;
    constexpr int tn = std::is_same_v<T, kn_cf32> ? NPY_COMPLEX64 : NPY_COMPLEX128;
    Arr x = knpy::input(xo, tn);
    if (!x) return nullptr;
    // L is the element count of the converted input, N the engine's sample count, which every
    // execute form reads or fills.
    const uint64_t L = x.size(), N = MaxOut(e);
    // Out-of-place forms read N samples whatever L says, so a short x is refused here; in-place
    // forms copy only min(L, N) and skip this check.
    if (!InPlace && !knpy::long_enough("x", L, N)) return nullptr;
    // fresh is true when out is missing or None; only then is the tail zeroed below, so a short x
    // written into a caller's out is transformed together with whatever that buffer already held
    // past the copied samples.
    const bool fresh = !out || out == Py_None;
    return knpy::with_out(out, tn, L, N, false, [&](void *dst, uint64_t cap) -> uint64_t {
        // A fresh result of an in-place form with a short input is the zero-padded
        // transform: the tail the copy does not fill starts at zero.
        if (InPlace && fresh && L < N) std::fill((T *)dst + L, (T *)dst + N, T{});
        // Op receives L as in_len; e.g. N = 8, a fresh result and L = 5: elements 5 to 7 are
        // zeroed, the engine copies 5 samples over 0 to 4 and transforms all 8.
        return Op(e, x.data<T>(), L, (T *)dst, cap);
    });
}

// execute_ci16(iq) / execute_ci8(iq): n complex samples from 2n interleaved values.
template <class I, auto Op> PyObject *execute_int(PyObject *self, PyObject *iq)
{
    KN_LIVE(fft, e, self);
    Arr x = knpy::input(iq, std::is_same_v<I, int16_t> ? NPY_INT16 : NPY_INT8);
    if (!x) return nullptr;
    // M counts complete I/Q pairs, an odd trailing value dropped; n comes from the cf32 bound,
    // which is the engine length.
    const uint64_t M = x.size() / 2, n = fft_execute_cf32_max_out(e);
    // The engine reads 2n values whatever it is told, so fewer than 2n are refused; 2050 int16
    // values for n = 1024 pass.
    if (!knpy::long_enough("iq", x.size(), 2 * n)) return nullptr;
    // Sized max(M, n), which after the check is M; e.g. 1025 slots for the 2050 values above.
    PyArrayObject *r = knpy::fresh(NPY_COMPLEX64, M > n ? M : n);
    if (!r) return nullptr;
    const uint64_t k = Op(e, x.data<I>(), M, (kn_cf32 *)PyArray_DATA(r));
    // shrink is given k, the n the engine returns, so 1024 of the 1025 slots in that example are
    // kept.
    return knpy::shrink(r, k);
}

// ---- FFT -------------------------------------------------------------------------------

// Bytes an engine of n points holds: the double and single plans' aligned work arrays and
// the backends' own tables, about 128 bytes a point.
constexpr double kFftBytesPerPoint = 128.0;

// The checks short-circuit, so parameter errors are reported before memory; the estimate is 128
// bytes a point, 131072 for n = 1024. Only sign -1 or +1 passes, although the library takes any
// sign.
bool fft_args_ok(const char *type, long long n, const char *n_name, int sign)
{
    return knpy::param_ok(n >= 1, "%s must be >= 1, got %lld", n_name, n) &&
           knpy::param_ok(sign == -1 || sign == 1, "sign must be -1 (forward) or +1 (inverse), got %d", sign) &&
           knpy::memory_ok(type, kFftBytesPerPoint * (double)n);
}

int FFT_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"n", "sign", "nthreads", nullptr};
    // Defaults n = 1024, sign = -1, nthreads = 1; n goes through knpy::to_count.
    long long n = 1024;
    int sign = -1, nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&ii", (char **)kwlist, knpy::to_count, &n, &sign, &nthreads))
        return -1;
    if (!fft_args_ok("FFT", n, "n", sign)) return -1;
    // errno is cleared immediately before the create call, so whatever it holds afterwards comes
    // from that call.
    knpy::clear_errno();
    // The engine is built inside create_unlocked and handed to adopt_checked along with
    // fft_destroy and the message for a null result.
    return knpy::adopt_checked<fft_destroy>(self, create_unlocked([&] { return fft_create((uint64_t)n, sign, nthreads); }),
                                            "fft_create returned NULL");
}

// The bound function is found by token pasting, so every op named here needs a companion
// <op>_max_out; the Python signature is (x, out=None) by fast call.
#define FFT_EXEC(name, T, op, inplace, sig, what)                                                        \
    {name, KN_FN((execute<fft, T, op, op##_max_out, inplace>)), METH_FASTCALL | METH_KEYWORDS,           \
     KN_SIG(name "($self, x, out=None)") sig "\n\n" what}
// Each bound is exposed as a no-argument method returning op's value for the engine.
#define MAXOUT(name, E, op)                                                                              \
    {name, KN_FN(knpy::m_value<op>), METH_NOARGS, name "() -> int\n\nOutput bound of the matching execute form (the transform length)."}

// The in-place entries pass true as InPlace, which drops the length check and enables the zero
// fill of a fresh result; execute_ci16 and execute_ci8 take a single positional iq. The all-null
// row ends the table.
PyMethodDef FFT_methods[] = {
    FFT_EXEC("execute_cf64", kn_cf64, fft_execute_cf64, false, "execute_cf64(x) -> ndarray",
             "Transform the first n complex128 samples of x; returns n complex128 bins (a view of `out` when given)."),
    FFT_EXEC("execute_cf32", kn_cf32, fft_execute_cf32, false, "execute_cf32(x) -> ndarray",
             "Transform the first n complex64 samples of x; returns n complex64 bins (a view of `out` when given)."),
    FFT_EXEC("execute_inplace_cf64", kn_cf64, fft_execute_inplace_cf64, true,
             "execute_inplace_cf64(x) -> ndarray",
             "Copy x into the output and transform it there (complex128); a shorter x is zero-padded when no `out` is given."),
    FFT_EXEC("execute_inplace_cf32", kn_cf32, fft_execute_inplace_cf32, true,
             "execute_inplace_cf32(x) -> ndarray",
             "Copy x into the output and transform it there (complex64); a shorter x is zero-padded when no `out` is given."),
    {"execute_ci16", KN_ONE(execute_int<int16_t, fft_execute_ci16>),
     KN_SIG("execute_ci16($self, iq, /)")
     "execute_ci16(iq) -> ndarray\n\nTransform n samples of interleaved int16 I/Q scaled by 2^-15; returns n complex64 bins."},
    {"execute_ci8", KN_ONE(execute_int<int8_t, fft_execute_ci8>),
     KN_SIG("execute_ci8($self, iq, /)")
     "execute_ci8(iq) -> ndarray\n\nTransform n samples of interleaved int8 I/Q scaled by 2^-7; returns n complex64 bins."},
    MAXOUT("execute_cf64_max_out", fft, fft_execute_cf64_max_out),
    MAXOUT("execute_cf32_max_out", fft, fft_execute_cf32_max_out),
    MAXOUT("execute_inplace_cf64_max_out", fft, fft_execute_inplace_cf64_max_out),
    MAXOUT("execute_inplace_cf32_max_out", fft, fft_execute_inplace_cf32_max_out),
    {"reset", KN_FN(knpy::m_void<fft_reset>), METH_NOARGS, "reset() -> None\n\nNo-op: the plans never change."},
    KN_LIFECYCLE_METHODS(fft_destroy, "FFT"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes (null setters); sign can only read -1 or +1 since FFT_init refuses other
// values.
PyGetSetDef FFT_getset[] = {
    {"n", knpy::getter<+[](fft *e) { return e->n; }>, nullptr, "Transform length.", nullptr},
    {"sign", knpy::getter<+[](fft *e) { return e->sign; }>, nullptr,
     "Transform direction: -1 forward, +1 inverse (the value given at construction).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- FFT2D -------------------------------------------------------------------------------

int FFT2D_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"ny", "nx", "sign", "nthreads", nullptr};
    long long ny = 64, nx = 64;
    int sign = -1, nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&ii", (char **)kwlist, knpy::to_count, &ny, knpy::to_count, &nx,
                                     &sign, &nthreads))
        return -1;
    // ny is checked here and nx with sign by fft_args_ok, whose memory check covers nx points
    // alone; the whole grid is then checked at 128 bytes a cell, in doubles so the product cannot
    // wrap: 64 by 64 gives 524288 bytes.
    if (!knpy::param_ok(ny >= 1, "ny must be >= 1, got %lld", ny) ||
        !fft_args_ok("FFT2D", nx, "nx", sign) || !knpy::memory_ok("FFT2D", kFftBytesPerPoint * (double)ny * (double)nx))
        return -1;
    knpy::clear_errno();
    // As in FFT_init, with fft2d_destroy as the matching release.
    return knpy::adopt_checked<fft2d_destroy>(
        self, create_unlocked([&] { return fft2d_create((uint64_t)ny, (uint64_t)nx, sign, nthreads); }),
        "fft2d_create returned NULL");
}

// Same entry as FFT_EXEC with the 2-D engine type; each op's bound is again found by pasting
// _max_out.
#define FFT2D_EXEC(name, T, op, inplace, sig, what)                                                      \
    {name, KN_FN((execute<fft2d, T, op, op##_max_out, inplace>)), METH_FASTCALL | METH_KEYWORDS,         \
     KN_SIG(name "($self, x, out=None)") sig "\n\n" what}

// Only the complex forms exist for 2-D; the flat result holds ny*nx bins in row-major order.
PyMethodDef FFT2D_methods[] = {
    FFT2D_EXEC("execute_cf64", kn_cf64, fft2d_execute_cf64, false, "execute_cf64(x) -> ndarray",
               "2-D transform of the first ny*nx complex128 samples of x (row-major); flat result."),
    FFT2D_EXEC("execute_cf32", kn_cf32, fft2d_execute_cf32, false, "execute_cf32(x) -> ndarray",
               "2-D transform of the first ny*nx complex64 samples of x (row-major); flat result."),
    FFT2D_EXEC("execute_inplace_cf64", kn_cf64, fft2d_execute_inplace_cf64, true,
               "execute_inplace_cf64(x) -> ndarray",
               "Copy x into the output and 2-D transform it there (complex128); flat result."),
    FFT2D_EXEC("execute_inplace_cf32", kn_cf32, fft2d_execute_inplace_cf32, true,
               "execute_inplace_cf32(x) -> ndarray",
               "Copy x into the output and 2-D transform it there (complex64); flat result."),
    MAXOUT("execute_cf64_max_out", fft2d, fft2d_execute_cf64_max_out),
    MAXOUT("execute_cf32_max_out", fft2d, fft2d_execute_cf32_max_out),
    MAXOUT("execute_inplace_cf64_max_out", fft2d, fft2d_execute_inplace_cf64_max_out),
    MAXOUT("execute_inplace_cf32_max_out", fft2d, fft2d_execute_inplace_cf32_max_out),
    {"reset", KN_FN(knpy::m_void<fft2d_reset>), METH_NOARGS, "reset() -> None\n\nNo-op: the plans never change."},
    KN_LIFECYCLE_METHODS(fft2d_destroy, "FFT2D"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef FFT2D_getset[] = {
    {"ny", knpy::getter<+[](fft2d *e) { return e->ny; }>, nullptr, "Rows of the grid.", nullptr},
    {"nx", knpy::getter<+[](fft2d *e) { return e->nx; }>, nullptr, "Columns of the grid.", nullptr},
    {"sign", knpy::getter<+[](fft2d *e) { return e->sign; }>, nullptr,
     "Transform direction: -1 forward, +1 inverse (the value given at construction).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

int spectral_fft_ready(void)
{
    // FFT is readied first; a failure returns -1 before FFT2D is touched. Both types size their
    // objects as knpy::Obj and release the engine through dealloc with the matching destroy.
    if (knpy::ready_type(&FFTObjType, "spectral.FFT",
                         KN_SIG("FFT(n=1024, sign=-1, nthreads=1)")
                         "FFT(n=1024, sign=-1, nthreads=1)\n\nComplex FFT engine of fixed length n and direction "
                         "(sign < 0 forward, otherwise backward; unnormalised).",
                         sizeof(knpy::Obj), FFT_methods, FFT_getset, FFT_init, knpy::dealloc<fft_destroy>) < 0)
        return -1;
    return knpy::ready_type(&FFT2DObjType, "spectral.FFT2D",
                            KN_SIG("FFT2D(ny=64, nx=64, sign=-1, nthreads=1)")
                            "FFT2D(ny=64, nx=64, sign=-1, nthreads=1)\n\n2-D complex FFT engine over flat "
                            "row-major grids of ny rows of nx samples.",
                            sizeof(knpy::Obj), FFT2D_methods, FFT2D_getset, FFT2D_init,
                            knpy::dealloc<fft2d_destroy>);
}

int spectral_fft_add(PyObject *m)
{
    // FFT is added before FFT2D, and a failure adding FFT leaves FFT2D out of the module.
    if (knpy::add_type(m, "FFT", &FFTObjType) < 0) return -1;
    return knpy::add_type(m, "FFT2D", &FFT2DObjType);
}
