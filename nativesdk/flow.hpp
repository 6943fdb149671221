// The current flow id of each thread, under one thread-specific storage key
// per module state.
#pragma once

#include "compat.hpp"
#include "native.hpp"

int zelflowid_module_init(ZelNative_State* state);
void zelflowid_module_deinit(ZelNative_State* state);
void zelflowid_reset_after_fork(ZelNative_State* state);
PyObject* zelflowid_set_current(ZelNative_State* state, PyObject* flow_id);

// The calling thread's flow id, or None; a new reference, never fails.
static inline PyObject* zelflowid_get_current(ZelNative_State* state) {
    Py_tss_t* key = state->flow_id_tls_key;
    if (ZEL_UNLIKELY(key == nullptr)) {
        Py_RETURN_NONE;
    }
    PyObject* value = (PyObject*)PyThread_tss_get(key);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

PyObject* ZelNative_GetFlowId(PyObject* module, PyObject*);
PyObject* ZelNative_SetFlowId(PyObject* module, PyObject* flow_id);
