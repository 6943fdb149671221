// Measuring by code object: the callbacks of sys.monitoring events (3.12
// and later) that measure the calls of marked code objects as a monitored
// function's calls are measured, with no wrapper.
//
// The events are registered from Python (sys.monitoring.register_callback
// with the module functions below); the local events of each measured code
// object are turned on there too, once the code is marked here
// (zelmarking_measure). PY_UNWIND and PY_THROW can only be taken for all code
// at once: their callbacks return at once for code that is not measured.
//
// A plain call is one record on its thread's stack of calls under way, from
// its start to its return or unwinding; a generator, coroutine or
// asynchronous generator is one run, found by its object, from its first
// step to its end (or its collection). Each counts itself among its thread's
// calls under way (zelaccounting_nesting_enter) as the decorator does: a
// plain call from its start to its end, a run while its frame runs, from
// each start or resumption to its next yield or its end. Events that do not
// pair up (measuring turned on or off in the middle of a call, a tool id
// taken away, frames left without an event) leave calls that are dropped,
// their counts taken back and the calls counted as lost, when the stack
// shows they are gone; a run whose code stops being measured is no longer
// counted.
#pragma once

#include "state.hpp"

int zelcodemonitor_module_init(PyObject* module, ZelNative_State* state);
int zelcodemonitor_traverse(ZelNative_State* state, visitproc visit, void* arg);
void zelcodemonitor_module_clear(ZelNative_State* state);

// Forgets the records remembered of measured code objects: called wherever
// the dictionaries change hands, as the identity caches are emptied.
void zelcodemonitor_forget_remembered(ZelNative_State* state);
