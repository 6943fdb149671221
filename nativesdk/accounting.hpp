// The accounting that files a measured call under its key, which every way
// of measuring a call shares: the key (cached by identity), the record it
// names in the active dictionary, and the call added to that record; and the
// remembered record, through which a caller that measures the same calls
// again (a monitored function, its coroutines) updates the record of its
// last call directly.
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

// Files the call under its key in the active dictionary and adds it to that
// record. Never raises: a call that cannot be filed is counted in
// state->lost_calls.
void zelaccounting_account_call(ZelNative_State* state, const ZelCall* call);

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

// zelaccounting_account_call, which also fills *filed (left as it is when
// the call was lost).
void zelaccounting_account_call_filed(ZelNative_State* state, const ZelCall* call,
                                      ZelFiled* filed);

// Adds the call to a record of the module's Aggregation type, filed under
// the call's key in the active dictionary; runs no Python code.
void zelaccounting_add_call(ZelNative_State* state, PyObject* record, const ZelCall* call);

// The remembered record: where the last call of a caller was filed, which
// its next calls of the same callers and flow update without a key or a
// dictionary look-up, as long as the dictionaries have not changed hands
// since (the generation tells) nor the key limit changed (its epoch tells).
// Owned references, all null or all set: the key of the last call, the
// callers tuple it was captured with, and the record the key went to (its
// own, or past the key limit its function's overflow record); and, borrowed
// from the key (which holds them), its caller's function id (None for a
// long key) and its flow id, compared in place. Zero-filled, it remembers
// nothing.
struct ZelRemembered {
    PyObject* key;
    PyObject* callers;
    PyObject* record;
    PyObject* caller_function_id;
    PyObject* flow_id;
    uint64_t generation;
    uint64_t key_limit_epoch;
    // The memory the record's next update touches beyond the record itself
    // (its sketch, the sketch's list, the count last added), asked for when
    // a call starts so that it arrives while the call runs. Addresses only,
    // possibly stale: never read through.
    const void* hints[3];
};

// Accounts the call: into the remembered record when it is the record of
// this call's key in the active dictionary, else through
// zelaccounting_account_call_filed, remembering where that filed it. The
// memory must stay put while this runs (it can run Python code): it lives
// in an object the caller holds. Never raises.
void zelaccounting_account_remembered(ZelNative_State* state, ZelRemembered* remembered,
                                      const ZelCall* call);

// Forgets the remembered record, releasing what it held once it is empty
// (a release can run code that accounts through it again).
void zelaccounting_forget(ZelRemembered* remembered);

// Asks for the memory the next accounting through `remembered` will touch,
// when it remembers a record. (A null address is not asked for: on some
// processors that costs a page walk.)
static inline void zelaccounting_prefetch(const ZelRemembered* remembered) {
    if (remembered->record == nullptr) {
        return;
    }
    __builtin_prefetch(remembered->record);
    __builtin_prefetch((const char*)remembered->record + 64);
    for (const void* hint : remembered->hints) {
        if (hint != nullptr) {
            __builtin_prefetch(hint);
        }
    }
}

// The owned references of the remembered record, for a holder's traverse.
static inline int zelaccounting_traverse(const ZelRemembered* remembered, visitproc visit,
                                         void* arg) {
    Py_VISIT(remembered->key);
    Py_VISIT(remembered->callers);
    Py_VISIT(remembered->record);
    return 0;
}
