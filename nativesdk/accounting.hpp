// The accounting that files a measured call under its key, which every way
// of measuring a call shares: the record of the key (found through the key
// cache, the book or the active dictionary) and the call added to it; the
// book moved into the dictionary when it is handed out; and the remembered
// record, through which a caller that measures the same calls again (a
// monitored function, its coroutines, a measured code object) updates the
// record of its last call directly.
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
PyObject* zelaccounting_exception_name(PyObject* exception_type);

// Files the call under its key and adds it to that record. Never raises: a
// call that cannot be filed is counted in state->lost_calls.
void zelaccounting_account_call(ZelNative_State* state, const ZelCall* call);

// The remembered record: where the last call of a caller was filed, which
// its next calls of the same callers and flow update with no key, cache or
// book look-up, as long as the dictionaries have not changed hands since
// (the generation tells) nor the key limit changed (its epoch tells). Only a
// record that no one but the module could reach is remembered (one in the
// book, or in an active dictionary the module alone held). Owned references,
// all null or all set: the record (its own, or past the key limit its
// function's overflow record), and the callers, caller's function id and
// flow id of the call, compared by identity. Zero-filled, it remembers
// nothing.
struct ZelRemembered {
    PyObject* record;
    PyObject* callers;
    PyObject* caller_function_id;
    PyObject* flow_id;
    uint64_t generation;
    uint64_t key_limit_epoch;
};

// Accounts the call: into the remembered record when it is the record of
// this call's key, else as zelaccounting_account_call does, remembering
// where that filed it. The memory must stay put while this runs (it can run
// Python code): it lives in an object the caller holds. Never raises.
void zelaccounting_account_remembered(ZelNative_State* state, ZelRemembered* remembered,
                                      const ZelCall* call);

// Forgets the remembered record, releasing what it held once it is empty
// (a release can run code that accounts through it again).
void zelaccounting_forget(ZelRemembered* remembered);

// Asks for the memory the next accounting through `remembered` will touch
// (the record's two lines), when it remembers a record. A null address is
// not asked for: on some processors that costs a page walk.
static inline void zelaccounting_prefetch(const ZelRemembered* remembered) {
    const char* record = (const char*)remembered->record;
    if (record != nullptr) {
        __builtin_prefetch(record, 1);
        __builtin_prefetch(record + 64, 1);
    }
}

// The owned references of the remembered record, for a holder's traverse.
static inline int zelaccounting_traverse(const ZelRemembered* remembered, visitproc visit,
                                         void* arg) {
    Py_VISIT(remembered->record);
    Py_VISIT(remembered->callers);
    Py_VISIT(remembered->caller_function_id);
    Py_VISIT(remembered->flow_id);
    return 0;
}

// Moves the records of a book taken out of the state into `dict` (the
// dictionary handed out), each under its key tuple; records whose keys are
// equal (the book tells long keys apart by their code objects, the
// dictionary by names, files and lines) are merged into one. Runs Python
// code (the keys are hashed); a record that cannot be filed counts its calls
// in lost_calls. Releases the book. Never raises.
void zelaccounting_settle(ZelNative_State* state, ZelBook* taken, PyObject* dict);
