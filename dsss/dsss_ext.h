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

// The warning of a burst capture whose search cannot meet its pd (UserWarning naming the type),
// given by BurstCapture and by DsssBurstReceiver for its own capture after the handle is stored;
// -1 when the warning was turned into an error, else 0.
struct burst_capture;
KN_HIDDEN int dsss_warn_if_underpowered(const burst_capture *c, const char *type);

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

// The parameters every searching type hands its acquisition engine, each refused with a
// ValueError naming it and its range (cn0_dbhz 0 means unknown where the type allows it).
inline bool dsss_search_args_ok(uint64_t sf, uint64_t spc, double chip_rate, double cn0, bool cn0_unknown_ok,
                                double unc, double pfa, double pd)
{
    return knpy::param_ok(sf >= 1, "the code must hold at least 1 chip") && knpy::at_least("spc", spc, 1) &&
           knpy::positive("chip_rate", chip_rate) &&
           (cn0_unknown_ok ? knpy::non_negative("cn0_dbhz", cn0) : knpy::positive("cn0_dbhz", cn0)) &&
           knpy::non_negative("doppler_uncertainty", unc) && knpy::probability("pfa", pfa) &&
           knpy::probability("pd", pd);
}

// What a search of frames of `periods` code periods over sf x spc code-phase bins costs (a
// burst searched at a given cn0_dbhz may settle on one period, so callers pass 1 there): the
// Doppler rows it tiles to cover doppler_uncertainty (twice the windows and the half-way rows,
// or the zero-padded slow-time rows of a burst), each row a transform of the bins and its
// surface. A search whose memory (with `extra` bytes of the owner's own) exceeds the machine,
// or whose one frame takes more than 1e9 operations, is refused before anything is planned:
// seeded draws of configurations took about 10 s to build at 5e8 and 29 s at 3.3e9, and the
// largest sizes tried ran for minutes.
inline bool dsss_search_size_ok(const char *type, uint64_t sf, uint64_t spc, uint64_t periods, double chip_rate,
                                double unc, double extra)
{
    const double bins = (double)sf * (double)spc, frame = (double)sf * (double)(periods ? periods : 1);
    const double span = chip_rate / frame;
    const double windows = unc > span / 2 ? std::ceil(2 * unc / span) : 1;
    const double rows = std::max(2 * windows + 1, 2.0 * (double)periods);
    const double work = rows * bins * std::log2(bins + 2);
    char msg[320];
    if (!(work <= 1e9)) {
        snprintf(msg, sizeof msg,
                 "%s: a search over %.6g code-phase bins (%llu chips x spc %llu) and %.6g Doppler rows needs about "
                 "%.2g operations a frame, more than 1e9; use a shorter code, a lower spc or a narrower "
                 "doppler_uncertainty", type, bins, (unsigned long long)sf, (unsigned long long)spc, rows, work);
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    }
    return knpy::memory_ok(type, bins * (400 + 20 * rows) + extra);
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
