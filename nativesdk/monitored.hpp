// MonitoredFunction: a callable that measures every call of the callable it
// wraps, the way a Monitor entered around the call would, with no object
// made and no frame added per call.
#pragma once

#include "accounting.hpp"
#include "state.hpp"

int zelmonitored_initialize_type(PyObject* module);

// Accounts a call of the monitored function `monitored` (borrowed), through
// the record its last call was filed in where that still holds.
void zelmonitored_account_call(PyObject* monitored, ZelNative_State* state, const ZelCall* call);
