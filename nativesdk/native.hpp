// Module definition and state, caller capture and the after-fork reset.
#pragma once

#include <stdint.h>

#include "compat.hpp"

// Caller capture describes at most this many callers, and a long key holds
// the function id, the flow id and a (name, file, first line) triple of each.
enum { ZEL_MAX_CALLERS = 4, ZEL_LONG_KEY_LENGTH = 2 + 3 * ZEL_MAX_CALLERS };

enum ZelRunningMode : uint32_t {
    ZEL_DISABLED = 0,
    ZEL_ENABLED = 1,
    ZEL_STANDBY = 2,
};

// Recently built aggregation keys, reused while the same objects recur so that
// a look-up finds its key by identity (see the exit accounting).
enum { ZEL_KEY_CACHE_SIZE = 64 };
struct ZelKeyCacheEntry {
    PyObject* key;      // owned
    PyObject* callers;  // owned; the callers tuple a long key was built from
    Py_hash_t hash;     // the key's hash when no element can change it, else -1
};

// Recently built callers tuples, reused while the same four codes recur.
enum { ZEL_CALLERS_CACHE_SIZE = 64 };

// Per-module state. The host allocates it zero-filled before exec runs, so
// every field's zero value means "not there yet".
struct ZelNative_State {
    ZelRunningMode zel_running_mode;
    PyObject* aggregations_active;
    PyObject* aggregations_inactive;
    Py_ssize_t code_extra_index;
    // Null while the module holds no key (before exec, after tear-down, after
    // a failed creation); a zero-filled state therefore never names a key.
    Py_tss_t* flow_id_tls_key;
    PyTypeObject* monitor_type;
    PyTypeObject* aggregation_type;
    PyTypeObject* sketchdata_type;
    // Set once the interpreter has handed out code_extra_index; until then,
    // or when it had none left, no code-extra slot is read or written.
    int has_code_extra_index;
    ZelKeyCacheEntry key_cache[ZEL_KEY_CACHE_SIZE];
    PyObject* callers_cache[ZEL_CALLERS_CACHE_SIZE];  // owned tuples of four
    // Counts every change of the active dictionary (swap, take, fork reset,
    // clear), so that an accounting which ran Python code can tell whether
    // the dictionary it found its record in is still the one being filled.
    uint64_t generation;
    // Measured calls that could not be filed, since exec or the fork reset.
    uint64_t lost_calls;
    // At most this many keys in the active dictionary before new keys go to
    // their function's overflow record; 0 means no limit.
    Py_ssize_t key_limit;
    PyObject* overflow;     // owned; the caller and flow of overflow keys
    PyObject* flow_id_var;  // owned ContextVar; its value, when set, wins over the thread's
};

// The state of the module a module function is called on. A module object
// that exec has not run on has no state yet; it reads as a zero-filled one
// (mode ZEL_DISABLED, nothing held), which must never be written.
ZelNative_State* zelnative_module_state(PyObject* module);

static inline int zelnative_get_running_mode(const ZelNative_State* state) {
    return (int)state->zel_running_mode;
}

// Clears the error set, if any, on the measuring path, where nothing may be
// raised into the monitored code. An exception that is not an Exception
// (KeyboardInterrupt, SystemExit: what signal handlers raise) is delivered
// again once the monitored code runs on, instead of being lost.
void zelnative_clear_error(void);

// Who called a frame: either four calling code objects (or None), nearest
// first, with None as caller_function_id; or the empty tuple with the
// function id of the nearest marked caller. Both are new references;
// callers is null only when the tuple could not be built.
struct CallerResult {
    PyObject* callers;
    PyObject* caller_function_id;
};

CallerResult zelnative_get_callers(ZelNative_State* state, PyFrameObject* frame, int amount);
