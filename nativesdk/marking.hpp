// Marks on code objects: a function id (set once) and a linked flag, kept in
// a record in the code object's extra slot for this module.
#pragma once

#include "state.hpp"

struct ZelCodeMarking {
    PyObject* function_id;  // owned, null until set; a str once set
    int is_linked;
    // Measured by code (codemonitor.hpp): the id its calls are filed under
    // (owned; null while not measured), the kind of code (ZelCodeKind), and
    // whether function_id was set by measuring, and goes when it stops.
    PyObject* measured_id;
    uint8_t measured_kind;
    bool id_from_measuring;
    bool result_told;  // a result that does its work later was told once
    // What measuring remembers of the code between its calls (owned by
    // codemonitor, which says how to release it when the code object goes);
    // null until its first call.
    void* measured_memo;
};

// How a measured_memo is released (set once by its owner).
void zelmarking_set_memo_free(void (*free_memo)(void* memo));

// What a code object's calls are, as measuring by code tells them apart.
enum ZelCodeKind : uint8_t {
    ZEL_CODE_PLAIN = 0,
    ZEL_CODE_GENERATOR = 1,  // generators, and generator-based coroutines
    ZEL_CODE_COROUTINE = 2,
    ZEL_CODE_ASYNC_GENERATOR = 3,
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

// The code's marks, or null when it has none (borrowed; lives as long as
// the code object).
static inline ZelCodeMarking* zelmarking_peek(ZelNative_State* state, PyObject* code) {
    if (ZEL_UNLIKELY(!state->has_code_extra_index)) {
        return nullptr;
    }
    void* extra = nullptr;
    (void)PyUnstable_Code_GetExtra(code, state->code_extra_index, &extra);
    return (ZelCodeMarking*)extra;
}

// Measures the code's calls under `function_id` (an exact str) from now on,
// or under the new id when it is measured already; the code's function id
// becomes the same where it had none. Returns the code's kind, or -1 with
// an error set.
int zelmarking_measure(ZelNative_State* state, PyObject* code, PyObject* function_id);
// Stops measuring the code (a function id it gave goes with it).
void zelmarking_unmeasure(ZelNative_State* state, PyObject* code);

PyObject* zelmarking_get_function_id(PyObject* module, PyObject* code);
PyObject* zelmarking_check_linked_code(PyObject* module, PyObject* code);
PyObject* zelmarking_mark_linked_code(PyObject* module, PyObject* code);
