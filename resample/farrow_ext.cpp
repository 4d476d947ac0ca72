// Type Farrow of module resample: fractional delay of a complex64 block. delay() is the
// one call of the module that runs without the interpreter lock.
#include "resample/farrow.h"
#include "resample/resample_ext.h"

#include <cstdlib>

PyTypeObject FarrowObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using knpy::Arr;

// Results without `out` are views of the current buffer; a buffer too small for a block
// is retired (kept until deallocation, so arrays handed out earlier stay valid) and
// replaced by one of the block's length.
struct FarrowObj {
    // Base record; obj() casts self to FarrowObj, which works because it comes first and the type
    // is registered with sizeof(FarrowObj).
    knpy::Obj obj;
    // Current output buffer; its capacity in samples is cap.
    kn_cf32 *buf;
    uint64_t cap;
    // Growable list of earlier buffers: n_retired are in use out of retired_cap slots.
    kn_cf32 **retired;
    uint64_t n_retired;
    uint64_t retired_cap;
};

FarrowObj *obj(PyObject *self) { return (FarrowObj *)self; }

// Runs at deallocation. It frees every retired buffer, the list and the current buffer, then
// zeroes the fields so that a second call frees nothing.
void free_buffers(PyObject *self)
{
    FarrowObj *o = obj(self);
    for (uint64_t i = 0; i < o->n_retired; ++i) std::free(o->retired[i]);
    std::free(o->retired);
    std::free(o->buf);
    o->retired = nullptr;
    o->buf = nullptr;
    o->n_retired = o->retired_cap = o->cap = 0;
}

// Makes the current buffer hold at least L samples; on failure the buffers are as before.
bool ensure_buffer(FarrowObj *o, uint64_t L)
{
    if (o->buf && o->cap >= L) return true;
    // Keeps L * sizeof(kn_cf32) from overflowing size_t in the malloc below.
    if (L > SIZE_MAX / sizeof(kn_cf32)) {
        PyErr_NoMemory();
        return false;
    }
    // The list grows before the new buffer is allocated, so once that allocation succeeds, storing
    // the old buffer below cannot fail and lose it. Capacity doubles from 4: 4, 8, 16.
    if (o->buf && o->n_retired == o->retired_cap) {
        const uint64_t n = o->retired_cap ? 2 * o->retired_cap : 4;
        kn_cf32 **list = (kn_cf32 **)std::realloc(o->retired, n * sizeof(kn_cf32 *));
        if (!list) {
            PyErr_NoMemory();
            return false;
        }
        o->retired = list;
        o->retired_cap = n;
    }
    // One byte for L = 0 keeps buf non-null with cap 0; the next non-empty block then retires it.
    kn_cf32 *b = (kn_cf32 *)std::malloc(L ? L * sizeof(kn_cf32) : 1);
    if (!b) {
        PyErr_NoMemory();
        return false;
    }
    // Kept rather than freed because arrays returned by earlier calls may still view it.
    if (o->buf) o->retired[o->n_retired++] = o->buf;
    o->buf = b;
    o->cap = L;
    return true;
}

int FarrowObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"order", nullptr};
    static const char *const kOrders[] = {"linear", "parabolic", "cubic"};
    const char *order = "cubic";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|s", (char **)kwlist, &order)) return -1;
    // The index in kOrders gives the code: "linear" 0, "parabolic" 1, "cubic" 2, matching the
    // FARROW_ constants; the default is "cubic".
    const int code = knpy::text_code(order, kOrders, 3);
    if (code < 0) {
        PyErr_Format(PyExc_ValueError, "order must be one of \"linear\", \"parabolic\", \"cubic\", got '%s'", order);
        return -1;
    }
    return knpy::adopt<farrow_destroy>(self, farrow_create(code), PyExc_MemoryError, "farrow_create returned NULL");
}

// farrow_delay without the interpreter lock; the caller holds the object's claim.
uint64_t delay_unlocked(PyObject *, farrow *f, const kn_cf32 *x, uint64_t L, kn_cf32 *y, uint64_t cap, double mu)
{
    // self is unused. The lock is released only around farrow_delay, which touches no Python
    // objects.
    uint64_t k;
    Py_BEGIN_ALLOW_THREADS
    k = farrow_delay(f, x, L, y, cap, mu);
    Py_END_ALLOW_THREADS
    return k;
}

PyObject *FarrowObj_delay(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_CLAIM(farrow, f, self);
    static knpy::Params<3> P(2, "x", "mu", "out");
    PyObject *v[3];
    double mu;
    // Fast path first. If it fails or mu is not read as a double, tuple_args parses again with
    // "Od|O" to convert mu or report the error. v[2] is reset because that call fills out only
    // when it is given.
    if (!knpy::fast_args(P, args, nargs, kwnames, v) || !knpy::as_double(v[1], mu)) {
        v[2] = nullptr;
        if (!knpy::tuple_args(P, "Od|O", args, nargs, kwnames, &v[0], &mu, &v[2])) return nullptr;
    }
    PyObject *out = v[2];
    Arr x = knpy::input(v[0], NPY_COMPLEX64);
    if (!x || !knpy::apart_from(x, out)) return nullptr;
    // The bound is 0, so the max with L below always yields L.
    const uint64_t L = x.size(), bound = farrow_delay_max_out(f);
    if (out && out != Py_None)
        return knpy::with_writable_out(out, NPY_COMPLEX64, L > bound ? L : bound, [&](void *y, uint64_t cap) {
            return delay_unlocked(self, f, x.data<kn_cf32>(), L, (kn_cf32 *)y, cap, mu);
        });
    FarrowObj *o = obj(self);
    // The buffer is grown only for longer blocks, so a short block reuses it and overwrites what
    // an earlier view shows.
    if (!ensure_buffer(o, L > bound ? L : bound) || !knpy::apart(x, o->buf, o->cap * sizeof(kn_cf32))) return nullptr;
    kn_cf32 *buf = o->buf;
    // Here cap is at least L, so all L samples are written.
    const uint64_t k = delay_unlocked(self, f, x.data<kn_cf32>(), L, buf, o->cap, mu);
    // self is passed with the view, which ties the array to this object whose buffers it points
    // into.
    return knpy::view_of(buf, k, NPY_COMPLEX64, self);
}

PyMethodDef Farrow_methods[] = {
    {"delay", KN_FAST(FarrowObj_delay),
     KN_SIG("delay($self, x, mu, out=None)")
     "delay(x, mu) -> ndarray\n\nInterpolate the complex64 block x at the fraction mu between samples: output i "
     "is the input at i - 2 + mu (the first two outputs fill the delay line). Without `out` the result is a view "
     "of a buffer of this object that a later call overwrites; with `out` (writable complex64 of at least len(x) "
     "elements) a view of it. Runs without the interpreter lock."},
    {"delay_max_out", KN_FN(knpy::m_value<farrow_delay_max_out>), METH_NOARGS,
     "delay_max_out() -> int\n\nOutput bound of delay (0: the output is as long as the input)."},
    {"reset", KN_FN(knpy::m_void<farrow_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the delay line; the order is kept."},
    KN_STATE_METHODS(farrow),
    KN_LIFECYCLE_METHODS(farrow_destroy, "Farrow"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Farrow_getset[] = {
    {"group_delay", knpy::getter<farrow_get_group_delay>, nullptr, "Group delay in samples (2).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

int FarrowObj_ready(void)
{
    // The dealloc runs both farrow_destroy and free_buffers, because the retired buffers live as
    // long as the object.
    return knpy::ready_type(&FarrowObjType, "resample.Farrow",
                            KN_SIG("Farrow(order='cubic')")
                            "Farrow(order=\"cubic\")\n\nFractional-delay interpolator over a four-sample delay "
                            "line with a \"linear\", \"parabolic\" or \"cubic\" (Lagrange) polynomial.",
                            sizeof(FarrowObj), Farrow_methods, Farrow_getset, FarrowObj_init,
                            knpy::dealloc<farrow_destroy, free_buffers>);
}
