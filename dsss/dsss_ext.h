// Type registration hooks of module dsss, one pair per binding source, and the helpers
// its bindings share.
#pragma once

#include "common/kn_py.h"

// Ready the types of one binding source (in module order) / add them to the module.
KN_HIDDEN int dsss_despreader_ready(void);
KN_HIDDEN int dsss_despreader_add(PyObject *m);
KN_HIDDEN int dsss_acq_ready(void);
KN_HIDDEN int dsss_acq_add(PyObject *m);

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

// ValueError for a non-zero status of a reconfiguration or release.
inline PyObject *dsss_status_error(const char *what, long long rc)
{
    PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", what, rc);
    return nullptr;
}
