// Module spectral: start-up.
#define KN_PY_MAIN
#include "spectral/spectral_ext.h"
#include "spectral/pocketfft.h"

// m_size -1 tells CPython the module keeps its state in globals, so it has no per-module state and
// cannot be safely re-created in sub-interpreters.
static PyModuleDef spectral_moduledef = {
    PyModuleDef_HEAD_INIT,
    "spectral",
    "Spectral transforms: reusable FFT and FFT2D engines (fixed length, FFTW plans cached at "
    "construction) plus Corr / Corr2D cross-correlators and PSD power-spectrum estimators.",
    -1,
    spectral_util_methods,
};

PyMODINIT_FUNC PyInit_spectral(void)
{
    // NumPy's C API must be imported before any binding source touches arrays, so this comes
    // first.
    if (knpy::import_numpy() < 0) return nullptr;
    kn_fft_global_init();
    // All types are readied before the module exists, so a failure here leaves nothing to release.
    if (spectral_fft_ready() < 0 || spectral_corr_ready() < 0 || spectral_detector_ready() < 0 ||
        spectral_psd_ready() < 0)
        return nullptr;
    PyObject *m = PyModule_Create(&spectral_moduledef);
    if (!m) return nullptr;
    if (spectral_fft_add(m) < 0 || spectral_corr_add(m) < 0 || spectral_detector_add(m) < 0 ||
        spectral_psd_add(m) < 0) {
        // After creation, a failed add drops the only reference, which frees the half-filled
        // module.
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
