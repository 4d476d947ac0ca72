// Type PSD of module spectral.
#include "spectral/psd_core.h"
#include "spectral/spectral_ext.h"

#include <cmath>

namespace {

using knpy::Arr;

// Filled in by knpy::ready_type in spectral_psd_ready, before the type is added to the module.
PyTypeObject PSDObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The index of each name is the code passed to psd_create, so the order must follow its window and
// mode numbering.
constexpr const char *kWindows[] = {"hann", "kaiser", "blackman-harris"};
constexpr const char *kModes[] = {"mean", "exp", "maxhold", "minhold"};

int PSDObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    // The format "|KdsfKdKsd" makes every argument optional, taken positionally in the order of
    // kwlist.
    static const char *kwlist[] = {"n", "fs", "window", "beta", "pad", "full_scale", "bits", "mode", "alpha", nullptr};
    unsigned long long n = 1024, pad = 1, bits = 0;
    double fs = 1.0, full_scale = 1.0, alpha = 0.1;
    float beta = 0.0f;
    const char *window = "hann", *mode = "mean";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KdsfKdKsd", (char **)kwlist, &n, &fs, &window, &beta, &pad,
                                     &full_scale, &bits, &mode, &alpha))
        return -1;
    // text_code returns the index of the matching name, or a negative value when none matches.
    const int w = knpy::text_code(window, kWindows, 3);
    if (w < 0) {
        PyErr_Format(PyExc_ValueError, "window must be one of \"hann\", \"kaiser\", \"blackman-harris\", got '%s'",
                     window);
        return -1;
    }
    const int m = knpy::text_code(mode, kModes, 4);
    if (m < 0) {
        PyErr_Format(PyExc_ValueError, "mode must be one of \"mean\", \"exp\", \"maxhold\", \"minhold\", got '%s'",
                     mode);
        return -1;
    }
    // The transform is the smallest power of two of at least n * pad points.
    const double points = std::exp2(std::ceil(std::log2((double)n * (double)(pad ? pad : 1))));
    // Validation happens here so users get specific messages: bits above 64 is refused, full_scale
    // is checked only when bits is 0, beta only for Kaiser, alpha only for "exp", and the memory
    // estimate is 180 bytes per transform point (n = 1000, pad = 3 gives 4096 points).
    if (!knpy::at_least("n", n, 2) || !knpy::positive("fs", fs) ||
        !knpy::param_ok(bits <= 64, "bits must lie in 0 to 64 (0: full_scale is given), got %llu", bits) ||
        (bits == 0 && !knpy::positive("full_scale", full_scale)) ||
        (w == 1 && !knpy::non_negative("beta", beta)) ||
        (m == 1 && !knpy::param_ok(alpha > 0, "alpha must be > 0 for mode \"exp\", got %g", alpha)) ||
        !knpy::memory_ok("PSD", 180.0 * points))
        return -1;
    knpy::clear_errno();
    // window and mode travel as their indices in kWindows and kModes; the other values go through
    // unchanged.
    psd *p = create_unlocked(
        [&] { return psd_create(n, (unsigned)w, pad, bits, (unsigned)m, fs, beta, full_scale, alpha); });
    // Null from psd_create covers any argument it rejects, an nfft beyond the FFT layer, or
    // exhausted memory.
    if (!knpy::created(p, "psd_create returned NULL")) return -1;
    // A window whose sum is 0 (Hann of 2 points) or not finite (a Kaiser shape whose I0
    // overflows) would make every readout NaN or infinite: refused.
    if (!std::isfinite(p->enbw)) {
        // The estimator is destroyed here because it is not yet attached to self, so deallocation
        // would not free it.
        psd_destroy(p);
        PyErr_Format(PyExc_ValueError,
                     "window '%s' of n=%llu (beta=%g) sums to 0 or is not finite; choose another window or a larger n",
                     window, n, (double)beta);
        return -1;
    }
    // From here on the object owns the estimator, which knpy::dealloc<psd_destroy> releases.
    knpy::set_handle<psd_destroy>(self, p);
    return 0;
}

// T picks the NumPy dtype and element type of the input; Acc is psd_accumulate or
// psd_accumulate_real, whose frame count is discarded.
template <class T, auto Acc>
PyObject *PSDObj_accumulate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(psd, p, self);
    static knpy::Params<1> P(1, "x");
    PyObject *v[1];
    if (!knpy::object_args(P, "O", args, nargs, kwnames, v)) return nullptr;
    // The array's size is its element count, which for complex64 is the count of complex samples
    // that psd_accumulate expects as len.
    Arr x = knpy::input(v[0], std::is_same_v<T, kn_cf32> ? NPY_COMPLEX64 : NPY_FLOAT32);
    if (!x) return nullptr;
    Acc(p, x.data<T>(), x.size());
    Py_RETURN_NONE;
}

// The four readouts: (count=1, out=None); count only sizes the output.
template <auto Read, auto MaxOut> PyObject *PSDObj_readout(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(psd, p, self);
    static const char *kwlist[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", (char **)kwlist, &count, &out)) return nullptr;
    // count is handed to with_out as the requested length, bounded by MaxOut(p); the C readouts
    // themselves ignore it.
    return knpy::with_out(out, NPY_FLOAT32, (uint64_t)count, MaxOut(p), true, [&](void *dst, uint64_t cap) {
        return Read(p, (uint64_t)count, (float *)dst, cap);
    });
}

PyObject *PSDObj_band_power(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(psd, p, self);
    static const char *kwlist[] = {"bands", "out", nullptr};
    PyObject *bo, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", (char **)kwlist, &bo, &out)) return nullptr;
    Arr b = knpy::input(bo, NPY_FLOAT64);
    if (!b) return nullptr;
    // L counts edges, not bands: psd_band_power writes at most L / 2 values, so [lo0, hi0, lo1,
    // hi1] yields two.
    const uint64_t L = b.size();
    return knpy::with_out(out, NPY_FLOAT32, L, psd_band_power_max_out(p), false, [&](void *dst, uint64_t cap) {
        return psd_band_power(p, b.data<double>(), L, (float *)dst, cap);
    });
}

PyObject *PSDObj_total_band_power(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(psd, p, self);
    static const char *kwlist[] = {"bands", nullptr};
    PyObject *bo;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char **)kwlist, &bo)) return nullptr;
    Arr b = knpy::input(bo, NPY_FLOAT64);
    if (!b) return nullptr;
    // The edge count goes through unchanged; an odd last edge is ignored and fewer than two edges
    // give -200.
    return PyFloat_FromDouble(psd_total_band_power(p, b.data<double>(), b.size()));
}

PyObject *PSDObj_occupied_bw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(psd, p, self);
    static const char *kwlist[] = {"fraction", nullptr};
    double f;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", (char **)kwlist, &f)) return nullptr;
    return PyFloat_FromDouble(psd_occupied_bw(p, f));
}

PyObject *PSDObj_snr(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(psd, p, self);
    static const char *kwlist[] = {"lo_hz", "hi_hz", nullptr};
    double lo, hi;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char **)kwlist, &lo, &hi)) return nullptr;
    return PyFloat_FromDouble(psd_snr(p, lo, hi));
}

PyObject *PSDObj_sfdr(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(psd, p, self);
    static const char *kwlist[] = {"min_db", nullptr};
    float m;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "f", (char **)kwlist, &m)) return nullptr;
    return PyFloat_FromDouble(psd_sfdr(p, m));
}

#define KW METH_VARARGS | METH_KEYWORDS
// Token pasting pairs each readout with its bound, e.g. psd_psd_db with psd_psd_db_max_out, and
// the docstring gains " None before any frame."
#define READOUT(name, fn, sig, what)                                                                           \
    {name, KN_FN((PSDObj_readout<fn, fn##_max_out>)), KW,                                                    \
     KN_SIG(name "($self, count=1, out=None)") sig "\n\n" what " None before any frame."}
// Builds a no-argument method returning fn's value through knpy::m_value.
#define MAXOUT(name, fn, what) {name, KN_FN(knpy::m_value<fn>), METH_NOARGS, name "() -> int\n\n" what}

// The null entry at the end terminates the table for Python.
PyMethodDef PSD_methods[] = {
    {"accumulate", KN_FAST((PSDObj_accumulate<kn_cf32, psd_accumulate>)),
     KN_SIG("accumulate($self, x)")
     "accumulate(x) -> None\n\nFold every whole frame of n complex64 samples of x into the trace; a trailing "
     "partial frame is dropped."},
    {"accumulate_real", KN_FAST((PSDObj_accumulate<float, psd_accumulate_real>)),
     KN_SIG("accumulate_real($self, x)") "accumulate_real(x) -> None\n\nAs accumulate, for float32 samples."},
    READOUT("psd_db", psd_psd_db, "psd_db(count=1) -> ndarray",
            "Trace in dB relative to full scale, nfft float32 bins, DC at nfft/2."),
    READOUT("psd_dbhz", psd_psd_dbhz, "psd_dbhz(count=1) -> ndarray",
            "Trace in dB relative to full scale per hertz, nfft float32 bins."),
    READOUT("power_twosided", psd_power_twosided, "power_twosided(count=1) -> ndarray",
            "Linear two-sided power, nfft float32 bins, DC at nfft/2."),
    READOUT("power_onesided", psd_power_onesided, "power_onesided(count=1) -> ndarray",
            "Linear one-sided power from DC to Nyquist, nfft/2+1 float32 bins (Nyquist not doubled)."),
    {"band_power", KN_FN(PSDObj_band_power), KW,
     KN_SIG("band_power($self, bands, out=None)")
     "band_power(bands, out) -> ndarray\n\nPower in dBFS of each band of the flat edge list bands "
     "[lo0, hi0, lo1, hi1, ...] in Hz (-200 for a band off the spectrum); empty before any frame."},
    {"total_band_power", KN_FN(PSDObj_total_band_power), KW,
     KN_SIG("total_band_power($self, bands)")
     "total_band_power(bands) -> float\n\nSum of the linear band powers in dBFS; -200 before any frame."},
    {"occupied_bw", KN_FN(PSDObj_occupied_bw), KW,
     KN_SIG("occupied_bw($self, fraction)")
     "occupied_bw(fraction) -> float\n\nWidth in Hz holding the given fraction of the power (clamped to "
     "[0, 1]); 0 before any frame."},
    {"noise_floor", KN_FN(knpy::m_value<psd_noise_floor>), METH_NOARGS,
     "noise_floor() -> float\n\nMedian of the dBFS trace; 0 before any frame."},
    {"snr", KN_FN(PSDObj_snr), KW,
     KN_SIG("snr($self, lo_hz, hi_hz)")
     "snr(lo_hz, hi_hz) -> float\n\nLargest dBFS level in the band minus the noise floor; 0 before any frame "
     "or for a band off the spectrum."},
    {"sfdr", KN_FN(PSDObj_sfdr), KW,
     KN_SIG("sfdr($self, min_db)")
     "sfdr(min_db) -> float\n\nLevel of the strongest peak above min_db minus that of the next; 0 with fewer "
     "than two peaks."},
    MAXOUT("psd_db_max_out", psd_psd_db_max_out, "Output bound of psd_db (nfft)."),
    MAXOUT("psd_dbhz_max_out", psd_psd_dbhz_max_out, "Output bound of psd_dbhz (nfft)."),
    MAXOUT("power_twosided_max_out", psd_power_twosided_max_out, "Output bound of power_twosided (nfft)."),
    MAXOUT("power_onesided_max_out", psd_power_onesided_max_out, "Output bound of power_onesided (nfft/2+1)."),
    MAXOUT("band_power_max_out", psd_band_power_max_out, "0: band_power is sized by the number of edges."),
    {"reset", KN_FN(knpy::m_void<psd_reset>), METH_NOARGS, "reset() -> None\n\nEmpty the trace."},
    KN_STATE_METHODS(psd),
    KN_LIFECYCLE_METHODS(psd_destroy, "PSD"),
    {nullptr, nullptr, 0, nullptr},
};

PyObject *PSD_getprop_rbw(PyObject *self, void *)
{
    psd *p = knpy::live<psd>(self);
    if (!p) return nullptr;
    // The same resolution bandwidth psd_psd_dbhz subtracts in dB; Hann with n = 1024 at 1 MHz
    // gives about 1465 Hz.
    return PyFloat_FromDouble(p->enbw * p->fs / (double)p->n);
}

// count and mode are read from the trace itself, so they follow psd_reset and psd_set_state.
PyGetSetDef PSD_getset[] = {
    {"n", knpy::getter<+[](psd *p) { return p->n; }>, nullptr, "Frame length.", nullptr},
    {"nfft", knpy::getter<+[](psd *p) { return p->nfft; }>, nullptr, "Transform length (zero-padded).", nullptr},
    {"fs", knpy::getter<+[](psd *p) { return p->fs; }>, nullptr, "Sample rate in Hz.", nullptr},
    {"full_scale", knpy::getter<+[](psd *p) { return p->full_scale; }>, nullptr,
     "Amplitude that reads 0 dBFS.", nullptr},
    {"bits", knpy::getter<+[](psd *p) { return p->bits; }>, nullptr,
     "Converter depth that set full_scale (0 when it was given directly).", nullptr},
    {"enbw", knpy::getter<+[](psd *p) { return p->enbw; }>, nullptr,
     "Equivalent noise bandwidth of the window, in bins.", nullptr},
    {"rbw", PSD_getprop_rbw, nullptr, "Resolution bandwidth in Hz: enbw * fs / n.", nullptr},
    {"count", knpy::getter<+[](psd *p) { return p->trace->count; }>, nullptr, "Frames folded in.", nullptr},
    {"mode", knpy::getter<+[](psd *p) { return p->trace->mode; }>, nullptr,
     "Averaging mode: 0 mean, 1 exp, 2 maxhold, 3 minhold.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

int spectral_psd_ready(void)
{
    // Each instance is a knpy::Obj holding the estimator handle; PSDObj_init creates the estimator
    // and knpy::dealloc<psd_destroy> frees it.
    return knpy::ready_type(&PSDObjType, "spectral.PSD",
                            KN_SIG("PSD(n=1024, fs=1.0, window='hann', beta=0.0, pad=1, full_scale=1.0, bits=0, "
                                   "mode='mean', alpha=0.1)")
                            "PSD(n=1024, fs=1.0, window=\"hann\", beta=0.0, pad=1, full_scale=1.0, bits=0, "
                            "mode=\"mean\", alpha=0.1)\n\nPower spectrum estimator over windowed frames of n "
                            "samples zero-padded to nfft (the power of two >= n*pad), averaged per bin by mode "
                            "(mean, exp with weight alpha, maxhold, minhold). bits > 0 sets full_scale to "
                            "2**(bits-1).",
                            sizeof(knpy::Obj), PSD_methods, PSD_getset, PSDObj_init, knpy::dealloc<psd_destroy>);
}

// Adds the type under the name PSD to module m.
int spectral_psd_add(PyObject *m) { return knpy::add_type(m, "PSD", &PSDObjType); }
