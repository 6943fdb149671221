// The current flow id: a context variable's value where one is set in the
// current context (it follows asyncio tasks and copied contexts), else the
// thread's own, under one thread-specific storage key per module state.
#pragma once

#include "state.hpp"

int zelflow_module_init(ZelNative_State* state);
void zelflow_module_deinit(ZelNative_State* state);
void zelflow_reset_after_fork(ZelNative_State* state);
PyObject* zelflow_set_current(ZelNative_State* state, PyObject* flow_id);

// The flow id a call starting now is filed under, or None; a new reference,
// never fails. Reading the context variable runs no Python code.
static inline PyObject* zelflow_get_current(ZelNative_State* state) {
    PyObject* var = state->flow_id_var;
    if (state->flow_id_var_used && ZEL_LIKELY(var != nullptr)) {
        PyObject* value = nullptr;
        if (ZEL_UNLIKELY(PyContextVar_Get(var, nullptr, &value) < 0)) {
            zel_clear_error();
        } else if (value != nullptr) {
            return value;
        }
    }
    Py_tss_t* key = state->flow_id_tls_key;
    if (ZEL_UNLIKELY(key == nullptr)) {
        Py_RETURN_NONE;
    }
    PyObject* value = (PyObject*)PyThread_tss_get(key);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

PyObject* zelflow_get_flow_id(PyObject* module, PyObject*);
PyObject* zelflow_set_flow_id(PyObject* module, PyObject* flow_id);
PyObject* zelflow_enter_flow(PyObject* module, PyObject* flow_id);
PyObject* zelflow_leave_flow(PyObject* module, PyObject* token);
