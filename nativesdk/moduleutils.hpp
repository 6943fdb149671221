// The factory of the module's heap types, and the way back from an instance
// to the state of the module that created its type.
#pragma once

#include "compat.hpp"
#include "native.hpp"

// Builds a heap type, adds it to the module under `name` and returns a new
// reference to it (the module attribute holds another), or null with an
// error set. The type's first attribute is the read-only `_module`, whose
// descriptor carries the module object. A non-null `traverse` makes the
// type collected by the cycle collector, with `clear` as its clear slot.
PyTypeObject* moduleutils_initialize_type(PyObject* module, const char* fqname, const char* name,
                                          const char* doc, initproc init, destructor dealloc,
                                          PyMethodDef* methods, PyMemberDef* members,
                                          size_t basicsize, traverseproc traverse = nullptr,
                                          inquiry clear = nullptr);

// Correct only for instances of the types made by the factory.
static inline ZelNative_State* moduleutils_get_state_from_instance(PyObject* obj) {
    return (ZelNative_State*)PyModule_GetState((PyObject*)Py_TYPE(obj)->tp_getset[0].closure);
}
