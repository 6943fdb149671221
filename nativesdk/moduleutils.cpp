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
                                          inquiry clear, const ZelTypeExtras* extras) {
    enum { MAX_EXTRA_SLOTS = 8, MAX_EXTRA_GETSETS = 4 };
    const PyType_Slot* extra_slots = extras != nullptr ? extras->slots : nullptr;
    const PyGetSetDef* extra_getsets = extras != nullptr ? extras->getsets : nullptr;
    int extra = 0, extra_attributes = 0;
    while (extra_slots != nullptr && extra_slots[extra].slot != 0) {
        extra++;
    }
    while (extra_getsets != nullptr && extra_getsets[extra_attributes].name != nullptr) {
        extra_attributes++;
    }
    if (extra > MAX_EXTRA_SLOTS || extra_attributes > MAX_EXTRA_GETSETS) {
        PyErr_SetString(PyExc_SystemError, "Too many type slots");
        return nullptr;
    }
    // The table and the module reference in it live as long as the process:
    // the type may outlive any owner we could give them.
    size_t entries = 2 + (size_t)extra_attributes;
    PyGetSetDef* table = (PyGetSetDef*)malloc(entries * sizeof(PyGetSetDef));
    if (table == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    table[0] = getset[0];
    for (int i = 0; i < extra_attributes; i++) {
        table[1 + i] = extra_getsets[i];
    }
    table[entries - 1] = getset[1];
    Py_INCREF(module);
    table[0].closure = module;

    // A null init or methods leaves the slot out: the type then inherits
    // object's initialiser, or has no methods.
    PyType_Slot slots[10 + MAX_EXTRA_SLOTS];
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
    unsigned int flags = Py_TPFLAGS_DEFAULT | (extras != nullptr ? extras->flags : 0);
    if (traverse != nullptr) {
        flags |= Py_TPFLAGS_HAVE_GC;
        slots[n++] = {Py_tp_traverse, (void*)traverse};
        slots[n++] = {Py_tp_clear, (void*)clear};
    }
    // Later slots win over earlier ones of the same kind.
    for (int i = 0; i < extra; i++) {
        slots[n++] = extra_slots[i];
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
