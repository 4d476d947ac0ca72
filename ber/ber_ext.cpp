// Module ber: start-up and the link-theory functions.
#define KN_PY_MAIN
#include "ber/ber_ext.h"
#include "ber/ber_theory.h"

namespace {

using knpy::Arr;

// f(m, x) -> float for the (int, double) functions; KW names the two keywords.
const char *KW_ESN0[] = {"m", "esn0", nullptr};
// The keyword list is terminated by a null pointer, as PyArg_ParseTupleAndKeywords requires.
const char *KW_SER[] = {"m", "ser", nullptr};

// One instantiation per (int, double) theory function: the format "id" reads an int and a double,
// positionally or by the names in KW, and a parse failure returns null with Python's error already
// set. The cast to char ** matches the parser's older non-const parameter type.
template <double (*F)(int, double), const char **KW> PyObject *f_int_double(PyObject *, PyObject *args, PyObject *kw)
{
    int m;
    double x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "id", (char **)KW, &m, &x)) return nullptr;
    return PyFloat_FromDouble(F(m, x));
}

PyObject *f_evm_scatter_floor_db(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"m", nullptr};
    int m;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "i", (char **)kwlist, &m)) return nullptr;
    return PyFloat_FromDouble(ber_evm_scatter_floor_db(m));
}

PyObject *f_settle_syms(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"bn_timing", "bn_carrier", nullptr};
    double bt, bc;
    // Both rates are required; the count from ber_settle_syms is returned as a Python int without
    // narrowing.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char **)kwlist, &bt, &bc)) return nullptr;
    return PyLong_FromUnsignedLongLong(ber_settle_syms(bt, bc));
}

PyObject *f_lock_symbol(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"flags", "sustain", "min_frac", nullptr};
    PyObject *fo;
    // These defaults are the ones quoted in the docstring (sustain=200, min_frac=0.9) and apply
    // only when the caller omits them.
    unsigned long long sustain = 200;
    double min_frac = 0.9;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|Kd", (char **)kwlist, &fo, &sustain, &min_frac)) return nullptr;
    // The flags are taken as a uint8 array; if the conversion yields no array, the call ends with
    // null.
    Arr f = knpy::input(fo, NPY_UINT8);
    if (!f) return nullptr;
    return PyLong_FromLong(ber_lock_symbol(f.data<uint8_t>(), f.size(), sustain, min_frac));
}

PyObject *f_evm_db(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"rx", "lo", "hi", "m", nullptr};
    PyObject *ro;
    // With the default hi of 0, ber_evm_db computes h = min(0, n) = 0, and lo = 0 >= 0 makes it
    // return 0.0, which is why the docstring calls hi 0 an empty window.
    unsigned long long lo = 0, hi = 0;
    // ber_evm_db raises any m below 2 to 2, so m = 1 is scored as BPSK.
    int m = 4;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKi", (char **)kwlist, &ro, &lo, &hi, &m)) return nullptr;
    Arr rx = knpy::input(ro, NPY_COMPLEX64);
    if (!rx) return nullptr;
    return PyFloat_FromDouble(ber_evm_db(rx.data<kn_cf32>(), rx.size(), lo, hi, m));
}

PyObject *f_settle_from(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"budget", "timing_lock", "carrier_lock", nullptr};
    unsigned long long budget;
    // The -1 defaults are passed through unchanged to ber_settle_from.
    int t = -1, c = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K|ii", (char **)kwlist, &budget, &t, &c)) return nullptr;
    return PyLong_FromUnsignedLongLong(ber_settle_from(budget, t, c));
}

// Every entry accepts positional and keyword arguments; the macro is undefined after the table, so
// the name F is free again in the rest of the file.
#define F(name, fn, doc) {name, KN_FN(fn), METH_VARARGS | METH_KEYWORDS, doc}
// The all-null entry at the end is the sentinel Python uses to find the end of the table.
PyMethodDef ber_methods[] = {
    F("ber_theory_ser", (f_int_double<ber_theory_ser, KW_ESN0>),
      KN_SIG("ber_theory_ser($module, m, esn0)")
      "ber_theory_ser(m, esn0) -> float\n\nCoherent M-PSK symbol error rate at linear Es/N0 (QPSK: the bound "
      "2Q(sqrt(Es/N0)); orders other than 2 and 4 use the 8-PSK form)."),
    F("ber_theory_ber", (f_int_double<ber_theory_ber, KW_ESN0>),
      KN_SIG("ber_theory_ber($module, m, esn0)")
      "ber_theory_ber(m, esn0) -> float\n\nCoherent Gray-coded M-PSK bit error rate at linear Es/N0."),
    F("ber_esn0_db_for_ser", (f_int_double<ber_esn0_db_for_ser, KW_SER>),
      KN_SIG("ber_esn0_db_for_ser($module, m, ser)")
      "ber_esn0_db_for_ser(m, ser) -> float\n\nEs/N0 in dB, within [-10, 40], at which theory gives ser. A ser "
      "of 0 (or at/above the -10 dB value) reads -10; the theory underflows near 28.6, 31.7 and 37.0 dB for "
      "m = 2, 4, 8."),
    F("ber_evm_scatter_floor_db", f_evm_scatter_floor_db,
      KN_SIG("ber_evm_scatter_floor_db($module, m)")
      "ber_evm_scatter_floor_db(m) -> float\n\nEVM floor in dB of unit symbols with phases spread uniformly "
      "over one decision sector."),
    F("ber_settle_syms", f_settle_syms,
      KN_SIG("ber_settle_syms($module, bn_timing, bn_carrier)")
      "ber_settle_syms(bn_timing, bn_carrier) -> int\n\nSettling budget in symbols, 2 (5/bn_timing + "
      "5/bn_carrier); a term with bn <= 0 is dropped."),
    F("ber_lock_symbol", f_lock_symbol,
      KN_SIG("ber_lock_symbol($module, flags, sustain=200, min_frac=0.9)")
      "ber_lock_symbol(flags, sustain=200, min_frac=0.9) -> int\n\nFirst symbol from which the lock flags "
      "(uint8, non-zero = locked) stay high for `sustain` symbols with at least min_frac of the rest high; -1 "
      "when never."),
    F("ber_evm_db", f_evm_db,
      KN_SIG("ber_evm_db($module, rx, lo=0, hi=0, m=4)")
      "ber_evm_db(rx, lo=0, hi=0, m=4) -> float\n\nSelf-referenced EVM in dB of the complex64 symbols "
      "rx[lo:hi] (hi 0: an empty window, 0.0; fewer than 20 symbols: 0.0; a perfect window: -120.0)."),
    F("ber_settle_from", f_settle_from,
      KN_SIG("ber_settle_from($module, budget, timing_lock=-1, carrier_lock=-1)")
      "ber_settle_from(budget, timing_lock=-1, carrier_lock=-1) -> int\n\nFirst symbol of the measurement "
      "window: the budget, or a later timing lock, or a carrier lock later still (locks <= 0 are ignored)."),
    {nullptr, nullptr, 0, nullptr},
};
#undef F

// m_size -1 declares that the module keeps its state in globals and has no per-module state.
PyModuleDef ber_moduledef = {
    PyModuleDef_HEAD_INIT,
    "ber",
    "Detection theory and link measurement: error-rate theory, measurement windows, the BER meter with "
    "marker alignment (BerMeter) and the frame meter (FrameMeter). Constants of the documentation: "
    "BER_TARGET_ERRORS 200, BER_CONF 0.99, BER_SYNC_SYMS 256, BER_LAG_SPAN 200.",
    -1,
    ber_methods,
};

} // namespace

// Initialisation runs in a fixed order: numpy's C API is imported first, then the meter types are
// readied, the module is created, and the types are added last.
PyMODINIT_FUNC PyInit_ber(void)
{
    // A negative result ends initialisation with null before any module object exists, so there is
    // nothing to release.
    if (knpy::import_numpy() < 0) return nullptr;
    if (ber_meters_ready() < 0) return nullptr;
    PyObject *m = PyModule_Create(&ber_moduledef);
    if (!m) return nullptr;
    // If adding the types fails, the new module's only reference is dropped, so the half-built
    // module is freed rather than returned.
    if (ber_meters_add(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
