// Types CorrDetector and CorrDetector2D of module spectral.
#include "spectral/detector2d_core.h"
#include "spectral/spectral_ext.h"

namespace {

using knpy::Arr;

// Only the headers are set here; spectral_detector_ready fills in each type.
PyTypeObject CorrDetectorObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CorrDetector2DObjType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The handle, then the correlation-output buffers of destroyed detectors (one per
// library object the Python object has held): `last_corr` views may outlive destroy(),
// so the buffers they show are kept until the Python object itself goes, when no view
// can hold it any more.
struct DetObj {
    // obj comes first and holds the library handle h that release swaps out.
    knpy::Obj obj;
    // This array of detached correlation buffers grows by one each time release takes a live
    // handle; dealloc frees it.
    kn_cf32 **parked;
    size_t n_parked;
};

// The position in this list is the noise_mode code the detector takes: 0 mean, 1 median, 2 min, 3
// max.
constexpr const char *kModes[] = {"mean", "median", "min", "max"};

// Library destroy with the correlation buffer detached and parked in the object.
template <class D, auto Destroy> void release(PyObject *self)
{
    // The handle is cleared before anything else, so the object never again points at a detector
    // being destroyed. With no handle (never created, or already destroyed) nothing is parked.
    DetObj *o = (DetObj *)self;
    D *d = (D *)o->obj.h;
    o->obj.h = nullptr;
    if (!d) return;
    // The array grows by one slot: after two detectors have been released, n_parked is 2.
    kn_cf32 **p = (kn_cf32 **)realloc(o->parked, (o->n_parked + 1) * sizeof(kn_cf32 *));
    if (p) {
        o->parked = p;
        // corr_out is nulled before Destroy, so the buffer a last_corr view may show is not
        // released with the detector.
        o->parked[o->n_parked++] = d->corr_out;
        d->corr_out = nullptr;
    } else {
        // No room to park it: the buffer is kept by leaking it rather than freed under a view.
        d->corr_out = nullptr;
    }
    Destroy(d);
}

// This serves both destroy() and __exit__; a second call finds no handle and does nothing.
template <class D, auto Destroy> PyObject *CorrDetectorObj_destroy(PyObject *self, PyObject *)
{
    release<D, Destroy>(self);
    Py_RETURN_NONE;
}

template <class D, auto Destroy> void CorrDetectorObj_dealloc(PyObject *self)
{
    // A handle still live is parked like any other. Then every parked buffer goes, since the
    // object itself is going.
    release<D, Destroy>(self);
    DetObj *o = (DetObj *)self;
    for (size_t i = 0; i < o->n_parked; ++i) free(o->parked[i]);
    free(o->parked);
    Py_TYPE(self)->tp_free(self);
}

// Constructor arguments shared by both types; the noise-mode text is checked before
// ref is converted.
struct DetArgs {
    Arr ref;
    // hi defaults to all bits set; the detector clamps each bound to n - 1, so by default the
    // noise range reaches the last bin.
    unsigned long long dwell = 1, lo = 0, hi = ~0ull;
    int mode = 0, nthreads = 1;
    float threshold = 0.0f;
};

bool parse_det(PyObject *args, PyObject *kw, DetArgs &a)
{
    static const char *kwlist[] = {"ref", "dwell", "noise_lo", "noise_hi", "noise_mode", "threshold", "nthreads",
                                   nullptr};
    PyObject *ro;
    const char *mode = "mean";
    // The format fields follow kwlist: ref as an object, dwell, noise_lo and noise_hi as unsigned
    // long long, noise_mode as a string, threshold as float, nthreads as int.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKKsfi", (char **)kwlist, &ro, &a.dwell, &a.lo, &a.hi, &mode,
                                     &a.threshold, &a.nthreads))
        return false;
    // text_code gives the mode's index in kModes, so "median" becomes 1; a negative result means
    // no match.
    a.mode = knpy::text_code(mode, kModes, 4);
    if (a.mode < 0) {
        PyErr_Format(PyExc_ValueError, "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got '%s'",
                     mode);
        return false;
    }
    // ref is converted only after the mode is accepted, so a bad mode is reported before the array
    // work.
    a.ref = knpy::input(ro, NPY_COMPLEX64);
    return (bool)a.ref;
}

// A NaN threshold never compares, so the detector would never report.
bool threshold_ok(float t) { return knpy::param_ok(!std::isnan(t), "threshold must be a number, got nan"); }

int CorrDetectorObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    DetArgs a;
    if (!parse_det(args, kw, a)) return -1;
    // The frame length is the whole reference size, read flat, and memory is checked with n_out 0.
    // Unlike the 2-D type, dwell is not checked here, so dwell 0 reaches detector_create.
    if (!spectral_corr_sizes_ok("CorrDetector", a.ref.size(), 0) || !threshold_ok(a.threshold)) return -1;
    knpy::clear_errno();
    detector *d = create_unlocked([&] {
        return detector_create(a.ref.data<kn_cf32>(), a.ref.size(), a.dwell, a.lo, a.hi, a.mode, a.threshold,
                               a.nthreads);
    });
    // The new detector is built before the old one is released, so a failed re-init leaves the
    // previous detector in place. A successful one parks the old buffer, then installs the new
    // handle.
    if (!knpy::created(d, "detector_create returned NULL")) return -1;
    release<detector, detector_destroy>(self);
    ((DetObj *)self)->obj.h = d;
    return 0;
}

int CorrDetector2DObj_init(PyObject *self, PyObject *args, PyObject *kw)
{
    DetArgs a;
    if (!parse_det(args, kw, a)) return -1;
    // Only a 2-D ref gives the frame's rows and columns.
    if (a.ref.ndim() != 2) {
        PyErr_SetString(PyExc_ValueError, "ref must be a 2-D array");
        return -1;
    }
    // This check also requires dwell >= 1 and uses outputs 0, 0, matching the correlator
    // detector2d_create builds.
    if (!spectral_corr2d_sizes_ok("CorrDetector2D", (uint64_t)a.ref.dim(0), (uint64_t)a.ref.dim(1), a.dwell, 0, 0) ||
        !threshold_ok(a.threshold))
        return -1;
    knpy::clear_errno();
    detector2d *d = create_unlocked([&] {
        return detector2d_create(a.ref.data<kn_cf32>(), (uint64_t)a.ref.dim(0), (uint64_t)a.ref.dim(1), a.dwell,
                                 a.lo, a.hi, a.mode, a.threshold, a.nthreads);
    });
    if (!knpy::created(d, "detector2d_create returned NULL")) return -1;
    release<detector2d, detector2d_destroy>(self);
    ((DetObj *)self)->obj.h = d;
    return 0;
}

PyObject *record(const det_result_t &r)
{
    // The floats are widened to double for Python floats; the lag goes out as an unsigned long
    // long.
    return Py_BuildValue("(Kddd)", (unsigned long long)r.lag, (double)r.peak_mag, (double)r.noise_est,
                         (double)r.test_stat);
}
PyObject *record(const det_result2d_t &r)
{
    return Py_BuildValue("(KKddd)", (unsigned long long)r.row, (unsigned long long)r.col, (double)r.peak_mag,
                         (double)r.noise_est, (double)r.test_stat);
}

// push(x): all of x (read flat) with room for 64 records.
template <class D, class Rec, auto Push> PyObject *CorrDetectorObj_push(PyObject *self, PyObject *xo)
{
    KN_LIVE(D, d, self);
    Arr x = knpy::input(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    // The 64 records live on the stack, and the same 64 is passed as max, so Push can never write
    // past recs.
    Rec recs[64];
    const uint64_t k = Push(d, x.data<kn_cf32>(), x.size(), recs, 64);
    // The list has exactly k slots, each filled below. On a failed tuple, the partly filled list
    // is dropped and the error passed on.
    PyObject *list = PyList_New((Py_ssize_t)k);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < k; ++i) {
        PyObject *t = record(recs[i]);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the tuple's reference, so t is not released here.
        PyList_SET_ITEM(list, (Py_ssize_t)i, t);
    }
    return list;
}

template <class D> PyObject *CorrDetector_getprop_last_corr(PyObject *self, void *)
{
    D *d = knpy::live<D>(self);
    if (!d) return nullptr;
    // last_valid is 0 until a dump since creation or reset, so no correlation is shown before the
    // first one.
    if (!d->last_valid) Py_RETURN_NONE;
    // The view shares corr_out without copying, with self given as its owner. A later destroy
    // parks this buffer rather than freeing it.
    return knpy::view_of(d->corr_out, d->n, NPY_COMPLEX64, self);
}

#define DET_PUSH_DOC(tuple)                                                                                    \
    KN_SIG("push($self, x, /)")                                                                                \
    "push(x) -> list[tuple]\n\nStage the complex64 samples of x (read flat), correlate every whole frame and " \
    "return one " tuple " per detection, at most 64. A chunk that would complete more than 64 detections "    \
    "stops at the 64th: whole frames already staged wait for the next push, and the samples of x not yet "    \
    "taken in are dropped (push smaller chunks when that matters)."

// destroy and __exit__ both go through the parking release instead of the generic lifecycle
// methods Corr uses, so last_corr views stay backed. __exit__ ignores its arguments.
#define DET_LIFECYCLE(D, destroy_fn, NAME)                                                                     \
    {"destroy", KN_FN((CorrDetectorObj_destroy<D, destroy_fn>)), METH_NOARGS,                                  \
     "destroy() -> None\n\nRelease the underlying C resources immediately."},                                  \
    {"__enter__", KN_FN(knpy::m_enter), METH_NOARGS,                                                           \
     "__enter__() -> " NAME "\n\nEnter a context manager, returning this object."},                           \
    {"__exit__", KN_FN((CorrDetectorObj_destroy<D, destroy_fn>)), METH_VARARGS,                                \
     KN_SIG("__exit__($self, /, *args)") "__exit__(*args) -> None\n\nExit a context manager, releasing the " NAME "."}

PyMethodDef CorrDetector_methods[] = {
    {"push", KN_ONE(CorrDetectorObj_push<detector, det_result_t, detector_push>),
     DET_PUSH_DOC("(lag, peak_mag, noise_est, test_stat)")},
    {"reset", KN_FN(knpy::m_void<detector_reset>), METH_NOARGS,
     "reset() -> None\n\nEmpty the staging ring and the correlator and forget the last result."},
    KN_STATE_METHODS(detector),
    DET_LIFECYCLE(detector, detector_destroy, "CorrDetector"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef CorrDetector2D_methods[] = {
    {"push", KN_ONE(CorrDetectorObj_push<detector2d, det_result2d_t, detector2d_push>),
     DET_PUSH_DOC("(row, col, peak_mag, noise_est, test_stat)")},
    {"reset", KN_FN(knpy::m_void<detector2d_reset>), METH_NOARGS,
     "reset() -> None\n\nEmpty the staging ring and the correlator and forget the last result."},
    KN_STATE_METHODS(detector2d),
    DET_LIFECYCLE(detector2d, detector2d_destroy, "CorrDetector2D"),
    {nullptr, nullptr, 0, nullptr},
};

// dwell and count are read from the nested correlator, since the detector itself stores neither.
#define DET_COMMON_GETSET(D)                                                                                   \
    {"n", knpy::getter<+[](D *d) { return d->n; }>, nullptr, "Samples per frame.", nullptr},                   \
    {"dwell", knpy::getter<+[](D *d) { return d->corr->dwell; }>, nullptr,                                     \
     "Frames integrated per correlation.", nullptr},                                                           \
    {"count", knpy::getter<+[](D *d) { return d->corr->count; }>, nullptr,                                     \
     "Frames accumulated towards the next correlation.", nullptr},                                             \
    {"ring_cap", knpy::getter<+[](D *d) { return d->ring_cap; }>, nullptr,                                     \
     "Capacity of the staging ring in samples.", nullptr},                                                     \
    {"noise_lo", knpy::getter<+[](D *d) { return d->noise_lo; }>, nullptr,                                     \
     "First correlation bin of the noise estimate.", nullptr},                                                 \
    {"noise_hi", knpy::getter<+[](D *d) { return d->noise_hi; }>, nullptr,                                     \
     "Last correlation bin of the noise estimate (inclusive).", nullptr},                                      \
    {"threshold", knpy::getter<+[](D *d) { return d->threshold; }>, nullptr,                                   \
     "Detection threshold on peak/noise (0.0: every correlation).", nullptr},                                  \
    {"last_corr", CorrDetector_getprop_last_corr<D>, nullptr,                                                  \
     "The last correlation output (complex64, flat, shared with the detector without copying), or None "       \
     "before the first one. Its contents change with later pushes.", nullptr}

PyGetSetDef CorrDetector_getset[] = {
    DET_COMMON_GETSET(detector),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef CorrDetector2D_getset[] = {
    {"ny", knpy::getter<+[](detector2d *d) { return d->ny; }>, nullptr, "Rows of a frame.", nullptr},
    {"nx", knpy::getter<+[](detector2d *d) { return d->nx; }>, nullptr, "Columns of a frame.", nullptr},
    DET_COMMON_GETSET(detector2d),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Instances are sized as DetObj, so parked and n_parked exist beyond the knpy::Obj head. Each type
// gets the dealloc that frees its parked buffers. A failure readying CorrDetector stops before
// CorrDetector2D.
int spectral_detector_ready(void)
{
    if (knpy::ready_type(&CorrDetectorObjType, "spectral.CorrDetector",
                         KN_SIG("CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, "
                                "noise_mode='mean', threshold=0.0, nthreads=1)")
                         "CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\", "
                         "threshold=0.0, nthreads=1)\n\nStreaming correlation detector: pushes of any length are "
                         "cut into frames of len(ref) samples; each correlation's peak is tested against a noise "
                         "estimate (mean, median, min or max) over bins noise_lo..noise_hi.",
                         sizeof(DetObj), CorrDetector_methods, CorrDetector_getset, CorrDetectorObj_init,
                         CorrDetectorObj_dealloc<detector, detector_destroy>) < 0)
        return -1;
    return knpy::ready_type(&CorrDetector2DObjType, "spectral.CorrDetector2D",
                            KN_SIG("CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, "
                                   "noise_mode='mean', threshold=0.0, nthreads=1)")
                            "CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\", "
                            "threshold=0.0, nthreads=1)\n\nStreaming 2-D correlation detector over frames of "
                            "ny x nx samples (the shape of the 2-D ref); detections carry the peak's row and "
                            "column.",
                            sizeof(DetObj), CorrDetector2D_methods, CorrDetector2D_getset, CorrDetector2DObj_init,
                            CorrDetectorObj_dealloc<detector2d, detector2d_destroy>);
}

// A failure adding CorrDetector skips CorrDetector2D and returns -1.
int spectral_detector_add(PyObject *m)
{
    if (knpy::add_type(m, "CorrDetector", &CorrDetectorObjType) < 0) return -1;
    return knpy::add_type(m, "CorrDetector2D", &CorrDetector2DObjType);
}
