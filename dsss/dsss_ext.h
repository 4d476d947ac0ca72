// Internal header: included by the library's own sources only, nothing in it is exported.
// Type registration hooks of module dsss, one pair per binding source, and the helpers
// its bindings share.
#pragma once

#include "common/kn_py.h"
#include "dsss/acq_core.h"

#include <cmath>
#include <cstdio>

// Ready the types of one binding source (in module order) / add them to the module.
KN_HIDDEN int dsss_despreader_ready(void);
KN_HIDDEN int dsss_despreader_add(PyObject *m);
KN_HIDDEN int dsss_acq_ready(void);
KN_HIDDEN int dsss_acq_add(PyObject *m);
KN_HIDDEN int dsss_burst_despreader_ready(void);
KN_HIDDEN int dsss_burst_despreader_add(PyObject *m);
KN_HIDDEN int dsss_burst_demod_ready(void);
KN_HIDDEN int dsss_burst_demod_add(PyObject *m);
KN_HIDDEN int dsss_capture_ready(void);
KN_HIDDEN int dsss_capture_add(PyObject *m);
KN_HIDDEN int dsss_receiver_ready(void);
KN_HIDDEN int dsss_receiver_add(PyObject *m);
KN_HIDDEN int dsss_async_rx_ready(void);
KN_HIDDEN int dsss_async_rx_add(PyObject *m);
KN_HIDDEN int dsss_bursrx_ready(void);
KN_HIDDEN int dsss_bursrx_add(PyObject *m);
KN_HIDDEN int dsss_pcapture_ready(void);
KN_HIDDEN int dsss_pcapture_add(PyObject *m);

// Module function bin_to_signed(bin, n_bins).
KN_HIDDEN PyObject *dsss_bin_to_signed(PyObject *self, PyObject *args, PyObject *kw);

// Noise-estimator code of a constructor's noise_mode string; -1 with ValueError set.
inline int dsss_noise_mode(const char *s)
{
    static const char *const names[] = {"mean", "median", "min", "max"};
    const int code = knpy::text_code(s, names, 4);
    if (code < 0)
        PyErr_Format(PyExc_ValueError, "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got '%s'", s);
    return code;
}

// A doppler_uncertainty that the acquisition engine would refuse: ValueError naming the
// limit. False with the error set.
inline bool dsss_doppler_ok(double unc, double chip_rate, uint64_t sf, uint64_t spc)
{
    const double lim = acq_max_doppler_uncertainty(chip_rate, sf, spc);
    // Non-finite values and invalid parameters are the create's to refuse.
    if (!std::isfinite(unc) || !(unc > lim) || lim == 0.0) return true;
    char msg[160];
    snprintf(msg, sizeof msg, "doppler_uncertainty %.10g Hz exceeds %.10g Hz, the widest that %.10g samples/s tell apart",
             unc, lim, chip_rate * (double)spc);
    PyErr_SetString(PyExc_ValueError, msg);
    return false;
}

// ValueError for a non-zero status of a reconfiguration or release.
inline PyObject *dsss_status_error(const char *what, long long rc)
{
    PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", what, rc);
    return nullptr;
}

// A _max_out method of one positional integer (a negative length counts as 0), passed on
// to MaxOut(handle, n).
template <auto MaxOut> PyObject *dsss_max_out(PyObject *self, PyObject *arg)
{
    auto h = knpy::live<std::remove_pointer_t<knpy::arg0_t<MaxOut>>>(self);
    if (!h) return nullptr;
    const Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    return knpy::to_py((unsigned long long)MaxOut(h, n < 0 ? 0 : (uint64_t)n));
}

// ---- record outputs -----------------------------------------------------------------------
// One field of a record layout: its name (null for an unnamed gap) and its NumPy format.
struct dsss_field {
    const char *name;
    const char *format;
    long offset;
};

// The record dtype of one method family, built on first use from names, formats, offsets
// and the item size, and kept in *cache for the life of the process (a failure leaves the
// cache empty, so the next call tries again). Borrowed reference, or null with an error set.
inline PyArray_Descr *dsss_record_dtype(PyArray_Descr **cache, const dsss_field *f, int n, long itemsize)
{
    if (*cache) return *cache;
    PyObject *names = PyList_New(0), *formats = PyList_New(0), *offsets = PyList_New(0), *spec = nullptr;
    bool ok = names && formats && offsets;
    for (int i = 0; ok && i < n; ++i) {
        PyObject *a = PyUnicode_FromString(f[i].name), *b = PyUnicode_FromString(f[i].format),
                 *c = PyLong_FromLong(f[i].offset);
        ok = a && b && c && PyList_Append(names, a) == 0 && PyList_Append(formats, b) == 0 &&
             PyList_Append(offsets, c) == 0;
        Py_XDECREF(a);
        Py_XDECREF(b);
        Py_XDECREF(c);
    }
    PyObject *size = ok ? PyLong_FromLong(itemsize) : nullptr;
    if (size) spec = Py_BuildValue("{sOsOsOsO}", "names", names, "formats", formats, "offsets", offsets,
                                   "itemsize", size);
    Py_XDECREF(size);
    Py_XDECREF(names);
    Py_XDECREF(formats);
    Py_XDECREF(offsets);
    if (!spec) return nullptr;
    PyArray_Descr *d = nullptr;
    const int rc = PyArray_DescrConverter(spec, &d);
    Py_DECREF(spec);
    if (!rc) return nullptr;
    *cache = d;
    return d;
}

// A record read-back: with `out` (an ndarray of an equivalent dtype, C-contiguous and
// writable, at least `need` records) a read-only view of its first records; without it a
// fresh array of `need` records shrunk to the count written. `call(dst, capacity)` copies.
template <class Call> PyObject *dsss_records(PyObject *out, PyArray_Descr *dt, uint64_t need, Call &&call)
{
    if (out && out != Py_None) {
        PyArrayObject *o = PyArray_Check(out) ? (PyArrayObject *)out : nullptr;
        if (!o || !PyArray_EquivTypes(PyArray_DESCR(o), dt) || !PyArray_IS_C_CONTIGUOUS(o) ||
            !PyArray_ISWRITEABLE(o)) {
            PyErr_Format(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of dtype %R, not %R",
                         (PyObject *)dt, o ? (PyObject *)PyArray_DESCR(o) : Py_None);
            return nullptr;
        }
        if (!knpy::check_size(o, need)) return nullptr;
        const uint64_t k = call(PyArray_DATA(o), (uint64_t)PyArray_SIZE(o));
        return knpy::view_first(o, k, false);
    }
    if (need > (uint64_t)NPY_MAX_INTP) return PyErr_NoMemory();
    npy_intp d = (npy_intp)need;
    Py_INCREF(dt);
    PyArrayObject *a = (PyArrayObject *)PyArray_NewFromDescr(&PyArray_Type, dt, 1, &d, nullptr, nullptr, 0, nullptr);
    if (!a) return nullptr;
    if (need) std::memset(PyArray_DATA(a), 0, (size_t)need * (size_t)PyArray_ITEMSIZE(a));
    return knpy::shrink(a, call(PyArray_DATA(a), need));
}
