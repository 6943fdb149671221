// The factory of the module's heap types.
#pragma once

#include "compat.hpp"

// Builds a heap type, adds it to the module under `name` and returns a new
// reference to it (the module attribute holds another), or null with an
// error set. The type's first attribute is the read-only `_module`, whose
// descriptor carries the module object: that is how an instance finds its
// module's state (moduleutils_get_state_from_instance). A non-null
// `traverse` makes the type collected by the cycle collector, with `clear`
// as its clear slot.
PyTypeObject* moduleutils_initialize_type(PyObject* module, const char* fqname, const char* name,
                                          const char* doc, initproc init, destructor dealloc,
                                          PyMethodDef* methods, PyMemberDef* members,
                                          size_t basicsize, traverseproc traverse = nullptr,
                                          inquiry clear = nullptr);
