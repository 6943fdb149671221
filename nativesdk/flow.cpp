#include "flow.hpp"

static int create_key(ZelNative_State* state) {
    Py_tss_t* key = PyThread_tss_alloc();
    if (key != nullptr && PyThread_tss_create(key) != 0) {
        PyThread_tss_free(key);
        key = nullptr;
    }
    state->flow_id_tls_key = key;
    if (key == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to create TLS key for flow_id");
        return -1;
    }
    return 0;
}

// Releases the calling thread's value and the key. Values in the slots of
// other threads cannot be reached from here and are left as they are: they
// are never released, and so never released twice.
static void delete_key(ZelNative_State* state) {
    Py_tss_t* key = state->flow_id_tls_key;
    if (key == nullptr) {
        return;
    }
    PyObject* value = (PyObject*)PyThread_tss_get(key);
    (void)PyThread_tss_set(key, nullptr);
    state->flow_id_tls_key = nullptr;
    PyThread_tss_delete(key);
    PyThread_tss_free(key);
    // Last, so that code run by the release finds a consistent state.
    Py_XDECREF(value);
}

int zelflowid_module_init(ZelNative_State* state) {
    return create_key(state);
}

void zelflowid_module_deinit(ZelNative_State* state) {
    delete_key(state);
}

void zelflowid_reset_after_fork(ZelNative_State* state) {
    delete_key(state);
    (void)create_key(state);
}

PyObject* zelflowid_set_current(ZelNative_State* state, PyObject* flow_id) {
    Py_tss_t* key = state->flow_id_tls_key;
    if (key == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "TLS key not initialized");
        return nullptr;
    }
    PyObject* previous = (PyObject*)PyThread_tss_get(key);
    Py_XINCREF(flow_id);
    if (PyThread_tss_set(key, flow_id) != 0) {
        Py_XDECREF(flow_id);
        PyErr_SetString(PyExc_RuntimeError, "Failed to set flow ID in TLS");
        return nullptr;
    }
    Py_XDECREF(previous);
    Py_RETURN_NONE;
}

PyObject* ZelNative_GetFlowId(PyObject* module, PyObject*) {
    return zelflowid_get_current(zelnative_module_state(module));
}

PyObject* ZelNative_SetFlowId(PyObject* module, PyObject* flow_id) {
    return zelflowid_set_current(zelnative_module_state(module), flow_id);
}
