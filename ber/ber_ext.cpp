// Module ber: start-up.
#define KN_PY_MAIN
#include "ber/ber_ext.h"

static PyMethodDef ber_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef ber_moduledef = {
    PyModuleDef_HEAD_INIT,
    "ber",
    "Detection theory and link measurement: error-rate theory, measurement windows, the BER "
    "meter with marker alignment and the frame meter.",
    -1,
    ber_methods,
};

PyMODINIT_FUNC PyInit_ber(void)
{
    if (knpy::import_numpy() < 0) return nullptr;
    return PyModule_Create(&ber_moduledef);
}
