// Monitor: the context manager that measures one call and folds it into the
// aggregation of its key.
#pragma once

#include <time.h>

#include "compat.hpp"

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
