// Monitored generators: a generator made by a monitored generator function
// is handed out inside a proxy that times the generator's own steps and files
// the whole generator as one call when it ends (exhausted, closed, ended by
// an exception, or collected unfinished). Asynchronous generators get a proxy
// whose awaitables time each awaited step.
#pragma once

#include "state.hpp"

// Whether calling `func` makes a generator or an asynchronous generator
// without running any of its code: a Python function whose code says so.
bool zelgenerator_is_generator_function(PyObject* func);

// Takes `made` (a new reference, or null with an error set, which is handed
// back) and returns what the monitored call gives its caller: a proxy that
// measures `made` under `function_id`, with the callers and the flow id in
// effect now, when `made` is a generator or an asynchronous generator and
// measuring is on; `made` itself otherwise.
PyObject* zelgenerator_monitor(ZelNative_State* state, PyObject* made, PyObject* function_id,
                               PyObject* code_obj);

int zelgenerator_initialize_types(PyObject* module);
