// Module resample: start-up and the design functions.
#define KN_PY_MAIN
#include "resample/resample_ext.h"

namespace {

// Types in module order: short name, type object, readying hook.
struct TypeEntry {
    const char *name;
    PyTypeObject *type;
    int (*ready)(void);
};
const TypeEntry kTypes[] = {
    {"Farrow", &FarrowObjType, FarrowObj_ready},
};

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

PyMethodDef resample_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMODINIT_FUNC PyInit_resample(void)
{
    if (knpy::import_numpy() < 0) return nullptr;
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
