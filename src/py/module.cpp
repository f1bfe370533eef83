// The native module korvel._lib.
#include <Python.h>

namespace {

PyModuleDef lib_module = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Embedded property-graph database.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lib(void) {
    PyObject* m = PyModule_Create(&lib_module);
    if (m == nullptr) return nullptr;
    if (PyModule_AddStringConstant(m, "__version__", KORVEL_VERSION) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
