// Internal header: included by the library's own sources only, nothing in it is exported.
// Type registration hooks of module ber, one pair per binding source.
#pragma once

#include "common/kn_py.h"

// Ready the types of the meter binding / add them to the module.
KN_HIDDEN int ber_meters_ready(void);
KN_HIDDEN int ber_meters_add(PyObject *m);
