#include "py/methods.h"

#include "py/pyref.h"

namespace korvel::py {
namespace {

struct MethodObject {
    PyObject ob_base;
    PyMethodDef* def;
};

// Binding makes a built-in function over the same entry, so introspection (name, doc, text
// signature, `__self__`) is the interpreter's. From the class the function has no `self`.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    return PyCFunction_NewEx(reinterpret_cast<MethodObject*>(self)->def, obj, nullptr);
}

void method_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyType_Slot method_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {0, nullptr},
};

// Python code cannot make one: an object without its entry would have nothing to bind.
PyType_Spec method_spec = {
    "korvel.method_descriptor",
    static_cast<int>(sizeof(MethodObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

PyObject* g_method_type = nullptr;

PyObject* method_type() {
    if (g_method_type == nullptr) g_method_type = PyType_FromSpec(&method_spec);
    return g_method_type;
}

}  // namespace

bool install_methods(PyObject* type, PyMethodDef* defs) {
    PyObject* mtype = method_type();
    if (mtype == nullptr) return false;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(mtype),
                                                            Py_tp_alloc));
    for (PyMethodDef* d = defs; d->ml_name != nullptr; ++d) {
        Ref m = Ref::steal(alloc(reinterpret_cast<PyTypeObject*>(mtype), 0));
        if (!m) return false;
        reinterpret_cast<MethodObject*>(m.get())->def = d;
        if (PyObject_SetAttrString(type, d->ml_name, m.get()) < 0) return false;
    }
    return true;
}

}  // namespace korvel::py
