// The accounting that files a measured call under its key, which every way
// of measuring a call shares: the key (cached by identity), the record it
// names in the active dictionary, and the call added to that record.
#pragma once

#include "state.hpp"

// One measured call, as the accounting takes it: borrowed references, which
// the caller holds while the accounting runs (it can run Python code).
struct ZelCall {
    PyObject* function_id;
    PyObject* callers;             // ZEL_MAX_CALLERS callers, or the empty tuple
    PyObject* caller_function_id;  // None exactly when there are callers
    PyObject* flow_id;
    PyObject* code_obj;
    PyObject* exception_name;  // an exact str, or null when no exception is counted
    uint64_t duration;         // ns
};

// The name an exception type is counted under: its __name__ as an exact str
// (a new reference), or null with no error set when there is none to count.
PyObject* zelmonitor_exception_name(PyObject* exception_type);

// Files the call under its key in the active dictionary and adds it to that
// record. Never raises: a call that cannot be filed is counted in
// state->lost_calls.
void zelmonitor_account_call(ZelNative_State* state, const ZelCall* call);

// Where a call was filed: its key and the record it went to in the active
// dictionary of `generation` (new references), the record filed under the
// key or, past the key limit of `key_limit_epoch`, its function's overflow
// record; for a caller that adds its next calls of the same key to the
// record itself.
struct ZelFiled {
    PyObject* key;
    PyObject* record;
    uint64_t generation;
    uint64_t key_limit_epoch;
};

// zelmonitor_account_call, which also fills *filed (left as it is when the
// call was lost).
void zelmonitor_account_call_filed(ZelNative_State* state, const ZelCall* call,
                                   ZelFiled* filed);

// Adds the call to a record of the module's Aggregation type, filed under
// the call's key in the active dictionary; runs no Python code.
void zelmonitor_add_call(ZelNative_State* state, PyObject* record, const ZelCall* call);
