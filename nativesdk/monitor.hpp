// Monitor: the context manager that measures one call. The accounting it
// hands the call to is shared with the other ways of measuring a call
// (accounting.hpp).
#pragma once

#include "state.hpp"

int zelmonitor_initialize_type(PyObject* module);

// Whether `with` finds the monitor's __enter__ and __exit__ as plain
// methods, bound at each look-up (true), or as descriptors that hand back
// the monitor itself (false, the default). For measuring what the binding
// costs. 0, or -1 with an error set.
int zelmonitor_use_bound_methods(ZelNative_State* state, bool bound);

// Gives the memory kept for new monitors back to the allocator.
void zelmonitor_release_free_list(ZelNative_State* state);
