// Types RateConverter and MatchedRateConverter of module resample: the cascaded rate
// converter in plain form and ending in a pulse-matched polyphase stage. Both types offer
// the same methods and properties over the same library object.
#include "resample/RateConverter.h"
#include "resample/resamp.h"
#include "resample/resample_ext.h"

#include <cmath>

// Both type objects are empty past the head; RateConverterObj_ready and
// MatchedRateConverterObj_ready fill them, so neither type can be used before its ready call.
PyTypeObject RateConverterObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject MatchedRateConverterObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using knpy::Arr;

// Leads every parameter error, and is the ValueError text when creation fails for a reason other
// than exhausted memory.
constexpr const char *kInvalid =
    "RateConverter: invalid parameter (need rate > 0, 0 <= beta <= 1, span >= 1, pulse_sps > 0, num_phases a "
    "power of two >= 2)";

// Raised as a UserWarning after a matched converter has been created and the library reports a
// narrow pulse.
constexpr const char *kNarrowWarning =
    "pulse=\"iandd\" with pulse_sps < 4: the rectangle is one symbol wide, so its matched filter is a 2-3 tap sum "
    "here and barely opens the eye (measured on the timing loop this feeds: lock statistic -0.34 at 2 "
    "samples/symbol against +0.95 at 4). Use pulse_sps >= 4, or pulse=\"rrc\".";

// Takes rate (default 1.0) and compensate (default 0); a rate that is not positive is rejected
// before any library call.
int RateConverterObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"rate", "compensate", nullptr};
    double rate = 1.0;
    int compensate = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|di", (char **)kwlist, &rate, &compensate)) return -1;
    if (!knpy::positive("rate", rate)) return knpy::lead_with(kInvalid);
    // errno is cleared right before creation so that out_of_memory sees only what this call left;
    // adopt then attaches rc to self, or raises with the memory message or with ValueError and
    // kInvalid.
    knpy::clear_errno();
    RateConverter *rc = RateConverter_create(compensate, rate);
    return knpy::adopt<RateConverter_destroy>(self, rc, knpy::out_of_memory(rc), "RateConverter_create returned NULL",
                                              PyExc_ValueError, kInvalid);
}

int MatchedRateConverterObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    // span and num_phases go through the to_u64 converter (O&) and arrive as 64-bit counts;
    // pulse_sps is a float, so 2.5 samples per symbol is accepted.
    static const char *kwlist[] = {"rate", "compensate", "pulse", "beta", "span", "pulse_sps", "num_phases", nullptr};
    static const char *const kPulses[] = {"iandd", "rrc"};
    double rate = 1.0, beta = 0.35, pulse_sps = 2.0;
    int compensate = 1;
    const char *pulse = "rrc";
    uint64_t span = 8, num_phases = 1024;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|disdO&dO&", (char **)kwlist, &rate, &compensate, &pulse, &beta,
                                     knpy::to_u64, &span, &pulse_sps, knpy::to_u64, &num_phases))
        return -1;
    // The code is the index in kPulses: "iandd" gives 0 and "rrc" gives 1, and it is passed on as
    // the pulse kind.
    const int code = knpy::text_code(pulse, kPulses, 2);
    if (code < 0) {
        PyErr_Format(PyExc_ValueError, "pulse must be one of \"iandd\", \"rrc\", got '%s'", pulse);
        return -1;
    }
    // The terminal bank: num_phases arms of about 2 * span * pulse_sps taps (at most twice
    // that where the plan ends on a stage of rate 1/2), with its derivative bank.
    if (!knpy::positive("rate", rate) ||
        !knpy::param_ok(beta >= 0 && beta <= 1, "beta must lie in [0, 1], got %g", beta) ||
        !knpy::at_least("span", span, 1) || !knpy::positive("pulse_sps", pulse_sps) ||
        !knpy::param_ok(num_phases >= 2 && (num_phases & (num_phases - 1)) == 0,
                        "num_phases must be a power of two >= 2, got %llu", (unsigned long long)num_phases) ||
        !knpy::memory_ok("MatchedRateConverter",
                         2.0 * 4.0 * (double)num_phases * (4.0 * (double)span * pulse_sps + 8.0)))
        return knpy::lead_with(kInvalid);
    // Reached only when every check above passed. The memory estimate there counts two banks of
    // 4-byte values, num_phases arms each of 4 * span * pulse_sps + 8 taps, which covers the
    // doubled arms; the defaults give 2 * 4 * 1024 * 72 = 589824 bytes. errno is cleared for the
    // same reason as in the plain constructor.
    knpy::clear_errno();
    RateConverter *rc = RateConverter_create_matched(compensate, (uint32_t)code, span, num_phases, rate, beta, pulse_sps);
    // A null result raises MemoryError when out_of_memory says so and ValueError with kInvalid
    // otherwise; nothing has been allocated that needs freeing.
    if (!rc) {
        if (knpy::out_of_memory(rc))
            PyErr_SetString(PyExc_MemoryError, "RateConverter_create_matched returned NULL");
        else
            PyErr_SetString(PyExc_ValueError, kInvalid);
        return -1;
    }
    // A warnings filter can turn the warning into an exception; rc is not yet attached to self, so
    // it is destroyed here rather than left to dealloc.
    if (RateConverter_get_narrow_pulse(rc) && PyErr_WarnEx(PyExc_UserWarning, kNarrowWarning, 1) < 0) {
        RateConverter_destroy(rc);
        return -1;
    }
    // From here self owns rc, and the type's dealloc frees it through RateConverter_destroy.
    knpy::set_handle<RateConverter_destroy>(self, rc);
    return 0;
}

// Capacity of a fresh result: the library's bound for a block of 65536 inputs, or the
// input length, raised to what a longer block yields at output-to-input ratios above 1
// (the interpolating stage's whole-number step makes it slightly more than L * ratio), so
// that no block is cut short. `dev` deviates the terminal stage's rate.
uint64_t fresh_capacity(const RateConverter *rc, uint64_t L, double dev)
{
    // The execute bound or L, whichever is larger, is the base; only a rate above 1 can raise it.
    uint64_t cap = RateConverter_execute_max_out(rc);
    if (cap < L) cap = L;
    double r = rc->rate;
    const int last = rc->num_stages - 1;
    // A positive deviation lifts the overall rate by dev * rate / s: rate 3 with a terminal stage
    // of s = 1.5 and dev = 0.1 gives r = 3.2. A negative deviation only lowers the rate, so the
    // nominal rate stays the bound.
    if (dev > 0 && last >= 0 && rc->kinds[last] == RC_STAGE_RESAMP) {
        const double s = resamp_get_rate((const resamp *)rc->stages[last]);
        if (s > 0) r += dev * rc->rate / s;
    }
    // Ratios of 1 or less, and a NaN rate, keep the base.
    if (!(r > 1)) return cap;
    double b = (double)L * r;
    // Example: L = 65536 at r = 2 gives b = 131072; adding 131072 * 2 * 2^-31 (about 0.0001) and
    // taking the ceiling gives 131073, and adding 3 gives 131076.
    b = std::ceil(b + b * r * 0x1p-31) + 3;
    // Estimates of 2^62 or more are left out, which keeps the conversion to uint64_t in range.
    if (b < 0x1p62 && (uint64_t)b > cap) cap = (uint64_t)b;
    return cap;
}

// Strict `out` with need max(L, execute bound), raised to what the whole block yields at
// ratios above 1 (so that no input is dropped); without it, a fresh array of that room shrunk
// to the count written.
template <class Call> PyObject *block_out(RateConverter *rc, PyObject *out, uint64_t L, double dev, Call &&call)
{
    // dev is 0 for execute and ctrl for execute_ctrl, so only a deviated block gets extra room for
    // a faster terminal stage.
    const uint64_t bound = RateConverter_execute_max_out(rc);
    if (out && out != Py_None) return knpy::with_out(out, NPY_COMPLEX64, fresh_capacity(rc, L, dev), bound, false, call);
    return knpy::with_out(nullptr, NPY_COMPLEX64, 0, fresh_capacity(rc, L, dev), false, call);
}

PyObject *RateConverterObj_execute(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(RateConverter, rc, self);
    Arr x;
    PyObject *out;
    // Converts x to complex64; out may come back null or None, and block_out treats both as
    // absent.
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    const uint64_t L = x.size();
    return block_out(rc, out, L, 0.0, [&](void *y, uint64_t cap) {
        return RateConverter_execute(rc, x.data<kn_cf32>(), L, (kn_cf32 *)y, cap);
    });
}

PyObject *RateConverterObj_execute_ctrl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(RateConverter, rc, self);
    // Built once, as a static. The fast path reads x and ctrl directly; if it fails or ctrl is not
    // a float, tuple_args parses again with "Od", and its failure ends the call.
    static knpy::Params<2> P(2, "x", "ctrl");
    PyObject *v[2];
    double ctrl;
    if ((!knpy::fast_args(P, args, nargs, kwnames, v) || !knpy::as_double(v[1], ctrl)) &&
        !knpy::tuple_args(P, "Od", args, nargs, kwnames, &v[0], &ctrl))
        return nullptr;
    Arr x = knpy::input(v[0], NPY_COMPLEX64);
    if (!x) return nullptr;
    const uint64_t L = x.size();
    // No out is passed, so execute_ctrl always returns a new array; ctrl is also the deviation
    // used for sizing.
    return block_out(rc, nullptr, L, ctrl, [&](void *y, uint64_t cap) {
        return RateConverter_execute_ctrl(rc, x.data<kn_cf32>(), L, (kn_cf32 *)y, cap, ctrl);
    });
}

PyObject *RateConverterObj_execute_ctrl_push(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(RateConverter, rc, self);
    static knpy::Params<3> P(2, "x", "ctrl", "out");
    PyObject *v[3];
    Py_complex x;
    double ctrl;
    if (!knpy::fast_args(P, args, nargs, kwnames, v) || !knpy::as_complex(v[0], x) || !knpy::as_double(v[1], ctrl)) {
        // The fast path may have filled v[2] before failing, so it is cleared; "|O" leaves it null
        // when out is omitted.
        v[2] = nullptr;
        if (!knpy::tuple_args(P, "Dd|O", args, nargs, kwnames, &x, &ctrl, &v[2])) return nullptr;
    }
    PyObject *out = v[2];
    // The Python complex is narrowed to two floats.
    const kn_cf32 sample((float)x.real, (float)x.imag);
    // Sized by the bound of one push rather than by any input length.
    return knpy::with_out(out, NPY_COMPLEX64, 0, RateConverter_execute_ctrl_push_max_out(rc), false,
                          [&](void *y, uint64_t cap) {
                              return RateConverter_execute_ctrl_push(rc, (kn_cf32 *)y, cap, sample, ctrl);
                          });
}

PyObject *RateConverter_getprop_stages(PyObject *self, void *)
{
    KN_LIVE(RateConverter, rc, self);
    // A NULL label is reported as a RuntimeError naming its index, and the partial list is
    // dropped.
    const int32_t n = RateConverter_num_stages(rc);
    PyObject *list = PyList_New(0);
    if (!list) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        const char *label = RateConverter_stages_value(rc, (uint64_t)i);
        if (!label) {
            PyErr_Format(PyExc_RuntimeError, "stages: RateConverter_stages_value returned NULL at index %zu", (size_t)i);
            Py_DECREF(list);
            return nullptr;
        }
        PyObject *s = PyUnicode_FromString(label);
        if (!s || PyList_Append(list, s) < 0) {
            Py_XDECREF(s);
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_Append keeps its own reference, so this one is released.
        Py_DECREF(s);
    }
    return list;
}

PyObject *RateConverter_getprop_bank_shape(PyObject *self, void *)
{
    KN_LIVE(RateConverter, rc, self);
    const uint64_t n = RateConverter_num_bank_shape(rc);
    PyObject *list = PyList_New(0);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        // Each entry becomes a Python int; a failure drops the partial list.
        PyObject *v = PyLong_FromUnsignedLongLong(RateConverter_bank_shape_value(rc, i));
        if (!v || PyList_Append(list, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return list;
}

PyObject *RateConverter_getprop_rate(PyObject *self, void *c) { return knpy::getter<RateConverter_get_rate>(self, c); }
// The value passes through double_setter to RateConverter_set_rate, which, as the property's
// docstring says, re-plans the cascade.
int RateConverter_setprop_rate(PyObject *self, PyObject *v, void *c)
{
    return knpy::double_setter<RateConverter_set_rate>(self, v, c);
}

// Shared by both types so that they offer the same methods; TYPENAME reaches only the lifecycle
// methods, and the table ends with the null sentinel that Python requires.
#define RC_METHODS(TYPENAME)                                                                                     \
    {"execute", KN_FAST(RateConverterObj_execute),                                   \
     KN_SIG("execute($self, x, out=None)")                                                                       \
     "execute(x, out) -> ndarray\n\nConvert the complex64 block x through the cascade. `out` (optional: "        \
     "writable, C-contiguous complex64 of at least max(len(x), execute_max_out()) elements) receives the "     \
     "result; without it a new array is returned."},                                                            \
    {"execute_ctrl", KN_FAST(RateConverterObj_execute_ctrl),                    \
     KN_SIG("execute_ctrl($self, x, ctrl)")                                                                      \
     "execute_ctrl(x, ctrl) -> ndarray\n\nConvert x with the terminal stage's rate deviated by ctrl (one "       \
     "float for the whole block, in units of that stage's rate); returns a new array."},                       \
    {"execute_ctrl_push", KN_FAST(RateConverterObj_execute_ctrl_push),          \
     KN_SIG("execute_ctrl_push($self, x, ctrl, out=None)")                                                       \
     "execute_ctrl_push(x, ctrl, out) -> ndarray\n\nPush one complex sample x with deviation ctrl; returns the " \
     "0, 1 or more outputs it completed (`out` optional, at least execute_ctrl_push_max_out() elements)."},     \
    {"execute_max_out", KN_FN(knpy::m_value<RateConverter_execute_max_out>), METH_NOARGS,                        \
     "execute_max_out() -> int\n\nOutput bound of execute for a block of 65536 inputs."},                       \
    {"execute_ctrl_push_max_out", KN_FN(knpy::m_value<RateConverter_execute_ctrl_push_max_out>), METH_NOARGS,    \
     "execute_ctrl_push_max_out() -> int\n\nOutput bound of one execute_ctrl_push."},                           \
    {"reset", KN_FN(knpy::m_void<RateConverter_reset>), METH_NOARGS,                                             \
     "reset() -> None\n\nReset every stage; the plan, rate and parameters are kept."},                          \
    KN_STATE_METHODS(RateConverter),                                                                             \
    KN_LIFECYCLE_METHODS(RateConverter_destroy, TYPENAME),                                                       \
    {nullptr, nullptr, 0, nullptr}

PyMethodDef RateConverter_methods[] = {RC_METHODS("RateConverter")};
PyMethodDef MatchedRateConverter_methods[] = {RC_METHODS("MatchedRateConverter")};

// One table serves both types; clipped and narrow_pulse turn the library's integer flags into bool
// through capture-less lambdas.
PyGetSetDef RateConverter_getset[] = {
    {"rate", RateConverter_getprop_rate, RateConverter_setprop_rate,
     "Overall output-to-input rate; setting it re-plans the cascade and starts its filters from zero.", nullptr},
    {"clipped", knpy::getter<+[](const RateConverter *rc) { return RateConverter_get_clipped(rc) != 0; }>, nullptr,
     "True once a CIC stage has clipped an input.", nullptr},
    {"narrow_pulse", knpy::getter<+[](const RateConverter *rc) { return RateConverter_get_narrow_pulse(rc) != 0; }>,
     nullptr, "True for a one-symbol rectangle pulse at fewer than 4 samples per symbol (False for a plain converter).",
     nullptr},
    {"stages", RateConverter_getprop_stages, nullptr, "Labels of the cascade's stages, in order.", nullptr},
    {"bank_shape", RateConverter_getprop_bank_shape, nullptr,
     "[num_phases, num_taps] of the terminal polyphase stage, or [] when the cascade has none.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Must run before the type is exposed; instances are plain knpy::Obj and are freed through
// RateConverter_destroy.
int RateConverterObj_ready(void)
{
    return knpy::ready_type(&RateConverterObjType, "resample.RateConverter",
                            KN_SIG("RateConverter(rate=1.0, compensate=0)")
                            "RateConverter(rate=1.0, compensate=0)\n\nRate converter of complex64 streams by any "
                            "positive output-to-input rate: halfband and CIC decimators first, then a polyphase "
                            "resampler for the remaining fraction; compensate corrects the CIC droop.",
                            sizeof(knpy::Obj), RateConverter_methods, RateConverter_getset, RateConverterObj_init,
                            knpy::dealloc<RateConverter_destroy>);
}

// Same layout, getset table and dealloc as RateConverter; only the methods' TYPENAME and the init
// differ.
int MatchedRateConverterObj_ready(void)
{
    return knpy::ready_type(&MatchedRateConverterObjType, "resample.MatchedRateConverter",
                            KN_SIG("MatchedRateConverter(rate=1.0, compensate=1, pulse='rrc', beta=0.35, span=8, "
                                   "pulse_sps=2.0, num_phases=1024)")
                            "MatchedRateConverter(rate=1.0, compensate=1, pulse=\"rrc\", beta=0.35, span=8, "
                            "pulse_sps=2.0, num_phases=1024)\n\nRate converter whose terminal polyphase stage is "
                            "the matched filter of the data pulse (\"rrc\": root raised cosine of roll-off beta "
                            "and one-sided span in symbols; \"iandd\": one-symbol rectangle), pulse_sps samples "
                            "per symbol at the output, num_phases arms.",
                            sizeof(knpy::Obj), MatchedRateConverter_methods, RateConverter_getset,
                            MatchedRateConverterObj_init, knpy::dealloc<RateConverter_destroy>);
}
