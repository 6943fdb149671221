// Marks on code objects: a function id (set once) and a linked flag, kept in
// a record in the code object's extra slot for this module.
#pragma once

#include "state.hpp"

struct ZelCodeMarking {
    PyObject* function_id;  // owned, null until set; a str once set
    int is_linked;
};

void zelmarking_module_init(ZelNative_State* state);
void zelmarking_module_deinit(ZelNative_State* state);

// Records a str function id on the code, once; never fails, never raises.
void zelmarking_set_code_with_function_id(ZelNative_State* state, PyObject* code,
                                          PyObject* function_id);

// Borrowed function id of a code object, or null when it has none: the
// caller-capture read, one extra-slot look-up and nothing else.
static inline PyObject* zelmarking_peek_function_id(ZelNative_State* state, PyObject* code) {
    if (ZEL_UNLIKELY(!state->has_code_extra_index)) {
        return nullptr;
    }
    void* extra = nullptr;
    (void)PyUnstable_Code_GetExtra(code, state->code_extra_index, &extra);
    return extra != nullptr ? ((ZelCodeMarking*)extra)->function_id : nullptr;
}

PyObject* zelmarking_get_function_id(PyObject* module, PyObject* code);
PyObject* zelmarking_check_linked_code(PyObject* module, PyObject* code);
PyObject* zelmarking_mark_linked_code(PyObject* module, PyObject* code);
