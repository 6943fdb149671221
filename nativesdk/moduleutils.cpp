/*
 * Builds the module's heap types from a slot list put together at run time, and supplies accessors
 * for numeric fields. The factory counts the caller's extra slots and attributes, copies the
 * attributes into a table headed by `_module`, then creates the type and registers it on the
 * module. The accessors share one scheme: the closure carries a byte offset instead of a pointer,
 * and a setter converts the value fully before it writes the field.
 */
#include "moduleutils.hpp"

#include <stdlib.h>
#include <string.h>

#include "ref.hpp"

static PyObject* module_closure_getter(PyObject*, void* closure) {
    PyObject* module = (PyObject*)closure;
    Py_XINCREF(module);
    return module;
}

// A template only: the factory copies the first entry to the front of each type's table and fills
// in the closure there, and uses the empty entry to end the table.
static const PyGetSetDef getset[] = {
    {"_module", module_closure_getter, nullptr, "Module", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* zelmoduleutils_initialize_type(PyObject* module, const char* fqname, const char* name,
                                             const char* doc, initproc init, destructor dealloc,
                                             PyMethodDef* methods, PyMemberDef* members,
                                             size_t basicsize, traverseproc traverse,
                                             inquiry clear, const ZelTypeExtras* extras) {
    enum { MAX_EXTRA_SLOTS = 8, MAX_EXTRA_GETSETS = 16 };
    const PyType_Slot* extra_slots = extras != nullptr ? extras->slots : nullptr;
    const PyGetSetDef* extra_getsets = extras != nullptr ? extras->getsets : nullptr;
    int extra = 0, extra_attributes = 0;
    // Both extras lists are counted up to their end marker, so a list without one would be read
    // past its end.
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
    // One entry for `_module` and one for the end marker, plus the extras: three extra attributes
    // make five entries, with the extras at 1 to 3 and the marker at 4.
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
    // The factory fills at most nine slots of its own and needs one for the end marker, hence the
    // 10. With eight extras the array is exactly full at 18, so a new slot here needs a larger
    // size.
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
    // Allocates through tp_alloc, which zero-fills, so an instance's pointer fields are null
    // before its init runs.
    slots[n++] = {Py_tp_new, (void*)PyType_GenericNew};
    slots[n++] = {Py_tp_doc, (void*)doc};
    unsigned int flags = Py_TPFLAGS_DEFAULT | (extras != nullptr ? extras->flags : 0);
    if (traverse != nullptr) {
        // The flag and the traverse slot go together: a type the collector tracks must have a
        // traverse function.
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

    PyObject* type = extras != nullptr && extras->base != nullptr
                         ? PyType_FromSpecWithBases(&spec, extras->base)
                         : PyType_FromSpec(&spec);
    if (type == nullptr) {
        return nullptr;
    }
    // Takes over our reference on success only, so the failure path has to drop it.
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    // The module attribute now owns the first reference; this one is for the caller.
    Py_INCREF(type);
    return (PyTypeObject*)type;
}

// The closure is a number in a pointer's clothing: 24 means the field 24 bytes into the object.
// Nothing checks that T matches the field's real type, so the accessor and the field must be
// paired correctly in the attribute table.
template <typename T>
static T* field_at(PyObject* self, void* offset) {
    return (T*)((char*)self + (size_t)offset);
}

// Python calls a setter with a null value for `del obj.attr`, which must be caught before the
// conversions use it.
static bool refuse_delete(PyObject* value) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete a numeric attribute");
        return true;
    }
    return false;
}

PyObject* zelmoduleutils_get_uint64(PyObject* self, void* offset) {
    return PyLong_FromUnsignedLongLong(*field_at<uint64_t>(self, offset));
}

int zelmoduleutils_set_uint64(PyObject* self, PyObject* value, void* offset) {
    if (refuse_delete(value)) {
        return -1;
    }
    // Takes ints and objects with __index__, and refuses floats rather than cutting them short.
    Ref number = Ref::steal(PyNumber_Index(value));
    if (!number) {
        return -1;
    }
    unsigned long long converted = PyLong_AsUnsignedLongLong(number.get());
    // The error value is also a valid one: 18446744073709551615 converts to the same bits with no
    // exception and is stored, while a Python -1 raises OverflowError. Only the exception tells
    // them apart.
    if (converted == (unsigned long long)-1 && PyErr_Occurred()) {
        return -1;
    }
    *field_at<uint64_t>(self, offset) = converted;
    return 0;
}

PyObject* zelmoduleutils_get_int64(PyObject* self, void* offset) {
    return PyLong_FromLongLong(*field_at<int64_t>(self, offset));
}

int zelmoduleutils_set_int64(PyObject* self, PyObject* value, void* offset) {
    if (refuse_delete(value)) {
        return -1;
    }
    Ref number = Ref::steal(PyNumber_Index(value));
    if (!number) {
        return -1;
    }
    long long converted = PyLong_AsLongLong(number.get());
    // A real -1 comes back with no exception set and is stored; 2**63 is out of range and raises.
    if (converted == -1 && PyErr_Occurred()) {
        return -1;
    }
    *field_at<int64_t>(self, offset) = converted;
    return 0;
}

PyObject* zelmoduleutils_get_double(PyObject* self, void* offset) {
    return PyFloat_FromDouble(*field_at<double>(self, offset));
}

int zelmoduleutils_set_double(PyObject* self, PyObject* value, void* offset) {
    if (refuse_delete(value)) {
        return -1;
    }
    // Unlike the integer setters this needs no PyNumber_Index step: ints and objects with
    // __float__ are converted directly.
    double converted = PyFloat_AsDouble(value);
    if (converted == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    *field_at<double>(self, offset) = converted;
    return 0;
}
