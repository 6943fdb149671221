// Monitor: the context manager that measures one call. The accounting it
// hands the call to is shared with the other ways of measuring a call
// (accounting.hpp).
#pragma once

#include "accounting.hpp"
#include "state.hpp"

int zelmonitor_initialize_type(PyObject* module);
