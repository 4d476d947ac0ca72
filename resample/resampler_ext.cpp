// Type Resampler of module resample: results without `out` are views of two buffers of
// the object's own, fixed at the execute bound, that the next such call overwrites.
#include "resample/resamp.h"
#include "resample/resample_ext.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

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

// The block forms stop when the output is full and leave the rest of the input unconsumed,
// so a call is refused, before it touches the state, when its result could not hold what the
// whole block yields. Inputs that `cap` outputs take whole at the current phase and step:
uint64_t most_inputs(const resamp *r, uint64_t cap)
{
    if (r->interp) return resamp_interp_inputs_needed(r, cap);  // one push per wrap
    if (r->inc == 0) return cap;                                  // one output per input
    // The input after the output that fills the result is not taken.
    const unsigned __int128 room = ((unsigned __int128)cap << 32) - 1 - r->phase;
    const unsigned __int128 n = room / r->inc + 1;
    return n > UINT64_MAX ? UINT64_MAX : (uint64_t)n;
}

// Outputs the whole block of L inputs yields at the current phase and step.
uint64_t outputs_of(const resamp *r, uint64_t L)
{
    if (L == 0 || r->inc == 0) return L;
    const unsigned __int128 turns = (unsigned __int128)L << 32;
    if (r->interp) return (uint64_t)((turns - r->phase + r->inc - 1) / r->inc);  // steps until L wraps
    return (uint64_t)(((unsigned __int128)L * r->inc + r->phase) >> 32);
}

bool fits_result(const resamp *r, uint64_t L, uint64_t bound)
{
    const uint64_t most = most_inputs(r, bound);
    if (L <= most) return true;
    PyErr_Format(PyExc_ValueError,
                 "x has %llu samples, but a result without out= holds %llu outputs, which take at most %llu of them "
                 "at this rate; pass out= (at least %llu elements) for the whole block, or feed shorter blocks",
                 (unsigned long long)L, (unsigned long long)bound, (unsigned long long)most,
                 (unsigned long long)std::max({L, bound, outputs_of(r, L)}));
    return false;
}

int ResamplerObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"rate", "bank", nullptr};
    double rate = 0.0;
    PyObject *bank = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dO", (char **)kwlist, &rate, &bank)) return -1;
    if (!knpy::positive("rate", rate)) return -1;
    resamp *r;
    if (!bank || bank == Py_None) {
        knpy::clear_errno();
        r = Resampler_create(rate);
    } else {
        Arr b = knpy::input(bank, NPY_FLOAT32);
        if (!b) return -1;
        if (b.ndim() != 2) {
            PyErr_SetString(PyExc_ValueError, "bank must be 2-D float32");
            return -1;
        }
        const uint64_t P = (uint64_t)b.dim(0), T = (uint64_t)b.dim(1);
        if (!knpy::param_ok(P >= 1 && (P & (P - 1)) == 0, "bank rows (num_phases) must be a power of two >= 1, got %llu",
                            (unsigned long long)P) ||
            !knpy::at_least("bank columns (num_taps)", T, 1))
            return -1;
        knpy::clear_errno();
        r = Resampler_create_custom(P, T, b.data<float>(), rate);
    }
    return knpy::adopt_checked<Resampler_destroy>(self, r, "Resampler_create returned NULL");
}

PyObject *ResamplerObj_execute(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(resamp, r, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    const uint64_t L = x.size(), bound = Resampler_execute_max_out();
    if (out && out != Py_None) {
        // `out` must hold what the whole block yields, which passes L when the rate is above 1.
        const uint64_t need = std::max({L, bound, outputs_of(r, L)});
        return run(self, x, out, need, bound, obj(self)->exec_buf, obj(self)->exec_cap,
                   [&](void *y, uint64_t cap) { return Resampler_execute(r, x.data<kn_cf32>(), L, (kn_cf32 *)y, cap); });
    }
    if (!fits_result(r, L, bound)) return nullptr;
    return run(self, x, out, L, bound, obj(self)->exec_buf, obj(self)->exec_cap,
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
    // How many outputs the control port yields follows the deviations, so the call runs on a
    // saved state with one output of room to spare: a result that reaches it could not hold the
    // whole block, and the state goes back to the saved one before the refusal.
    const bool with_out = out && out != Py_None;
    const uint64_t bound = Resampler_execute_ctrl_max_out();
    std::vector<uint8_t> saved(Resampler_state_bytes(r));
    Resampler_get_state(r, saved.data());
    uint64_t room = 0;
    PyObject *res = run(self, x, out, L, with_out ? bound : bound + 1, obj(self)->ctrl_buf, obj(self)->ctrl_cap,
                        [&](void *y, uint64_t cap) {
                            room = with_out ? cap : bound;
                            return Resampler_execute_ctrl(r, x.data<kn_cf32>(), L, c.data<double>(), nc, (kn_cf32 *)y,
                                                          with_out ? cap : bound + 1);
                        });
    if (!res) return nullptr;
    const uint64_t k = (uint64_t)PyArray_SIZE((PyArrayObject *)res);
    if (L == 0 || (with_out ? k < room : k <= room)) return res;
    Py_DECREF(res);
    Resampler_set_state(r, saved.data());
    PyErr_Format(PyExc_ValueError,
                 "x has %llu samples, which yield more than the %llu outputs the result holds at these deviations; "
                 "pass out= with more room for the whole block, or feed shorter blocks",
                 (unsigned long long)L, (unsigned long long)room);
    return nullptr;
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
     "result is a view of a 65536-sample buffer of this object that the next call overwrites (a block whose "
     "result would not fit is refused with ValueError); `out` (writable complex64, at least max(len(x), 65536) "
     "elements and what the whole block yields) receives the result instead."},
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
int Resampler_setprop_rate(PyObject *self, PyObject *v, void *)
{
    double rate;
    if (!PyArg_Parse(v, "d", &rate)) return -1;
    KN_LIVE_OR(resamp, r, self, -1);
    if (!knpy::positive("rate", rate)) return -1;
    Resampler_set_rate(r, rate);
    return 0;
}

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
