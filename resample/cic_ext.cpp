// Type CIC of module resample: four-stage CIC decimation by a power of two.
#include "resample/cic.h"
#include "resample/resample_ext.h"

// Filled in by CICObj_ready through knpy::ready_type; only the object header is set here.
PyTypeObject CICObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using knpy::Arr;

int CICObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    // R is the only keyword; when it is omitted the default of 16 below stays in place.
    static const char *kwlist[] = {"R", nullptr};
    uint32_t R = 16;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&", (char **)kwlist, knpy::to_u32, &R)) return -1;
    // Applies the same rule as cic_log2 (a power of two from 2 to 2048), so a bad R fails here
    // with its value in the message, and a null from cic_create can then only mean failed
    // allocation.
    if (!knpy::param_ok(R >= 2 && R <= 2048 && (R & (R - 1)) == 0, "R must be a power of two in 2 to 2048, got %u", R))
        return -1;
    knpy::clear_errno();
    return knpy::adopt_checked<cic_destroy>(self, cic_create(R), "cic_create returned NULL");
}

// The output never needs more room than the input. At most (phase + L) / R outputs come out, and
// with phase below R and R at least 2 that is never above L. Example: R = 16, phase 0, L = 100
// gives 6 outputs and leaves phase at 4 for the next call.
PyObject *CICObj_decimate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(cic, c, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    const uint64_t L = x.size();
    // cic_decimate_max_out returns 0, which here means the input length L sizes the output.
    return knpy::with_out(out, NPY_COMPLEX64, L, cic_decimate_max_out(c), false, [&](void *y, uint64_t cap) {
        return cic_decimate(c, x.data<kn_cf32>(), L, (kn_cf32 *)y, cap);
    });
}

// Unlike the constructor, R is required and is not checked. cic_reconfigure ignores an invalid
// ratio, so such a call returns None with the decimator unchanged rather than raising.
PyObject *CICObj_reconfigure(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(cic, c, self);
    static const char *kwlist[] = {"R", nullptr};
    uint32_t R;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&", (char **)kwlist, knpy::to_u32, &R)) return nullptr;
    cic_reconfigure(c, R);
    Py_RETURN_NONE;
}

PyMethodDef CIC_methods[] = {
    {"decimate", KN_FAST(CICObj_decimate),
     KN_SIG("decimate($self, x, out=None)")
     "decimate(x) -> ndarray\n\nDecimate the complex64 block x by R; one output per R inputs counted across "
     "calls. Input components outside [-2, 32767/16384] are clipped and set `clipped`. With `out` (writable, "
     "C-contiguous complex64 of at least len(x) elements) the result is a view of it."},
    {"decimate_max_out", KN_FN(knpy::m_value<cic_decimate_max_out>), METH_NOARGS,
     "decimate_max_out() -> int\n\nOutput bound of decimate (0: the output is at most as long as the input)."},
    {"reconfigure", KN_FN(CICObj_reconfigure), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("reconfigure($self, R)")
     "reconfigure(R) -> None\n\nSwitch to ratio R (a power of two in [2, 2048]) and reset; any other R leaves the "
     "decimator as it was."},
    {"reset", KN_FN(knpy::m_void<cic_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the integrators, combs, phase and clip flag; R is kept."},
    KN_STATE_METHODS(cic),
    KN_LIFECYCLE_METHODS(cic_destroy, "CIC"),
    {nullptr, nullptr, 0, nullptr},
};

// All three attributes are read-only (no setter). clipped reports the sticky flag that
// cic_decimate sets and only reset or a valid reconfigure clears.
PyGetSetDef CIC_getset[] = {
    {"R", knpy::getter<+[](cic *c) { return c->R; }>, nullptr, "Decimation factor.", nullptr},
    {"shift", knpy::getter<+[](cic *c) { return c->shift; }>, nullptr,
     "Normalising right shift, 4 * log2(R).", nullptr},
    {"clipped", knpy::getter<+[](cic *c) { return c->clip != 0; }>, nullptr,
     "True once an input component has been clipped (cleared by reset and reconfigure).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// The instance size is plain knpy::Obj because this type keeps no buffers of its own, and
// deallocation only calls cic_destroy.
int CICObj_ready(void)
{
    return knpy::ready_type(&CICObjType, "resample.CIC",
                            KN_SIG("CIC(R=16)")
                            "CIC(R=16)\n\nFour-stage cascaded integrator-comb decimator of complex64 streams by a "
                            "power of two R in [2, 2048], in exact integer arithmetic with unit DC gain.",
                            sizeof(knpy::Obj), CIC_methods, CIC_getset, CICObj_init, knpy::dealloc<cic_destroy>);
}
