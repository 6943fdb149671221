#include "flow.hpp"

#include "ref.hpp"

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

static const char FLOW_VAR_NAME[] = "zel_sdk.flow_id";

int zelflow_module_init(ZelNative_State* state) {
    if (create_key(state) < 0) {
        return -1;
    }
    state->flow_id_var = PyContextVar_New(FLOW_VAR_NAME, nullptr);
    return state->flow_id_var != nullptr ? 0 : -1;
}

void zelflow_module_deinit(ZelNative_State* state) {
    delete_key(state);
    Py_CLEAR(state->flow_id_var);
}

// A new variable has no value in any context, the child's included; tokens
// of the old one still reset the old one, which nothing reads any more. When
// either cannot be made the error stays set, and no context value is read.
void zelflow_reset_after_fork(ZelNative_State* state) {
    delete_key(state);
    PyObject* var = create_key(state) == 0 ? PyContextVar_New(FLOW_VAR_NAME, nullptr) : nullptr;
    zelref_replace(&state->flow_id_var, var);
    state->flow_id_var_used = false;
}

PyObject* zelflow_set_current(ZelNative_State* state, PyObject* flow_id) {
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

PyObject* zelflow_get_flow_id(PyObject* module, PyObject*) {
    return zelflow_get_current(zelstate_from_module(module));
}

PyObject* zelflow_set_flow_id(PyObject* module, PyObject* flow_id) {
    return zelflow_set_current(zelstate_from_module(module), flow_id);
}

PyObject* zelflow_enter_flow(PyObject* module, PyObject* flow_id) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    if (state->flow_id_var == nullptr) {  // the fork reset could not make one
        PyErr_SetString(PyExc_RuntimeError, "No flow id variable");
        return nullptr;
    }
    state->flow_id_var_used = true;
    return PyContextVar_Set(state->flow_id_var, flow_id);
}

// Tokens of this module's variable, or of a variable it read before a fork
// reset (the same name), are reset on their own variable.
PyObject* zelflow_leave_flow(PyObject* module, PyObject* token) {
    if (!PyContextToken_CheckExact(token)) {
        PyErr_SetString(PyExc_TypeError, "Expected a flow token");
        return nullptr;
    }
    Ref var = Ref::steal(PyObject_GetAttrString(token, "var"));
    if (!var) {
        return nullptr;
    }
    if (var.get() != zelstate_from_module(module)->flow_id_var) {
        Ref name = Ref::steal(PyObject_GetAttrString(var.get(), "name"));
        if (!name) {
            return nullptr;
        }
        int ours = PyUnicode_Check(name.get()) &&
                   PyUnicode_CompareWithASCIIString(name.get(), FLOW_VAR_NAME) == 0;
        if (!ours) {
            PyErr_SetString(PyExc_ValueError, "Not a flow token");
            return nullptr;
        }
    }
    if (PyContextVar_Reset(var.get(), token) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}
