#include "moduleutils.hpp"

#include <stdlib.h>
#include <string.h>

static PyObject* module_closure_getter(PyObject*, void* closure) {
    PyObject* module = (PyObject*)closure;
    Py_XINCREF(module);
    return module;
}

static const PyGetSetDef getset[] = {
    {"_module", module_closure_getter, nullptr, "Module", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* moduleutils_initialize_type(PyObject* module, const char* fqname, const char* name,
                                          const char* doc, initproc init, destructor dealloc,
                                          PyMethodDef* methods, PyMemberDef* members,
                                          size_t basicsize, traverseproc traverse,
                                          inquiry clear) {
    // The table and the module reference in it live as long as the process:
    // the type may outlive any owner we could give them.
    PyGetSetDef* table = (PyGetSetDef*)malloc(sizeof(getset));
    if (table == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    memcpy(table, getset, sizeof(getset));
    Py_INCREF(module);
    table[0].closure = module;

    // A null init or methods leaves the slot out: the type then inherits
    // object's initialiser, or has no methods.
    PyType_Slot slots[10];
    int n = 0;
    slots[n++] = {Py_tp_dealloc, (void*)dealloc};
    if (methods != nullptr) {
        slots[n++] = {Py_tp_methods, (void*)methods};
    }
    slots[n++] = {Py_tp_members, (void*)members};
    if (init != nullptr) {
        slots[n++] = {Py_tp_init, (void*)init};
    }
    slots[n++] = {Py_tp_getset, (void*)table};
    slots[n++] = {Py_tp_new, (void*)PyType_GenericNew};
    slots[n++] = {Py_tp_doc, (void*)doc};
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (traverse != nullptr) {
        flags |= Py_TPFLAGS_HAVE_GC;
        slots[n++] = {Py_tp_traverse, (void*)traverse};
        slots[n++] = {Py_tp_clear, (void*)clear};
    }
    slots[n] = {0, nullptr};
    PyType_Spec spec = {fqname, (int)basicsize, 0, flags, slots};

    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        return nullptr;
    }
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    Py_INCREF(type);
    return (PyTypeObject*)type;
}
