// Module definition and state, caller capture and the after-fork reset.
#pragma once

#include <stdint.h>

#include "compat.hpp"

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
};

// The state of the module a module function is called on. A module object
// that exec has not run on has no state yet; it reads as a zero-filled one
// (mode ZEL_DISABLED, nothing held), which must never be written.
ZelNative_State* zelnative_module_state(PyObject* module);

static inline int zelnative_get_running_mode(const ZelNative_State* state) {
    return (int)state->zel_running_mode;
}

// Who called a frame: either four calling code objects (or None), nearest
// first, with None as caller_function_id; or the empty tuple with the
// function id of the nearest marked caller. Both are new references;
// callers is null only when the tuple could not be built.
struct CallerResult {
    PyObject* callers;
    PyObject* caller_function_id;
};

CallerResult zelnative_get_callers(ZelNative_State* state, PyFrameObject* frame, int amount);
