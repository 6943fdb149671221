// MonitoredFunction: a callable that measures every call of the callable it
// wraps, the way a Monitor entered around the call would, with no object
// made and no frame added per call.
#pragma once

#include "state.hpp"

int zelmonitored_initialize_type(PyObject* module);
