// Types Corr and Corr2D of module spectral.
#include "spectral/corr2d_core.h"
#include "spectral/spectral_ext.h"

// Bytes a correlation point holds: the forward and inverse engines and the reference,
// spectrum, accumulator and padding arrays beside them.
constexpr double kCorrBytesPerPoint = 320.0;

// Passes when out is 0, which stands for the reference size, or when it is at least n; otherwise
// the check fails with the formatted message. For n = 100, out = 0 or 128 passes and out = 64
// fails.
static bool out_covers(const char *name, uint64_t out, uint64_t n)
{
    return knpy::param_ok(out == 0 || out >= n, "%s must be 0 (the reference size) or >= %llu, got %llu", name,
                          (unsigned long long)n, (unsigned long long)out);
}

// The checks run in order and stop at the first failure: a non-empty reference, then n_out, then
// memory. The memory ask is kCorrBytesPerPoint per output point, using n when n_out is 0. For n =
// 1000 and n_out = 0 that is 320 * 1000 = 320000 bytes; for n_out = 4096 it is 1310720. The
// product is formed in double, so a huge size cannot wrap a uint64 and pass. CorrDetector calls
// this with n_out 0.
bool spectral_corr_sizes_ok(const char *type, uint64_t n, uint64_t n_out)
{
    return knpy::param_ok(n >= 1, "ref must hold at least 1 sample, got %llu", (unsigned long long)n) &&
           out_covers("n_out", n_out, n) && knpy::memory_ok(type, kCorrBytesPerPoint * (double)(n_out ? n_out : n));
}

// This is the 2-D form of the size check. Unlike the 1-D check, it also requires dwell >= 1. Each
// output dimension falls back to its frame dimension when 0, and memory is 320 bytes per output
// cell. For example, a 64 x 128 ref with both outputs 0 asks for 320 * 8192 = 2621440 bytes.
bool spectral_corr2d_sizes_ok(const char *type, uint64_t ny, uint64_t nx, uint64_t dwell, uint64_t ny_out,
                              uint64_t nx_out)
{
    return knpy::param_ok(ny >= 1 && nx >= 1, "ref must have at least one row and one column, got (%llu, %llu)",
                          (unsigned long long)ny, (unsigned long long)nx) &&
           knpy::at_least("dwell", dwell, 1) && out_covers("ny_out", ny_out, ny) && out_covers("nx_out", nx_out, nx) &&
           knpy::memory_ok(type, kCorrBytesPerPoint * (double)(ny_out ? ny_out : ny) * (double)(nx_out ? nx_out : nx));
}

namespace {

using knpy::Arr;

// Only the header is set here; ready_type fills in name, docs, size, tables and hooks in
// spectral_corr_ready before the types are added to the module.
PyTypeObject CorrObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject Corr2DObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// These overloads let the shared execute template read the frame length that x must reach from
// either correlator state.
uint64_t frame_of(corr_state_t *c) { return c->n; }
uint64_t frame_of(corr2d *c) { return c->n; }

// execute(x, out=None): one frame (the first n samples of x, read flat) into the
// accumulator; None unless the call completes a dwell.
template <class C, auto Exec, auto MaxOut>
PyObject *CorrObj_execute(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(C, c, self);
    PyObject *xo, *out;
    if (!knpy::x_out_fast(args, nargs, kwnames, xo, out)) return nullptr;
    // x is taken as complex64 whatever its shape, and its total element count is used, so a
    // multi-dimensional x is read flat.
    Arr x = knpy::input(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    const uint64_t L = x.size();
    // x may be longer than one frame, and L, not the frame length, is passed on to Exec, but a
    // shorter x is refused before any accumulation.
    if (!knpy::long_enough("x", L, frame_of(c))) return nullptr;
    // MaxOut(c) gives the output bound (n_out per the method docs), and out may name a caller
    // buffer. The lambda hands Exec the destination with its capacity, and Exec's count decides
    // the result.
    return knpy::with_out(out, NPY_COMPLEX64, L, MaxOut(c), true, [&](void *dst, uint64_t cap) {
        return Exec(c, x.data<kn_cf32>(), L, (kn_cf32 *)dst, cap);
    });
}

// ---- Corr ------------------------------------------------------------------------------


int CorrObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    // The kwlist order must match the format "O|KiK": ref is required, while dwell, nthreads and
    // n_out are optional and keep the defaults set above when omitted.
    static const char *kwlist[] = {"ref", "dwell", "nthreads", "n_out", nullptr};
    PyObject *ro;
    unsigned long long dwell = 1, n_out = 0;
    int nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KiK", (char **)kwlist, &ro, &dwell, &nthreads, &n_out)) return -1;
    Arr ref = knpy::input(ro, NPY_COMPLEX64);
    if (!ref) return -1;
    // Sizes and memory are validated before anything is allocated; n_out 0 means the reference
    // length.
    if (!spectral_corr_sizes_ok("Corr", ref.size(), n_out)) return -1;
    // errno is cleared just before the create call, so any value it holds afterwards was set
    // during that call.
    knpy::clear_errno();
    // On a null result, adopt_checked is given the message to report; otherwise it attaches the
    // new correlator to self.
    return knpy::adopt_checked<corr_destroy>(
        self, create_unlocked([&] { return corr_create(ref.data<kn_cf32>(), ref.size(), dwell, nthreads, n_out); }),
        "corr_create returned NULL");
}

// execute is the shared template instantiated for the 1-D correlator; the remaining entries come
// from knpy helpers and macros.
PyMethodDef Corr_methods[] = {
    {"execute", KN_FAST((CorrObj_execute<corr_state_t, corr_execute, corr_execute_max_out>)),
     KN_SIG("execute($self, x, out=None)")
     "execute(x) -> ndarray\n\nCorrelate one frame (the first n complex64 samples of x) with the "
     "reference and add it to the accumulator; on every dwell-th call return the n_out correlation values "
     "(circular cross-correlation, interpolated when n_out > n) and clear it, otherwise None."},
    {"execute_max_out", KN_FN(knpy::m_value<corr_execute_max_out>), METH_NOARGS,
     "execute_max_out() -> int\n\nOutput bound of execute (n_out)."},
    {"reset", KN_FN(knpy::m_void<corr_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the accumulator and the frame count."},
    KN_STATE_METHODS(corr),
    KN_LIFECYCLE_METHODS(corr_destroy, "Corr"),
    {nullptr, nullptr, 0, nullptr},
};

// Each getter reads one field of the live correlator; count stays between 0 and dwell-1 because a
// dwell-th call empties the accumulator.
PyGetSetDef Corr_getset[] = {
    {"n", knpy::getter<+[](corr_state_t *c) { return c->n; }>, nullptr, "Frame length.", nullptr},
    {"n_out", knpy::getter<+[](corr_state_t *c) { return c->n_out; }>, nullptr,
     "Length of each correlation output.", nullptr},
    {"dwell", knpy::getter<+[](corr_state_t *c) { return c->dwell; }>, nullptr,
     "Frames integrated per output.", nullptr},
    {"count", knpy::getter<+[](corr_state_t *c) { return c->count; }>, nullptr,
     "Frames accumulated since the last output (0 to dwell-1).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Corr2D ----------------------------------------------------------------------------

int Corr2DObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"ref", "dwell", "nthreads", "ny_out", "nx_out", nullptr};
    PyObject *ro;
    unsigned long long dwell = 1, ny_out = 0, nx_out = 0;
    int nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KiKK", (char **)kwlist, &ro, &dwell, &nthreads, &ny_out, &nx_out))
        return -1;
    Arr ref = knpy::input(ro, NPY_COMPLEX64);
    if (!ref) return -1;
    // The rank is checked first, so dim(0) and dim(1) below are the rows and columns of a true 2-D
    // array.
    if (ref.ndim() != 2) {
        PyErr_SetString(PyExc_ValueError, "ref must be a 2-D (ny, nx) array");
        return -1;
    }
    // dwell, ny_out and nx_out are all checked here, before corr2d_create sees them.
    if (!spectral_corr2d_sizes_ok("Corr2D", (uint64_t)ref.dim(0), (uint64_t)ref.dim(1), dwell, ny_out, nx_out))
        return -1;
    knpy::clear_errno();
    corr2d *c = create_unlocked([&] {
        return corr2d_create(ref.data<kn_cf32>(), (uint64_t)ref.dim(0), (uint64_t)ref.dim(1), dwell, nthreads, ny_out,
                             nx_out);
    });
    // A null handle, or a failure to attach it, makes init fail with -1.
    if (knpy::adopt_checked<corr2d_destroy>(self, c, "corr2d_create returned NULL") < 0) return -1;
    return 0;
}

PyMethodDef Corr2D_methods[] = {
    {"execute", KN_FAST((CorrObj_execute<corr2d, corr2d_execute, corr2d_execute_max_out>)),
     KN_SIG("execute($self, x, out=None)")
     "execute(x) -> ndarray\n\nCorrelate one ny x nx frame (x read flat, row-major) with the "
     "reference and add it to the accumulator; on every dwell-th call return the flat ny_out x nx_out "
     "correlation grid and clear it, otherwise None."},
    {"execute_max_out", KN_FN(knpy::m_value<corr2d_execute_max_out>), METH_NOARGS,
     "execute_max_out() -> int\n\nOutput bound of execute (n_out)."},
    {"reset", KN_FN(knpy::m_void<corr2d_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the accumulator and the frame count."},
    KN_STATE_METHODS(corr2d),
    KN_LIFECYCLE_METHODS(corr2d_destroy, "Corr2D"),
    {nullptr, nullptr, 0, nullptr},
};

// n_out is a separate field from ny_out and nx_out, and is read as stored.
PyGetSetDef Corr2D_getset[] = {
    {"ny", knpy::getter<+[](corr2d *c) { return c->ny; }>, nullptr, "Rows of a frame.", nullptr},
    {"nx", knpy::getter<+[](corr2d *c) { return c->nx; }>, nullptr, "Columns of a frame.", nullptr},
    {"ny_out", knpy::getter<+[](corr2d *c) { return c->ny_out; }>, nullptr, "Rows of the output grid.", nullptr},
    {"nx_out", knpy::getter<+[](corr2d *c) { return c->nx_out; }>, nullptr, "Columns of the output grid.", nullptr},
    {"n_out", knpy::getter<+[](corr2d *c) { return c->n_out; }>, nullptr, "Values per output.", nullptr},
    {"dwell", knpy::getter<+[](corr2d *c) { return c->dwell; }>, nullptr, "Frames integrated per output.", nullptr},
    {"count", knpy::getter<+[](corr2d *c) { return c->count; }>, nullptr,
     "Frames accumulated since the last output (0 to dwell-1).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Corr is readied first; if it fails, -1 is returned and Corr2D is left unreadied. Both types use
// a plain knpy::Obj instance and a dealloc that destroys the handle.
int spectral_corr_ready(void)
{
    if (knpy::ready_type(&CorrObjType, "spectral.Corr",
                         KN_SIG("Corr(ref, dwell=1, nthreads=1, n_out=0)")
                         "Corr(ref, dwell=1, nthreads=1, n_out=0)\n\nFFT cross-correlator of frames of len(ref) "
                         "samples against ref, with coherent integration over dwell frames and optional "
                         "interpolation to n_out values (0: n).",
                         sizeof(knpy::Obj), Corr_methods, Corr_getset, CorrObj_init, knpy::dealloc<corr_destroy>) < 0)
        return -1;
    return knpy::ready_type(&Corr2DObjType, "spectral.Corr2D",
                            KN_SIG("Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0)")
                            "Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0)\n\n2-D FFT cross-correlator of "
                            "(ny, nx) frames against the 2-D ref, with coherent integration over dwell frames and "
                            "optional interpolation to ny_out x nx_out (0: the frame size).",
                            sizeof(knpy::Obj), Corr2D_methods, Corr2D_getset, Corr2DObj_init,
                            knpy::dealloc<corr2d_destroy>);
}

// Both types must already be readied by spectral_corr_ready; a failure adding Corr skips Corr2D.
int spectral_corr_add(PyObject *m)
{
    if (knpy::add_type(m, "Corr", &CorrObjType) < 0) return -1;
    return knpy::add_type(m, "Corr2D", &Corr2DObjType);
}
