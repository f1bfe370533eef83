// The native module korvel._lib: publishes Client, QueryResult and __version__.
#include <Python.h>

#include "core/runtime/runtime.h"
#include "py/classes.h"
#include "py/frame.h"
#include "py/pyref.h"

namespace korvel::py {
namespace {

// Set once the module body has succeeded; a second initialisation is refused.
PyObject* g_module = nullptr;

// Appends `name` to the module's __all__ (creating the list if needed), then sets the attribute.
bool add_public(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        fail(PyExc_TypeError, "`__all__` must be a list");
        return false;
    }
    Ref text = str(name);
    if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool module_body(PyObject* module) {
    if (!init_panic_type()) return false;
    PyObject* client = client_type();
    if (client == nullptr || !add_public(module, "Client", client)) return false;
    PyObject* result = query_result_type();
    if (result == nullptr || !add_public(module, "QueryResult", result)) return false;
    Ref version = str(KORVEL_VERSION);
    return version && add_public(module, "__version__", version.get());
}

PyModuleDef lib_module = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "The native core of korvel, an embedded property-graph database. It surfaces every public "
    "name of the extension; the package's `korvel/__init__` re-exports them as "
    "`korvel.<name>`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvel::py

PyMODINIT_FUNC PyInit__lib(void) {
    using namespace korvel::py;
    return guarded([]() -> Ref {
        if (g_module != nullptr) {
            return fail(PyExc_ImportError,
                        "korvel._lib may be initialised only once per interpreter process");
        }
        Ref m = Ref::steal(PyModule_Create(&lib_module));
        if (!m || !module_body(m.get())) return Ref();
        // Clients still alive when the interpreter ends are never dropped: their runtimes'
        // workers are joined here rather than left running into process teardown.
        // With no handler slot left they simply end with the process.
        (void)Py_AtExit([] { korvel::Runtime::shutdown_all(); });
        g_module = Ref(m).release();
        return m;
    });
}
