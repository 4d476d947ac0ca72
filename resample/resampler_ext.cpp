// Type Resampler of module resample: results without `out` are views of two buffers of
// the object's own, fixed at the execute bound, that the next such call overwrites.
#include "resample/resamp.h"
#include "resample/resample_ext.h"

#include <cstdlib>

PyTypeObject ResamplerObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using knpy::Arr;

struct ResamplerObj {
    knpy::Obj obj;      // header and handle
    kn_cf32 *exec_buf;  // output buffer of execute, and its capacity in samples
    uint64_t exec_cap;
    kn_cf32 *ctrl_buf;  // output buffer of execute_ctrl, and its capacity
    uint64_t ctrl_cap;
};

ResamplerObj *obj(PyObject *self) { return (ResamplerObj *)self; }

void free_buffers(PyObject *self)
{
    std::free(obj(self)->exec_buf);
    std::free(obj(self)->ctrl_buf);
    obj(self)->exec_buf = obj(self)->ctrl_buf = nullptr;
    obj(self)->exec_cap = obj(self)->ctrl_cap = 0;
}

// Runs `call` into `out` (writable-only rule, need max(L, bound)) or, without it, into the
// object's buffer `buf` of `bound` samples (allocated on first use), returning a view of
// what was written whose base is the object.
// The input x is read apart from either output (an earlier result may be passed back in).
template <class Call>
PyObject *run(PyObject *self, Arr &x, PyObject *out, uint64_t L, uint64_t bound, kn_cf32 *&buf, uint64_t &cap,
              Call &&call)
{
    if (out && out != Py_None) {
        if (!knpy::apart_from(x, out)) return nullptr;
        return knpy::with_writable_out(out, NPY_COMPLEX64, L > bound ? L : bound, call);
    }
    if (!buf) {
        buf = (kn_cf32 *)std::malloc(bound * sizeof(kn_cf32));
        if (!buf) return PyErr_NoMemory();
        cap = bound;
    }
    if (!knpy::apart(x, buf, cap * sizeof(kn_cf32))) return nullptr;
    return knpy::view_of(buf, call(buf, cap), NPY_COMPLEX64, self);
}

int ResamplerObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"rate", "bank", nullptr};
    double rate = 0.0;
    PyObject *bank = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dO", (char **)kwlist, &rate, &bank)) return -1;
    resamp *r;
    if (!bank || bank == Py_None) {
        r = Resampler_create(rate);
    } else {
        Arr b = knpy::input(bank, NPY_FLOAT32);
        if (!b) return -1;
        if (b.ndim() != 2) {
            PyErr_SetString(PyExc_ValueError, "bank must be 2-D float32");
            return -1;
        }
        r = Resampler_create_custom((uint64_t)b.dim(0), (uint64_t)b.dim(1), b.data<float>(), rate);
    }
    return knpy::adopt<Resampler_destroy>(self, r, PyExc_MemoryError, "Resampler_create returned NULL");
}

PyObject *ResamplerObj_execute(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(resamp, r, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    const uint64_t L = x.size();
    return run(self, x, out, L, Resampler_execute_max_out(), obj(self)->exec_buf, obj(self)->exec_cap,
               [&](void *y, uint64_t cap) { return Resampler_execute(r, x.data<kn_cf32>(), L, (kn_cf32 *)y, cap); });
}

PyObject *ResamplerObj_execute_ctrl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(resamp, r, self);
    static knpy::Params<3> P(2, "x", "ctrl", "out");
    PyObject *v[3];
    if (!knpy::object_args(P, "OO|O", args, nargs, kwnames, v)) return nullptr;
    PyObject *out = v[2];
    Arr x = knpy::input(v[0], NPY_COMPLEX64);
    if (!x) return nullptr;
    Arr c = knpy::input(v[1], NPY_FLOAT64);
    if (!c) return nullptr;
    const uint64_t L = x.size(), nc = c.size();
    if (nc < L) {
        PyErr_SetString(PyExc_ValueError, "ctrl must be at least as long as x");
        return nullptr;
    }
    return run(self, x, out, L, Resampler_execute_ctrl_max_out(), obj(self)->ctrl_buf, obj(self)->ctrl_cap,
               [&](void *y, uint64_t cap) {
                   return Resampler_execute_ctrl(r, x.data<kn_cf32>(), L, c.data<double>(), nc, (kn_cf32 *)y, cap);
               });
}

PyObject *ResamplerObj_execute_max_out(PyObject *self, PyObject *)
{
    KN_LIVE(resamp, r, self);
    (void)r;
    return PyLong_FromUnsignedLongLong(Resampler_execute_max_out());
}

PyObject *ResamplerObj_execute_ctrl_max_out(PyObject *self, PyObject *)
{
    KN_LIVE(resamp, r, self);
    (void)r;
    return PyLong_FromUnsignedLongLong(Resampler_execute_ctrl_max_out());
}

PyMethodDef Resampler_methods[] = {
    {"execute", KN_FAST(ResamplerObj_execute),
     KN_SIG("execute($self, x, out=None)")
     "execute(x, out=None) -> ndarray\n\nResample the complex64 block x at the current rate. Without `out` the "
     "result is a view of a 65536-sample buffer of this object that the next call overwrites (inputs that do not "
     "fit are not processed); `out` (writable complex64, at least max(len(x), 65536) elements) receives the "
     "result instead."},
    {"execute_ctrl", KN_FAST(ResamplerObj_execute_ctrl),
     KN_SIG("execute_ctrl($self, x, ctrl, out=None)")
     "execute_ctrl(x, ctrl, out=None) -> ndarray\n\nResample x through the control port, input i at the rate "
     "deviated by ctrl[i] (float64, at least as long as x). Without `out` the result is a view of a second "
     "65536-sample buffer of this object that the next such call overwrites."},
    {"execute_max_out", KN_FN(ResamplerObj_execute_max_out), METH_NOARGS,
     "execute_max_out() -> int\n\nOutput bound of execute (65536)."},
    {"execute_ctrl_max_out", KN_FN(ResamplerObj_execute_ctrl_max_out), METH_NOARGS,
     "execute_ctrl_max_out() -> int\n\nOutput bound of execute_ctrl (65536)."},
    {"reset", KN_FN(knpy::m_void<Resampler_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the history, phases and partial sums; rate and bank are kept."},
    KN_STATE_METHODS_CLOSED(Resampler),
    KN_LIFECYCLE_METHODS(Resampler_destroy, "Resampler"),
    {nullptr, nullptr, 0, nullptr},
};

PyObject *Resampler_getprop_rate(PyObject *self, void *c) { return knpy::getter<Resampler_get_rate>(self, c); }
int Resampler_setprop_rate(PyObject *self, PyObject *v, void *c) { return knpy::double_setter<Resampler_set_rate>(self, v, c); }

PyGetSetDef Resampler_getset[] = {
    {"rate", Resampler_getprop_rate, Resampler_setprop_rate,
     "Output samples per input sample; setting it keeps the history and phase.", nullptr},
    {"num_phases", knpy::getter<Resampler_get_num_phases>, nullptr, "Rows (arms) of the filter bank.", nullptr},
    {"num_taps", knpy::getter<Resampler_get_num_taps>, nullptr, "Taps per row of the filter bank.", nullptr},
    {"ctrl_acc", knpy::getter<Resampler_get_ctrl_acc>, nullptr,
     "Fractional phase of the control port, in [0, 1).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

int ResamplerObj_ready(void)
{
    return knpy::ready_type(&ResamplerObjType, "resample.Resampler",
                            KN_SIG("Resampler(rate=0.0, bank=None)")
                            "Resampler(rate=0.0, bank=None)\n\nPolyphase resampler of complex64 streams by any "
                            "output-to-input rate. Without `bank` it uses the built-in 4096 x 19 Kaiser-windowed "
                            "sinc bank; `bank` is a 2-D float32 array of num_phases rows (a power of two) of "
                            "num_taps taps, which needs a positive rate.",
                            sizeof(ResamplerObj), Resampler_methods, Resampler_getset, ResamplerObj_init,
                            knpy::dealloc<Resampler_destroy, free_buffers>);
}
