// Module resample: start-up and the design functions.
#define KN_PY_MAIN
#include "resample/resample_ext.h"
#include "resample/cic.h"
#include "resample/resamp.h"

namespace {

// The library's status (-4 for an M outside its range, leaving M zeros) is not reported.
PyObject *_bind_ciccompmf(PyObject *, PyObject *args, PyObject *kw)
{
    // Keyword names in the order the format string reads them; the list must end with nullptr.
    static const char *kwlist[] = {"N", "R", "M", nullptr};
    uint32_t N, R, M;
    // Each O& runs knpy::to_u32 to fill a uint32_t; a failed conversion leaves an exception set,
    // so returning nullptr reports it.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&O&", (char **)kwlist, knpy::to_u32, &N, knpy::to_u32, &R,
                                     knpy::to_u32, &M))
        return nullptr;
    // The array is made before the design call, so ciccompmf writes its M taps straight into the
    // array's data.
    PyArrayObject *h = knpy::zeros(NPY_FLOAT64, M);
    if (!h) return nullptr;
    ciccompmf((double *)PyArray_DATA(h), N, R, M);
    return (PyObject *)h;
}

PyObject *_bind_kaiser_beta(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"atten", nullptr};
    double atten;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", (char **)kwlist, &atten)) return nullptr;
    // No checks on atten: any double reaches kaiser_beta, and its result comes back as a Python
    // float.
    return PyFloat_FromDouble(kaiser_beta(atten));
}

PyObject *_bind_kaiser_num_taps(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"num_phases", "atten", "pb", "sb", nullptr};
    int num_phases;
    double atten, pb, sb;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "iddd", (char **)kwlist, &num_phases, &atten, &pb, &sb))
        return nullptr;
    // The tap count is unsigned, so it is converted with PyLong_FromUnsignedLong.
    return PyLong_FromUnsignedLong(kaiser_num_taps(num_phases, atten, pb, sb));
}

// Types in module order: short name, type object, readying hook.
struct TypeEntry {
    const char *name;
    PyTypeObject *type;
    int (*ready)(void);
};
// Both loops in PyInit_resample walk this table, so types are readied and added in the same order;
// a new type needs an entry here as well as its declarations in the header.
const TypeEntry kTypes[] = {
    {"Resampler", &ResamplerObjType, ResamplerObj_ready},
    {"HalfbandDecimator", &HalfbandDecimatorObjType, HalfbandDecimatorObj_ready},
    {"CIC", &CICObjType, CICObj_ready},
    {"RateConverter", &RateConverterObjType, RateConverterObj_ready},
    {"Farrow", &FarrowObjType, FarrowObj_ready},
    {"HalfbandDecimatorQ15", &HalfbandDecimatorQ15ObjType, HalfbandDecimatorQ15Obj_ready},
    {"MatchedRateConverter", &MatchedRateConverterObjType, MatchedRateConverterObj_ready},
    {"HalfbandDecimatorKn", &HalfbandDecimatorKnType, HalfbandDecimatorKn_ready},
    {"HalfbandDecimatorR2C", &HalfbandDecimatorR2CType, HalfbandDecimatorR2C_ready},
};

// A size of -1 means the module keeps no per-module state.
PyModuleDef resample_moduledef = {
    PyModuleDef_HEAD_INIT,
    "resample",
    "Sample-rate conversion: polyphase resampling (Resampler, RateConverter), halfband decimation "
    "(HalfbandDecimator), CIC decimation, and Farrow fractional resampling.\n\n"
    "Every type wraps one streaming object that keeps its state between calls, so a stream can be "
    "fed in blocks of any size; samples are complex64 unless a type says otherwise.",
    -1,
    resample_methods,
};

} // namespace

// The all-null entry ends the table; Python stops reading methods there.
PyMethodDef resample_methods[] = {
    {"ciccompmf", KN_FN(_bind_ciccompmf), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("ciccompmf($module, N, R, M)")
     "ciccompmf(N, R, M) -> ndarray\n\nM float64 taps of the linear-phase FIR that compensates the passband droop "
     "of a CIC of order N and ratio R, run at the CIC's output rate (DC gain 1; M up to 19 odd or 18 even, "
     "otherwise M zeros)."},
    {"kaiser_beta", KN_FN(_bind_kaiser_beta), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("kaiser_beta($module, atten)")
     "kaiser_beta(atten) -> float\n\nKaiser window beta for a stopband attenuation of `atten` dB "
     "(0 below 21 dB)."},
    {"kaiser_num_taps", KN_FN(_bind_kaiser_num_taps), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("kaiser_num_taps($module, num_phases, atten, pb, sb)")
     "kaiser_num_taps(num_phases, atten, pb, sb) -> int\n\nTaps per row of a Kaiser-designed polyphase bank of "
     "num_phases rows with `atten` dB stopband attenuation and band edges pb < sb (0 for num_phases <= 0)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMODINIT_FUNC PyInit_resample(void)
{
    // NumPy's C API must be imported before any type or function makes arrays.
    if (knpy::import_numpy() < 0) return nullptr;
    // All types are readied before the module exists, so a failure here has no module to release.
    for (const TypeEntry &t : kTypes)
        if (t.ready() < 0) return nullptr;
    PyObject *m = PyModule_Create(&resample_moduledef);
    if (!m) return nullptr;
    for (const TypeEntry &t : kTypes)
        if (knpy::add_type(m, t.name, t.type) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    return m;
}
