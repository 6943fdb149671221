#include "native.hpp"

#include <errno.h>

#include "aggregation.hpp"
#include "flow.hpp"
#include "marking.hpp"
#include "monitor.hpp"
#include "ref.hpp"
#include "sketch.hpp"

static ZelNative_State empty_state;

ZelNative_State* zelnative_module_state(PyObject* module) {
    ZelNative_State* state = (ZelNative_State*)PyModule_GetState(module);
    return state != nullptr ? state : &empty_state;
}

static bool state_is_live(const ZelNative_State* state) {
    return state != &empty_state;
}

static PyObject* not_initialized(void) {
    PyErr_SetString(PyExc_RuntimeError, "Module state is not initialized");
    return nullptr;
}

static inline void set_zel_running_mode(ZelNative_State* state, ZelRunningMode new_mode) {
    state->zel_running_mode = new_mode;
}

// ---------------------------------------------------------------------------
// Caller capture

enum { MAX_CALLERS = 4 };

CallerResult zelnative_get_callers(ZelNative_State* state, PyFrameObject* frame, int amount) {
    int limit = amount > MAX_CALLERS ? MAX_CALLERS : amount;
    PyObject* codes[MAX_CALLERS] = {nullptr, nullptr, nullptr, nullptr};
    int count = 0;
    PyObject* caller_function_id = nullptr;

    Py_INCREF(frame);
    PyFrameObject* current = frame;
    for (int i = 0; i < limit; i++) {
        PyFrameObject* next = PyFrame_GetBack(current);
        if (next == nullptr) {
            // The end of the chain, or (3.11 and later, which make frame
            // objects on demand) no memory for the caller's: the walk ends.
            if (ZEL_UNLIKELY(PyErr_Occurred() != nullptr)) {
                PyErr_Clear();
            }
            break;
        }
        Py_DECREF(current);
        current = next;
        PyCodeObject* code = PyFrame_GetCode(current);
        PyObject* function_id = zelmarking_peek_function_id(state, (PyObject*)code);
        if (function_id != nullptr) {
            caller_function_id = Py_NewRef(function_id);
            Py_DECREF(code);
            break;
        }
        codes[count++] = (PyObject*)code;
    }
    Py_DECREF(current);

    CallerResult result;
    if (caller_function_id != nullptr) {
        for (int i = 0; i < count; i++) {
            Py_DECREF(codes[i]);
        }
        result.callers = PyTuple_New(0);
        result.caller_function_id = caller_function_id;
        return result;
    }
    result.caller_function_id = Py_NewRef(Py_None);
    for (int i = count; i < MAX_CALLERS; i++) {
        codes[i] = Py_NewRef(Py_None);
    }
    // A tuple of the very same four entries is reused: tuples are immutable,
    // and the cache's own reference keeps its entries alive.
    uintptr_t h = ((uintptr_t)codes[0] >> 4) * 0x9E3779B1u ^ ((uintptr_t)codes[1] >> 4);
    PyObject** slot = &state->callers_cache[(h ^ (h >> 16)) & (ZEL_CALLERS_CACHE_SIZE - 1)];
    PyObject* cached = *slot;
    if (cached != nullptr && PyTuple_GET_ITEM(cached, 0) == codes[0] &&
        PyTuple_GET_ITEM(cached, 1) == codes[1] && PyTuple_GET_ITEM(cached, 2) == codes[2] &&
        PyTuple_GET_ITEM(cached, 3) == codes[3]) {
        for (int i = 0; i < MAX_CALLERS; i++) {
            Py_DECREF(codes[i]);
        }
        result.callers = Py_NewRef(cached);
        return result;
    }
    result.callers = PyTuple_New(MAX_CALLERS);
    if (result.callers == nullptr) {
        for (int i = 0; i < MAX_CALLERS; i++) {
            Py_DECREF(codes[i]);
        }
        return result;
    }
    for (int i = 0; i < MAX_CALLERS; i++) {
        PyTuple_SET_ITEM(result.callers, i, codes[i]);
    }
    zel_replace(slot, Py_NewRef(result.callers));
    return result;
}

// The caches hold what they cached only until the dictionaries change hands,
// so that no measured object outlives the collection that took its record.
static void release_caches(ZelNative_State* state) {
    zelmonitor_flush_key_cache(state);
    for (size_t i = 0; i < ZEL_CALLERS_CACHE_SIZE; i++) {
        Py_CLEAR(state->callers_cache[i]);
    }
}

// ---------------------------------------------------------------------------
// Module functions

static PyObject* ZelNative_SetZelRunningMode(PyObject* module, PyObject* args) {
    int mode;
    if (!PyArg_ParseTuple(args, "i", &mode)) {
        PyErr_SetString(PyExc_TypeError, "Expected integer");
        return nullptr;
    }
    if ((unsigned int)mode > (unsigned int)ZEL_STANDBY) {
        PyErr_SetString(PyExc_ValueError, "Invalid ZelRunningMode value");
        return nullptr;
    }
    ZelNative_State* state = zelnative_module_state(module);
    if (!state_is_live(state)) {
        return not_initialized();
    }
    set_zel_running_mode(state, (ZelRunningMode)mode);
    Py_RETURN_NONE;
}

static PyObject* ZelNative_GetZelRunningMode(PyObject* module, PyObject*) {
    return PyLong_FromLong(zelnative_get_running_mode(zelnative_module_state(module)));
}

static PyObject* ZelNative_get_time(PyObject*, PyObject*) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) < 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    unsigned long long ns =
        (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
    return PyLong_FromUnsignedLongLong(ns);
}

static PyObject* ZelNative_GetAndSwapAggregations(PyObject* module, PyObject*) {
    ZelNative_State* state = zelnative_module_state(module);
    if (ZEL_UNLIKELY(state->aggregations_active == nullptr ||
                     state->aggregations_inactive == nullptr)) {
        return not_initialized();
    }
    PyObject* was_active = state->aggregations_active;
    state->aggregations_active = state->aggregations_inactive;
    state->aggregations_inactive = was_active;
    Py_INCREF(was_active);
    release_caches(state);
    return was_active;
}

// ---------------------------------------------------------------------------
// After-fork reset

static PyObject* ZelNative_ResetAfterFork(PyObject* module, PyObject*) {
    ZelNative_State* state = zelnative_module_state(module);
    if (!state_is_live(state)) {
        return not_initialized();
    }
    // Both new dictionaries first: if one cannot be made the state keeps the
    // old ones, since the swap and the exit accounting rely on having two.
    Ref active = Ref::steal(PyDict_New());
    if (!active) {
        return nullptr;
    }
    Ref inactive = Ref::steal(PyDict_New());
    if (!inactive) {
        return nullptr;
    }
    zel_replace(&state->aggregations_active, active.release());
    zel_replace(&state->aggregations_inactive, inactive.release());
    release_caches(state);
    zelflowid_reset_after_fork(state);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static int register_reset_after_fork(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    if (!spec) {
        return -1;
    }
    Ref parent = Ref::steal(PyObject_GetAttrString(spec.get(), "parent"));
    if (!parent) {
        return -1;
    }
    if (!PyUnicode_Check(parent.get())) {
        PyErr_SetString(PyExc_TypeError, "Module spec parent must be a str");
        return -1;
    }
    Ref forkable_module_name = Ref::steal(PyUnicode_FromFormat("%U.forkable", parent.get()));
    if (!forkable_module_name) {
        return -1;
    }
    Ref forkable_module = Ref::steal(PyImport_Import(forkable_module_name.get()));
    if (!forkable_module) {
        return -1;
    }
    Ref after_fork_in_child =
        Ref::steal(PyObject_GetAttrString(forkable_module.get(), "after_fork_in_child"));
    if (!after_fork_in_child) {
        return -1;
    }
    Ref register_func =
        Ref::steal(PyObject_GetAttrString(after_fork_in_child.get(), "register_resource"));
    if (!register_func) {
        return -1;
    }
    Ref reset_function = Ref::steal(PyObject_GetAttrString(module, "reset_after_fork"));
    if (!reset_function) {
        return -1;
    }
    Ref args = Ref::steal(PyTuple_Pack(1, reset_function.get()));
    if (!args) {
        return -1;
    }
    Ref callsuccess = Ref::steal(PyObject_CallObject(register_func.get(), args.get()));
    return callsuccess ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Module definition and host hooks

static int ZelNative_Module_Execute(PyObject* module) {
    if (zelmonitor_initialize_type(module) < 0 || zelaggregation_initialize_type(module) < 0 ||
        zelsketchdata_initialize_type(module) < 0) {
        return -1;
    }
    ZelNative_State* state = (ZelNative_State*)PyModule_GetState(module);
    set_zel_running_mode(state, ZEL_ENABLED);
    state->aggregations_active = PyDict_New();
    if (state->aggregations_active == nullptr) {
        return -1;
    }
    state->aggregations_inactive = PyDict_New();
    if (state->aggregations_inactive == nullptr) {
        return -1;
    }
    zelmarking_module_init(state);
    if (zelflowid_module_init(state) < 0) {
        return -1;
    }
    return register_reset_after_fork(module);
}

static int ZelNative_traverse(PyObject* module, visitproc visit, void* arg) {
    ZelNative_State* state = (ZelNative_State*)PyModule_GetState(module);
    if (state == nullptr) {
        return 0;
    }
    Py_VISIT(state->aggregations_active);
    Py_VISIT(state->aggregations_inactive);
    for (size_t i = 0; i < ZEL_CALLERS_CACHE_SIZE; i++) {
        Py_VISIT(state->callers_cache[i]);
    }
    return zelmonitor_traverse_key_cache(state, visit, arg);
}

static int ZelNative_clear(PyObject* module) {
    ZelNative_State* state = (ZelNative_State*)PyModule_GetState(module);
    if (state == nullptr) {
        return 0;
    }
    set_zel_running_mode(state, ZEL_DISABLED);
    Py_CLEAR(state->aggregations_active);
    Py_CLEAR(state->aggregations_inactive);
    release_caches(state);
    Py_CLEAR(state->monitor_type);
    Py_CLEAR(state->aggregation_type);
    Py_CLEAR(state->sketchdata_type);
    zelflowid_module_deinit(state);
    zelmarking_module_deinit(state);
    return 0;
}

static void ZelNative_free(void* module) {
    (void)ZelNative_clear((PyObject*)module);
}

#define ZEL_FN(fn) ((PyCFunction)(void (*)(void))(fn))

static PyMethodDef ZelNative_Methods[] = {
    {"set_zel_running_mode", ZEL_FN(ZelNative_SetZelRunningMode), METH_VARARGS,
     "Set zel running mode"},
    {"get_zel_running_mode", ZEL_FN(ZelNative_GetZelRunningMode), METH_NOARGS,
     "Get zel running mode"},
    {"get_time", ZEL_FN(ZelNative_get_time), METH_NOARGS, "Get time"},
    {"get_and_swap_aggregations", ZEL_FN(ZelNative_GetAndSwapAggregations), METH_NOARGS,
     "Get and swap aggregations"},
    {"get_function_id", ZEL_FN(ZelNative_GetFunctionID), METH_O,
     "Get the function id of the code"},
    {"check_linked_code", ZEL_FN(ZelNative_CheckLinkedCode), METH_O,
     "Check if the code is linked"},
    {"mark_linked_code", ZEL_FN(ZelNative_MarkLinkedCode), METH_O, "Mark the code as linked"},
    {"get_flow_id", ZEL_FN(ZelNative_GetFlowId), METH_NOARGS, "Get the current flow id"},
    {"set_flow_id", ZEL_FN(ZelNative_SetFlowId), METH_O, "Set the current flow id"},
    {"reset_after_fork", ZEL_FN(ZelNative_ResetAfterFork), METH_NOARGS, "Reset after fork"},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot ZelNative_Module_Slots[] = {
    {Py_mod_exec, (void*)ZelNative_Module_Execute},
    {0, nullptr},
};

static struct PyModuleDef ZelNative_Module = {
    PyModuleDef_HEAD_INIT,
    "native",
    "Native python functions for microbenchmarks.",
    sizeof(ZelNative_State),
    ZelNative_Methods,
    ZelNative_Module_Slots,
    ZelNative_traverse,
    ZelNative_clear,
    ZelNative_free,
};

ZEL_MODINIT_FUNC PyInit_native(void) {
    return PyModuleDef_Init(&ZelNative_Module);
}
