// Module scorvel: start-up.
#define KN_PY_MAIN
#include "common/kn_py.h"

static PyMethodDef scorvel_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef scorvel_moduledef = {
    PyModuleDef_HEAD_INIT, "scorvel", nullptr, -1, scorvel_methods,
};

PyMODINIT_FUNC PyInit_scorvel(void)
{
    if (knpy::import_numpy() < 0) return nullptr;
    return PyModule_Create(&scorvel_moduledef);
}
