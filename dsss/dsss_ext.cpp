// Module dsss: start-up.
#define KN_PY_MAIN
#include "dsss/dsss_ext.h"
#include "spectral/pocketfft.h"

static PyMethodDef dsss_methods[] = {
    {"bin_to_signed", KN_FN(dsss_bin_to_signed), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("bin_to_signed($module, bin, n_bins)")
     "bin_to_signed(bin, n_bins) -> int\n\nSigned frequency index of an FFT bin (bin - n_bins above "
     "(n_bins - 1) // 2, else bin), the fold of numpy.fft.fftfreq(n_bins) * n_bins."},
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
    // The planners are shared with the other modules' threads. Engines are created (and
    // their transforms planned) with the interpreter lock held, but chains that later
    // lock-released calls build plan without it.
    kn_fft_global_init();
    // Types in module order: Despreader, BurstDespreader, Acquisition, BurstAcquisition,
    // PolynomialPhaseEstimator, BurstDemod, BurstCapture, DsssReceiver, AsyncDsssReceiver,
    // DsssBurstReceiver, PersistentBurstCapture.
    if (dsss_despreader_ready() < 0) return nullptr;
    if (dsss_burst_despreader_ready() < 0) return nullptr;
    if (dsss_acq_ready() < 0) return nullptr;
    if (dsss_burst_demod_ready() < 0) return nullptr;
    if (dsss_capture_ready() < 0) return nullptr;
    if (dsss_receiver_ready() < 0) return nullptr;
    if (dsss_async_rx_ready() < 0) return nullptr;
    if (dsss_bursrx_ready() < 0) return nullptr;
    if (dsss_pcapture_ready() < 0) return nullptr;
    PyObject *m = PyModule_Create(&dsss_moduledef);
    if (!m) return nullptr;
    if (dsss_despreader_add(m) < 0 ||
        dsss_burst_despreader_add(m) < 0 ||
        dsss_acq_add(m) < 0 ||
        dsss_burst_demod_add(m) < 0 ||
        dsss_capture_add(m) < 0 ||
        dsss_receiver_add(m) < 0 ||
        dsss_async_rx_add(m) < 0 ||
        dsss_bursrx_add(m) < 0 ||
        dsss_pcapture_add(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
