// Monitor: the context manager that measures one call and folds it into the
// aggregation of its key.
#pragma once

#include <time.h>

#include "compat.hpp"
#include "native.hpp"

enum ZelMonitorState {
    CONTEXT_MANAGER_STATE_DISABLED = 0,
    CONTEXT_MANAGER_STATE_ENABLED = 1,
};

struct ZelMonitor {
    PyObject_HEAD
    PyObject* function_id;
    struct timespec begin;
    struct timespec end;
    PyObject* callers;
    PyObject* frame;
    PyObject* code_obj;
    PyObject* flow_id;
    PyObject* caller_function_id;
    int cm_running_mode;
};

int zelmonitor_initialize_type(PyObject* module);

// Releases the cached aggregation keys, so that no key outlives the
// dictionary that was active while it was built.
void zelmonitor_flush_key_cache(ZelNative_State* state);
int zelmonitor_traverse_key_cache(ZelNative_State* state, visitproc visit, void* arg);
