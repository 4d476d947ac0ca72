// Module dsss: start-up.
#define KN_PY_MAIN
#include "dsss/dsss_ext.h"
#include "spectral/pocketfft.h"

static PyMethodDef dsss_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef dsss_moduledef = {
    PyModuleDef_HEAD_INIT,
    "dsss",
    "DSSS acquisition, despreading, tracking and demodulation of spread signals.",
    -1,
    dsss_methods,
};

PyMODINIT_FUNC PyInit_dsss(void)
{
    if (knpy::import_numpy() < 0) return nullptr;
    // Searches are designed and planned with the interpreter lock released.
    kn_fft_global_init();
    PyObject *m = PyModule_Create(&dsss_moduledef);
    if (!m) return nullptr;
    return m;
}
