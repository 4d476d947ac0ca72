// The window and spectrum functions of module spectral.
#include "spectral/spectral_ext.h"
#include "spectral/spectrum_util.h"

namespace {

using knpy::Arr;

// Error text for the window fillers, whose output dtype is always float32.
constexpr const char *W_MSG = "w must be a writable, C-contiguous ndarray of the output dtype";

// An empty w gives NaN and a rectangle gives 1.0, per the header's rule; the length is the total
// element count of the converted array.
PyObject *_bind_kaiser_enbw(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"w", nullptr};
    PyObject *wo;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char **)kwlist, &wo)) return nullptr;
    Arr w = knpy::input(wo, NPY_FLOAT32);
    if (!w) return nullptr;
    return PyFloat_FromDouble(kaiser_enbw(w.data<float>(), w.size()));
}

// Windows fill the caller's float32 array in place.
template <class Fill> PyObject *fill_window(PyObject *wo, Fill &&fill)
{
    // The window is written straight into the caller's buffer with no copy. PyArray_SIZE is the
    // total element count, so a multi-dimensional array is filled as one flat window of that
    // length.
    if (!knpy::check_out(wo, NPY_FLOAT32, W_MSG)) return nullptr;
    PyArrayObject *w = (PyArrayObject *)wo;
    fill((float *)PyArray_DATA(w), (uint64_t)PyArray_SIZE(w));
    Py_RETURN_NONE;
}

PyObject *_bind_kaiser_window(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"w", "beta", nullptr};
    PyObject *wo;
    float beta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Of", (char **)kwlist, &wo, &beta)) return nullptr;
    // The lambda captures beta so that fill_window sees the same two-argument shape as the Hann
    // and Blackman-Harris fillers.
    return fill_window(wo, [beta](float *w, uint64_t n) { kaiser_window(w, n, beta); });
}

// One binding per window function is stamped out from its function pointer; the method table
// instantiates it for hann_window and blackman_harris_window.
template <void (*Fill)(float *, uint64_t)> PyObject *_bind_window(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"w", nullptr};
    PyObject *wo;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char **)kwlist, &wo)) return nullptr;
    return fill_window(wo, Fill);
}

PyObject *_bind_kaiser_beta_for_sidelobe(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"atten_db", nullptr};
    double a;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", (char **)kwlist, &a)) return nullptr;
    // Attenuations up to 13.26 dB give 0; 50 dB takes the middle branch: 0.76609 * 36.74^0.4 +
    // 0.09834 * 36.74, about 6.85.
    return PyFloat_FromDouble(kaiser_beta_for_sidelobe(a));
}

// magnitude_db_cf32 / _cf64: a fresh float32 array of one level per sample.
template <class C, class F, auto Mag> PyObject *_bind_magnitude_db(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"x", "lin_floor", "offset_db", nullptr};
    PyObject *xo;
    F lin_floor;
    float offset;
    // single drives both the parse format of lin_floor ("f" or "d") and the input dtype, so the
    // two always agree with F; offset_db is parsed as float in either form.
    constexpr bool single = std::is_same_v<F, float>;
    if (!PyArg_ParseTupleAndKeywords(args, kw, single ? "Off" : "Odf", (char **)kwlist, &xo, &lin_floor, &offset))
        return nullptr;
    Arr x = knpy::input(xo, single ? NPY_COMPLEX64 : NPY_COMPLEX128);
    if (!x) return nullptr;
    // The output holds one float32 level per input element, whatever the input's shape.
    PyArrayObject *out = knpy::fresh(NPY_FLOAT32, x.size());
    if (!out) return nullptr;
    Mag(x.data<C>(), x.size(), (float *)PyArray_DATA(out), lin_floor, offset);
    return (PyObject *)out;
}

PyObject *_bind_find_peaks_f32(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"db", "n_peaks", "min_db", nullptr};
    PyObject *dbo;
    unsigned long long n_peaks;
    float min_db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OKf", (char **)kwlist, &dbo, &n_peaks, &min_db)) return nullptr;
    Arr db = knpy::input(dbo, NPY_FLOAT32);
    if (!db) return nullptr;
    // At most n/2 + 1 peaks exist, so no more room than that is needed.
    const uint64_t L = db.size(), room = n_peaks < L / 2 + 1 ? n_peaks : L / 2 + 1;
    // With room 0, nothing is allocated and the search is skipped, so the result is an empty list.
    kn_peak_t *peaks = room ? (kn_peak_t *)PyMem_Calloc(room, sizeof(kn_peak_t)) : nullptr;
    if (room && !peaks) return PyErr_NoMemory();
    const uint64_t k = room ? find_peaks_f32(db.data<float>(), L, room, peaks, min_db) : 0;
    PyObject *list = PyList_New((Py_ssize_t)k);
    // Once a tuple fails, the list is cleared and the loop condition stops it, so null is returned
    // with the error set. PyList_SET_ITEM steals t, so no separate decref is needed.
    for (uint64_t i = 0; list && i < k; ++i) {
        PyObject *t = Py_BuildValue("(dd)", (double)peaks[i].freq_norm, (double)peaks[i].db);
        if (!t) Py_CLEAR(list);
        else PyList_SET_ITEM(list, (Py_ssize_t)i, t);
    }
    // This runs on every path after allocation; PyMem_Free accepts the null left by room 0.
    PyMem_Free(peaks);
    return list;
}

PyObject *_bind_obw_from_power(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"pwr", "fs", "frac", nullptr};
    PyObject *po;
    double fs, frac;
    // fs is the span, the width covered by all bins, so each bin is fs/n wide: 8 bins at fs 8 are
    // 1 apiece. frac outside [0, 1] is clamped rather than rejected.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odd", (char **)kwlist, &po, &fs, &frac)) return nullptr;
    Arr p = knpy::input(po, NPY_FLOAT64);
    if (!p) return nullptr;
    return PyFloat_FromDouble(obw_from_power(p.data<double>(), p.size(), fs, frac));
}

PyObject *_bind_noise_floor_db(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"db", nullptr};
    PyObject *dbo;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char **)kwlist, &dbo)) return nullptr;
    Arr db = knpy::input(dbo, NPY_FLOAT32);
    if (!db) return nullptr;
    // The result is the median level, the mean of the two middle ones for an even count, and 0 for
    // an empty array.
    return PyFloat_FromDouble(noise_floor_db(db.data<float>(), db.size()));
}

// Every entry accepts positional or keyword arguments, named as in its binding's kwlist.
#define KW METH_VARARGS | METH_KEYWORDS

} // namespace

// The all-null entry ends the table, as CPython requires; spectral_moduledef points here for the
// module's functions.
PyMethodDef spectral_util_methods[] = {
    {"kaiser_enbw", KN_FN(_bind_kaiser_enbw), KW,
     KN_SIG("kaiser_enbw($module, w)")
     "kaiser_enbw(w) -> float\n\nEquivalent noise bandwidth of the window w in bins: n*sum(w^2)/sum(w)^2."},
    {"kaiser_window", KN_FN(_bind_kaiser_window), KW,
     KN_SIG("kaiser_window($module, w, beta)")
     "kaiser_window(w, beta) -> None\n\nFill the float32 array w in place with the symmetric Kaiser window of "
     "shape beta."},
    {"kaiser_beta_for_sidelobe", KN_FN(_bind_kaiser_beta_for_sidelobe), KW,
     KN_SIG("kaiser_beta_for_sidelobe($module, atten_db)")
     "kaiser_beta_for_sidelobe(atten_db) -> float\n\nKaiser beta whose spectral window has sidelobes atten_db "
     "below the main lobe."},
    {"hann_window", KN_FN(_bind_window<hann_window>), KW,
     KN_SIG("hann_window($module, w)")
     "hann_window(w) -> None\n\nFill the float32 array w in place with the symmetric Hann window."},
    {"blackman_harris_window", KN_FN(_bind_window<blackman_harris_window>), KW,
     KN_SIG("blackman_harris_window($module, w)")
     "blackman_harris_window(w) -> None\n\nFill the float32 array w in place with the symmetric four-term "
     "Blackman-Harris window."},
    {"magnitude_db_cf32", KN_FN((_bind_magnitude_db<std::complex<float>, float, magnitude_db_cf32>)), KW,
     KN_SIG("magnitude_db_cf32($module, x, lin_floor, offset_db)")
     "magnitude_db_cf32(x, lin_floor, offset_db) -> ndarray\n\n20*log10(max(|x|, lin_floor)) + offset_db per "
     "complex64 sample, in single precision; float32."},
    {"magnitude_db_cf64", KN_FN((_bind_magnitude_db<std::complex<double>, double, magnitude_db_cf64>)), KW,
     KN_SIG("magnitude_db_cf64($module, x, lin_floor, offset_db)")
     "magnitude_db_cf64(x, lin_floor, offset_db) -> ndarray\n\n20*log10(max(|x|, lin_floor)) + offset_db per "
     "complex128 sample (level in double precision); float32."},
    {"find_peaks_f32", KN_FN(_bind_find_peaks_f32), KW,
     KN_SIG("find_peaks_f32($module, db, n_peaks, min_db)")
     "find_peaks_f32(db, n_peaks, min_db) -> list[tuple]\n\nUp to n_peaks local maxima above min_db of the "
     "DC-centred dB spectrum db (edge bins excluded), parabola-refined, strongest first, as (freq_norm, db)."},
    {"obw_from_power", KN_FN(_bind_obw_from_power), KW,
     KN_SIG("obw_from_power($module, pwr, fs, frac)")
     "obw_from_power(pwr, fs, frac) -> float\n\nWidth, in the units of fs, of the bins holding the central "
     "fraction frac of the linear powers pwr."},
    {"noise_floor_db", KN_FN(_bind_noise_floor_db), KW,
     KN_SIG("noise_floor_db($module, db)")
     "noise_floor_db(db) -> float\n\nMedian of the levels db (the mean of the two middle ones for an even "
     "count)."},
    {nullptr, nullptr, 0, nullptr},
};
