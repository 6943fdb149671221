/*
 * Keeps one malloc'd record per code object in an extra slot of the interpreter, reached through
 * an index that module init requests once. Reads look the record up without making it, while
 * writes create it on first use. The code object owns the record, and the interpreter calls the
 * release callback when the code object goes. A function id can come from a monitor or from
 * measuring, and a flag in the record tells the two apart so that stopping the measuring takes
 * back only its own id.
 */
#include "marking.hpp"

#include <stdlib.h>

// Shared by the whole process, not held per module state. While it is null, a record that goes
// leaves its memo alone.
static void (*memo_free)(void* memo) = nullptr;

void zelmarking_set_memo_free(void (*free_memo)(void* memo)) {
    memo_free = free_memo;
}

static void free_code_marking(void* marking) {
    // The interpreter may pass null for a code object that has extras storage but no record at
    // this index.
    if (marking == nullptr) {
        return;
    }
    ZelCodeMarking* data = (ZelCodeMarking*)marking;
    // Everything still needed is copied out first, because the record's memory is freed before the
    // memo and the ids are released.
    PyObject* function_id = data->function_id;
    PyObject* measured_id = data->measured_id;
    void* memo = data->measured_memo;
    free(data);
    if (memo != nullptr && memo_free != nullptr) {
        memo_free(memo);
    }
    Py_XDECREF(function_id);
    Py_XDECREF(measured_id);
}

void zelmarking_module_init(ZelNative_State* state) {
    Py_ssize_t index = PyUnstable_Eval_RequestCodeExtraIndex(free_code_marking);
    // A negative answer means the interpreter has no index left: the store
    // then attaches nothing and reads nothing.
    state->code_extra_index = index;
    state->has_code_extra_index = index >= 0;
}

void zelmarking_module_deinit(ZelNative_State*) {
    // The index cannot be handed back; records go with their code objects.
}

// Null stands for three cases alike: no index, a failed look-up, or a code object without a
// record. No exception is left set for the caller.
static ZelCodeMarking* get_code_marking_data_no_alloc(ZelNative_State* state, PyObject* code) {
    if (!state->has_code_extra_index) {
        return nullptr;
    }
    void* extra = nullptr;
    if (PyUnstable_Code_GetExtra(code, state->code_extra_index, &extra) < 0) {
        zel_clear_error();
        return nullptr;
    }
    return (ZelCodeMarking*)extra;
}

static ZelCodeMarking* get_or_create_code_marking_data(ZelNative_State* state, PyObject* code) {
    ZelCodeMarking* data = get_code_marking_data_no_alloc(state, code);
    // Without an index there is nowhere to attach a record, so the null goes back before anything
    // is allocated.
    if (data != nullptr || !state->has_code_extra_index) {
        return data;
    }
    data = (ZelCodeMarking*)malloc(sizeof(ZelCodeMarking));
    if (data == nullptr) {
        return nullptr;
    }
    // malloc leaves the memory unset, so each field needs a value here; a new field in the struct
    // needs its line too.
    data->function_id = nullptr;
    data->is_linked = 0;
    data->measured_id = nullptr;
    data->measured_kind = ZEL_CODE_PLAIN;
    data->id_from_measuring = false;
    data->result_told = false;
    data->measured_memo = nullptr;
    if (PyUnstable_Code_SetExtra(code, state->code_extra_index, data) < 0) {
        zel_clear_error();
        // The code object did not take the record, so it is still ours. It holds no references
        // yet, which is why a plain free is enough.
        free(data);
        return nullptr;
    }
    return data;
}

// Whether the id was recorded (a code keeps the first one it is given).
static bool set_function_id(ZelCodeMarking* data, PyObject* function_id) {
    if (function_id == nullptr || function_id == Py_None || data->function_id != nullptr ||
        !PyUnicode_Check(function_id)) {
        return false;
    }
    data->function_id = Py_NewRef(function_id);
    return true;
}

static void set_linked(ZelCodeMarking* data) {
    data->is_linked = 1;
}

void zelmarking_set_code_with_function_id(ZelNative_State* state, PyObject* code,
                                          PyObject* function_id) {
    ZelCodeMarking* data = get_or_create_code_marking_data(state, code);
    // The epoch moves only when an id was really recorded. A monitor compares it with the value it
    // saved at capture and takes its callers again when they differ, so marking the same code a
    // second time costs no new capture.
    if (data != nullptr && set_function_id(data, function_id)) {
        state->marks_epoch++;
    }
}

// A generator wrapped by types.coroutine keeps CO_GENERATOR and lacks CO_COROUTINE, so it counts
// as a generator here.
static uint8_t kind_of(PyObject* code) {
    int flags = ((PyCodeObject*)code)->co_flags;
    if (flags & CO_ASYNC_GENERATOR) {
        return ZEL_CODE_ASYNC_GENERATOR;
    }
    if (flags & CO_COROUTINE) {
        return ZEL_CODE_COROUTINE;
    }
    return (flags & CO_GENERATOR) ? ZEL_CODE_GENERATOR : ZEL_CODE_PLAIN;
}

int zelmarking_measure(ZelNative_State* state, PyObject* code, PyObject* function_id) {
    ZelCodeMarking* data = get_or_create_code_marking_data(state, code);
    if (data == nullptr) {
        // The look-up and the allocation give null without an exception, so one is set here to go
        // with the -1.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no room for the code's marks");
        }
        return -1;
    }
    data->measured_kind = kind_of(code);
    // Stored before the old ids are released, which may run no code but
    // could (a str subclass is refused by the caller).
    PyObject* old_measured = data->measured_id;
    data->measured_id = Py_NewRef(function_id);
    PyObject* old_id = nullptr;
    // An id recorded by other means stays. Code already marked "a" and measured under "b" gets
    // measured_id "b" and keeps function_id "a". Unmarked code gets "b" in both, and measuring it
    // again under "c" changes both to "c".
    if (data->function_id == nullptr || data->id_from_measuring) {
        old_id = data->function_id;
        data->function_id = Py_NewRef(function_id);
        data->id_from_measuring = true;
    }
    Py_XDECREF(old_measured);
    Py_XDECREF(old_id);
    return data->measured_kind;
}

// Takes back the ids only: the record stays attached with its memo, kind and linked flag. Code
// that was never marked is left without a record.
void zelmarking_unmeasure(ZelNative_State* state, PyObject* code) {
    ZelCodeMarking* data = get_code_marking_data_no_alloc(state, code);
    if (data == nullptr) {
        return;
    }
    PyObject* old_measured = data->measured_id;
    PyObject* old_id = nullptr;
    // The fields are emptied before the references are dropped, so code run by a release finds no
    // id that is about to go.
    data->measured_id = nullptr;
    if (data->id_from_measuring) {
        old_id = data->function_id;
        // With the field null again, a later zelmarking_set_code_with_function_id can record an id
        // of its own.
        data->function_id = nullptr;
        data->id_from_measuring = false;
    }
    Py_XDECREF(old_measured);
    Py_XDECREF(old_id);
}

// The code's function id, or None (a new reference).
static PyObject* function_id_of(ZelNative_State* state, PyObject* code) {
    ZelCodeMarking* data = get_code_marking_data_no_alloc(state, code);
    if (data == nullptr || data->function_id == nullptr) {
        Py_RETURN_NONE;
    }
    return Py_NewRef(data->function_id);
}

// Code without a record reads as not linked, and asking does not create one.
static PyObject* zel_check_linked_code(ZelNative_State* state, PyObject* code) {
    ZelCodeMarking* data = get_code_marking_data_no_alloc(state, code);
    return PyBool_FromLong(data != nullptr ? data->is_linked : 0);
}

// Returns None even when no record could be made, in which case a later check still answers False.
static PyObject* zel_mark_linked_code(ZelNative_State* state, PyObject* code) {
    ZelCodeMarking* data = get_or_create_code_marking_data(state, code);
    if (data != nullptr) {
        set_linked(data);
    }
    Py_RETURN_NONE;
}

// The interpreter's code-extra calls take code objects only.
static int check_code(PyObject* code) {
    if (!PyCode_Check(code)) {
        PyErr_SetString(PyExc_TypeError, "Expected a code object");
        return -1;
    }
    return 0;
}

// The type is checked before any look-up, since the look-up clears errors and would turn a wrong
// argument into None.
PyObject* zelmarking_get_function_id(PyObject* module, PyObject* code) {
    if (check_code(code) < 0) {
        return nullptr;
    }
    return function_id_of(zelstate_from_module(module), code);
}

PyObject* zelmarking_check_linked_code(PyObject* module, PyObject* code) {
    if (check_code(code) < 0) {
        return nullptr;
    }
    return zel_check_linked_code(zelstate_from_module(module), code);
}

PyObject* zelmarking_mark_linked_code(PyObject* module, PyObject* code) {
    if (check_code(code) < 0) {
        return nullptr;
    }
    return zel_mark_linked_code(zelstate_from_module(module), code);
}
