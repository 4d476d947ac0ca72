// Types HalfbandDecimator, HalfbandDecimatorQ15, HalfbandDecimatorKn and
// HalfbandDecimatorR2C of module resample: 2:1 halfband decimation of complex64, int16 I/Q
// and real float32 streams.
#include "resample/hbdecim.h"
#include "resample/hbdecim_q15.h"
#include "resample/hbdecim_r2c.h"
#include "resample/resample_ext.h"

#include <cstdlib>
#include <cstring>

// Type objects with only the object header set; each _ready function below fills and readies one
// of them through knpy::ready_type.
PyTypeObject HalfbandDecimatorObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject HalfbandDecimatorQ15ObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject HalfbandDecimatorKnType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject HalfbandDecimatorR2CType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using knpy::Arr;

// Objects with an output scratch of their own: its values and their count.
template <class T> struct ScratchObj {
    // Kept first so that a PyObject pointer to the object can be cast to ScratchObj; ready_type is
    // given sizeof(ScratchObj<T>) for the two scratch-owning types.
    knpy::Obj obj;
    T *scratch;
    uint64_t cap;
};

template <class T> void free_scratch(PyObject *self)
{
    // Leaves scratch null and cap 0, the state ensure_scratch treats as unallocated.
    auto *o = (ScratchObj<T> *)self;
    std::free(o->scratch);
    o->scratch = nullptr;
    o->cap = 0;
}

// Grows the scratch to at least n values; on failure the previous scratch is kept.
template <class T> bool ensure_scratch(PyObject *self, uint64_t n)
{
    auto *o = (ScratchObj<T> *)self;
    if (o->scratch && o->cap >= n) return true;
    // n * sizeof(T) would not fit in size_t; reported as MemoryError.
    if (n > SIZE_MAX / sizeof(T)) {
        PyErr_NoMemory();
        return false;
    }
    // At least one byte is requested, so a null return means failure even for n = 0.
    T *p = (T *)std::malloc(n ? n * sizeof(T) : 1);
    if (!p) {
        PyErr_NoMemory();
        return false;
    }
    // The old contents are not carried over: the scratch only receives outputs.
    std::free(o->scratch);
    o->scratch = p;
    o->cap = n;
    return true;
}

// New array of n values of `typenum` copied from src.
PyObject *copy_out(int typenum, const void *src, uint64_t n, size_t item)
{
    // Nothing is copied for n = 0; a null from knpy::fresh is passed on as the result.
    PyArrayObject *a = knpy::fresh(typenum, n);
    if (a && n) std::memcpy(PyArray_DATA(a), src, n * item);
    return (PyObject *)a;
}

// The taps h of every constructor: float32 (forced or safe cast), exactly one dimension.
Arr taps_1d(PyObject *h, bool forced)
{
    Arr t = forced ? knpy::input_forced(h, NPY_FLOAT32) : knpy::input(h, NPY_FLOAT32);
    // Constructors reject any h that is not one-dimensional, before the length check.
    if (t && t.ndim() != 1) {
        PyErr_SetString(PyExc_ValueError, "h must be a 1-D float32 array");
        return Arr();
    }
    // At least one tap, matching the creates' refusal of n = 0.
    if (t && !knpy::at_least("len(h)", t.size(), 1)) return Arr();
    knpy::clear_errno();
    return t;
}

PyObject *parse_h(PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"h", nullptr};
    PyObject *h;
    // Exactly one argument, positional or as keyword h.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char **)kwlist, &h)) return nullptr;
    return h;
}

// ---- HalfbandDecimator -------------------------------------------------------------------

int HalfbandDecimatorObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    PyObject *h = parse_h(args, kw);
    if (!h) return -1;
    // HalfbandDecimator takes only a safe cast to float32.
    Arr t = taps_1d(h, false);
    if (!t) return -1;
    // Note the (taps, n) argument order of HalfbandDecimator_create; a null result becomes an
    // error with the message given.
    return knpy::adopt_checked<HalfbandDecimator_destroy>(self, HalfbandDecimator_create(t.data<float>(), t.size()),
                                                          "HalfbandDecimator_create returned NULL");
}

// Output into the object's scratch of execute_max_out() samples, allocated once; the
// samples written are returned as a new array.
PyObject *HalfbandDecimatorObj_execute(PyObject *self, PyObject *xo)
{
    KN_LIVE(hbdecim, d, self);
    Arr x = knpy::input(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    // Pairs past the result's bound would be dropped: such a block is refused before it
    // touches the state (a held input pairs with the block's first).
    const uint64_t bound = HalfbandDecimator_execute_max_out(d), most = 2 * bound + 1 - d->pending;
    // The refusal comes before any call into the decimator, so the held input and the rings stay
    // as they were.
    if (x.size() > most) {
        PyErr_Format(PyExc_ValueError,
                     "x has %llu samples, but one call decimates at most %llu (its result holds %llu samples); feed "
                     "shorter blocks",
                     (unsigned long long)x.size(), (unsigned long long)most, (unsigned long long)bound);
        return nullptr;
    }
    auto *o = (ScratchObj<kn_cf32> *)self;
    // The scratch is allocated once at the bound and reused by every later call.
    if (!o->scratch && !ensure_scratch<kn_cf32>(self, bound)) return nullptr;
    // o->cap, not bound, is the capacity passed, so the decimator writes at most what the scratch
    // holds.
    const uint64_t k = HalfbandDecimator_execute(d, x.data<kn_cf32>(), x.size(), o->scratch, o->cap);
    // Copying out leaves the scratch free for the next call.
    return copy_out(NPY_COMPLEX64, o->scratch, k, sizeof(kn_cf32));
}

PyMethodDef HalfbandDecimator_methods[] = {
    {"execute", KN_ONE(HalfbandDecimatorObj_execute),
     KN_SIG("execute($self, x, /)")
     "execute(x) -> ndarray\n\nDecimate the complex64 block x by 2; returns a new array of at most 32768 "
     "samples (a longer block is refused with ValueError; an unpaired last input waits for the next call)."},
    {"execute_max_out", KN_FN(knpy::m_value<HalfbandDecimator_execute_max_out>), METH_NOARGS,
     "execute_max_out() -> int\n\nOutput bound of execute (32768)."},
    {"reset", KN_FN(knpy::m_void<HalfbandDecimator_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the delay lines and any held input."},
    KN_STATE_METHODS_CLOSED(HalfbandDecimator),
    KN_LIFECYCLE_METHODS(HalfbandDecimator_destroy, "HalfbandDecimator"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes: no setter is given.
PyGetSetDef HalfbandDecimator_getset[] = {
    {"rate", knpy::getter<HalfbandDecimator_get_rate>, nullptr, "Output-to-input rate (0.5).", nullptr},
    {"num_taps", knpy::getter<HalfbandDecimator_get_num_taps>, nullptr, "Length of the FIR branch h.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- HalfbandDecimatorQ15 ----------------------------------------------------------------

int HalfbandDecimatorQ15Obj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    PyObject *h = parse_h(args, kw);
    if (!h) return -1;
    // No dimension check here: every value of h is passed, read flat.
    Arr t = knpy::input(h, NPY_FLOAT32);
    if (!t || !knpy::at_least("len(h)", t.size(), 1)) return -1;
    knpy::clear_errno();
    return knpy::adopt_checked<hbdecim_q15_destroy>(self, hbdecim_q15_create(t.size(), t.data<float>()),
                                                    "hbdecim_q15_create returned NULL");
}

// Interleaved I/Q in and out; the scratch grows to the input's value count.
PyObject *HalfbandDecimatorQ15Obj_execute(PyObject *self, PyObject *xo)
{
    KN_LIVE(hbdecim_q15, d, self);
    Arr x = knpy::input(xo, NPY_INT16);
    if (!x) return nullptr;
    // V int16 values are V / 2 complex samples; an odd last value falls away in the division.
    const uint64_t V = x.size(), bound = hbdecim_q15_execute_max_out(d);
    // The scratch takes at least V values (cap / 2 complex outputs) or the bound if larger. With V
    // = 10: five samples in, at most three outputs with a held input, against room for at least
    // five.
    if (!ensure_scratch<int16_t>(self, V > bound ? V : bound)) return nullptr;
    auto *o = (ScratchObj<int16_t> *)self;
    const uint64_t k = hbdecim_q15_execute(d, x.data<int16_t>(), V / 2, o->scratch, o->cap / 2);
    // k complex outputs are 2k interleaved int16 values.
    return copy_out(NPY_INT16, o->scratch, 2 * k, sizeof(int16_t));
}

PyMethodDef HalfbandDecimatorQ15_methods[] = {
    {"execute", KN_ONE(HalfbandDecimatorQ15Obj_execute),
     KN_SIG("execute($self, x, /)")
     "execute(x) -> ndarray\n\nDecimate interleaved int16 I/Q by 2 (an odd last value is ignored); returns a new "
     "int16 array of interleaved I/Q outputs."},
    {"execute_max_out", KN_FN(knpy::m_value<hbdecim_q15_execute_max_out>), METH_NOARGS,
     "execute_max_out() -> int\n\nOutput bound of execute (0: the output is at most half the input)."},
    {"reset", KN_FN(knpy::m_void<hbdecim_q15_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the delay lines and any held input."},
    KN_STATE_METHODS(hbdecim_q15),
    KN_LIFECYCLE_METHODS(hbdecim_q15_destroy, "HalfbandDecimatorQ15"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef HalfbandDecimatorQ15_getset[] = {
    {"num_taps", knpy::getter<hbdecim_q15_get_num_taps>, nullptr, "Length of the FIR branch h.", nullptr},
    {"rate", knpy::getter<hbdecim_q15_get_rate>, nullptr, "Output-to-input rate (0.5).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- HalfbandDecimatorKn and HalfbandDecimatorR2C ------------------------------------------
// No destroy() and no state methods; their constructor first releases a decimator already
// held, and execute returns a slice of a fresh array with room for num_taps + ceil(L/2) + 2.

template <auto Create, auto Destroy, bool ForcedTaps, const char *Msg>
int plain_init(PyObject *self, PyObject *args, PyObject *kw)
{
    PyObject *h = parse_h(args, kw);
    if (!h) return -1;
    Arr t = taps_1d(h, ForcedTaps);
    if (!t) return -1;
    // A decimator from an earlier __init__ is released before the new one is adopted.
    knpy::clear_handle<Destroy>(self);
    return knpy::adopt_checked<Destroy>(self, Create(t.size(), t.data<float>()), Msg);
}

// Shared by Kn and R2C: the output array is sized per call from the tap count and input length,
// and no scratch is kept.
template <class D, class In, auto Exec, auto NumTaps>
PyObject *plain_execute(PyObject *self, PyObject *xo)
{
    KN_LIVE(D, d, self);
    // R2C reads real float32 input with a forced cast; Kn reads complex64 with a safe one.
    constexpr bool real = std::is_same_v<In, float>;
    Arr x = real ? knpy::input_forced(xo, NPY_FLOAT32) : knpy::input(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    // half is ceil(L / 2): L = 7 gives 4.
    const uint64_t L = x.size(), n = NumTaps(d), half = L / 2 + (L & 1);
    // n + half + 2 would overflow uint64_t; reported as MemoryError.
    if (n > UINT64_MAX - 2 - half) return PyErr_NoMemory();
    // With n = 19 and L = 7, cap = 19 + 4 + 2 = 25, well above the at most four outputs of the
    // block.
    const uint64_t cap = n + half + 2;
    PyArrayObject *a = knpy::fresh(NPY_COMPLEX64, cap);
    if (!a) return nullptr;
    const uint64_t k = Exec(d, x.data<In>(), L, (kn_cf32 *)PyArray_DATA(a), cap);
    // The result is a view of the first k outputs; this function's own reference to a is released
    // after it.
    PyObject *r = knpy::view_first(a, k);
    Py_DECREF(a);
    return r;
}

// Named arrays so the messages can be template arguments of plain_init.
constexpr char kKnNull[] = "hbdecim_create returned NULL";
constexpr char kR2CNull[] = "hbdecim_r2c_create returned NULL";

// Methods carry no docstrings; leaving a with block calls into hbdecim_destroy through
// knpy::m_exit_any.
PyMethodDef HalfbandDecimatorKn_methods[] = {
    {"execute", KN_ONE(plain_execute<hbdecim, kn_cf32, hbdecim_execute, hbdecim_get_num_taps>),
     KN_SIG("execute($self, x, /)")},
    {"reset", KN_FN(knpy::m_void<hbdecim_reset>), METH_NOARGS, nullptr},
    {"__enter__", KN_FN(knpy::m_enter), METH_NOARGS, nullptr},
    {"__exit__", KN_FN(knpy::m_exit_any<hbdecim_destroy>), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("__exit__($self, /, *args, **kwargs)")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef HalfbandDecimatorKn_getset[] = {
    {"rate", knpy::getter<hbdecim_get_rate>, nullptr, "Output-to-input rate (0.5).", nullptr},
    {"num_taps", knpy::getter<hbdecim_get_num_taps>, nullptr, "Length of the FIR branch h.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef HalfbandDecimatorR2C_methods[] = {
    {"execute", KN_ONE(plain_execute<hbdecim_r2c, float, hbdecim_r2c_execute, hbdecim_r2c_get_num_taps>),
     KN_SIG("execute($self, x, /)")},
    {"reset", KN_FN(knpy::m_void<hbdecim_r2c_reset>), METH_NOARGS, nullptr},
    {"__enter__", KN_FN(knpy::m_enter), METH_NOARGS, nullptr},
    {"__exit__", KN_FN(knpy::m_exit_any<hbdecim_r2c_destroy>), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("__exit__($self, /, *args, **kwargs)")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef HalfbandDecimatorR2C_getset[] = {
    {"rate", knpy::getter<hbdecim_r2c_get_rate>, nullptr, "Output-to-input rate (0.5).", nullptr},
    {"num_taps", knpy::getter<hbdecim_r2c_get_num_taps>, nullptr, "Length of the FIR branch h.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Each _ready call supplies the qualified name, docstring, instance size, methods, getters,
// initialiser and deallocator; for the two scratch types the deallocator also frees the scratch.
int HalfbandDecimatorObj_ready(void)
{
    return knpy::ready_type(&HalfbandDecimatorObjType, "resample.HalfbandDecimator",
                            KN_SIG("HalfbandDecimator(h)")
                            "HalfbandDecimator(h)\n\nHalfband 2:1 decimator of complex64 streams; h is the FIR "
                            "branch (1-D float32, taken as symmetric: only its first len(h)//2 taps are used).",
                            sizeof(ScratchObj<kn_cf32>), HalfbandDecimator_methods, HalfbandDecimator_getset,
                            HalfbandDecimatorObj_init, knpy::dealloc<HalfbandDecimator_destroy, free_scratch<kn_cf32>>);
}

int HalfbandDecimatorQ15Obj_ready(void)
{
    return knpy::ready_type(&HalfbandDecimatorQ15ObjType, "resample.HalfbandDecimatorQ15",
                            KN_SIG("HalfbandDecimatorQ15(h)")
                            "HalfbandDecimatorQ15(h)\n\nFixed-point halfband 2:1 decimator of interleaved int16 "
                            "I/Q with Q14 taps from the float32 FIR branch h (read flat).",
                            sizeof(ScratchObj<int16_t>), HalfbandDecimatorQ15_methods, HalfbandDecimatorQ15_getset,
                            HalfbandDecimatorQ15Obj_init, knpy::dealloc<hbdecim_q15_destroy, free_scratch<int16_t>>);
}

int HalfbandDecimatorKn_ready(void)
{
    // Kn is sized as a plain knpy::Obj, has no scratch, and forces the taps to float32 (ForcedTaps
    // true).
    return knpy::ready_type(&HalfbandDecimatorKnType, "resample.HalfbandDecimatorKn",
                            KN_SIG("HalfbandDecimatorKn(h)")
                            "HbDecimKn(h) \u2014 C-library halfband 2:1 decimator (CF32\u2192CF32).",
                            sizeof(knpy::Obj), HalfbandDecimatorKn_methods, HalfbandDecimatorKn_getset,
                            plain_init<hbdecim_create, hbdecim_destroy, true, kKnNull>,
                            knpy::dealloc<hbdecim_destroy>);
}

int HalfbandDecimatorR2C_ready(void)
{
    // R2C differs from Kn in taking the taps by safe cast only.
    return knpy::ready_type(&HalfbandDecimatorR2CType, "resample.HalfbandDecimatorR2C",
                            KN_SIG("HalfbandDecimatorR2C(h)")
                            "HbDecimR2C(h) \u2014 Architecture D2 halfband decimator (float32\u2192CF32).",
                            sizeof(knpy::Obj), HalfbandDecimatorR2C_methods, HalfbandDecimatorR2C_getset,
                            plain_init<hbdecim_r2c_create, hbdecim_r2c_destroy, false, kR2CNull>,
                            knpy::dealloc<hbdecim_r2c_destroy>);
}
