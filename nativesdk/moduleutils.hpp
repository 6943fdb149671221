// The factory of the module's heap types.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat.hpp"

// Builds a heap type, adds it to the module under `name` and returns a new
// reference to it (the module attribute holds another), or null with an
// error set. The type's first attribute is the read-only `_module`, whose
// descriptor carries the module object: that is how an instance finds its
// module's state (zelstate_from_instance). A non-null
// `traverse` makes the type collected by the cycle collector, with `clear`
// as its clear slot.
PyTypeObject* zelmoduleutils_initialize_type(PyObject* module, const char* fqname, const char* name,
                                             const char* doc, initproc init, destructor dealloc,
                                             PyMethodDef* methods, PyMemberDef* members,
                                             size_t basicsize, traverseproc traverse = nullptr,
                                             inquiry clear = nullptr,
                                             const struct ZelTypeExtras* extras = nullptr);

// What a type needs beyond the above: slots (ended by a zero slot, at most
// eight) that come last and win over the factory's own, attributes that
// follow `_module` (ended by an empty entry, at most ten), flags, and the
// base class (null: object).
struct ZelTypeExtras {
    const PyType_Slot* slots;
    const PyGetSetDef* getsets;
    unsigned int flags;
    PyObject* base = nullptr;
};

// Getters and setters of numeric fields for attribute tables, the field's
// offset in the closure. A value that cannot be stored raises and leaves
// the field as it was (member descriptors store their error value first);
// deleting raises TypeError.
PyObject* zelmoduleutils_get_uint64(PyObject* self, void* offset);
int zelmoduleutils_set_uint64(PyObject* self, PyObject* value, void* offset);
PyObject* zelmoduleutils_get_int64(PyObject* self, void* offset);
int zelmoduleutils_set_int64(PyObject* self, PyObject* value, void* offset);
PyObject* zelmoduleutils_get_double(PyObject* self, void* offset);
int zelmoduleutils_set_double(PyObject* self, PyObject* value, void* offset);

#define ZEL_NUMERIC_ATTRIBUTE(record, field, kind)                                        \
    {#field, zelmoduleutils_get_##kind, zelmoduleutils_set_##kind, #field, \
     (void*)offsetof(record, field)}
