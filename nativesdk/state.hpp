// The per-module state: what one executed module object holds, how module
// functions and instances of the module's types reach it, and when it is
// live.
#pragma once

#include <stdint.h>

#include "book.hpp"
#include "cache.hpp"
#include "clock.hpp"
#include "common.hpp"

enum ZelRunningMode : uint32_t {
    ZEL_DISABLED = 0,
    ZEL_ENABLED = 1,
    ZEL_STANDBY = 2,
};

enum { ZEL_MONITOR_FREE_LIST = 16 };

// How caller capture walks frames: through the thread's frame records (from
// 3.11 on, once a check found them laid out as expected) or frame objects.
enum ZelFrameWalk : uint8_t {
    ZEL_FRAME_WALK_UNCHECKED = 0,
    ZEL_FRAME_WALK_RECORDS = 1,
    ZEL_FRAME_WALK_OBJECTS = 2,
};

// The runs of measured generators and coroutines under way, by the
// generator's address (an open-addressing table of owned references to run
// records; codemonitor.cpp).
struct ZelCodeRuns {
    PyObject** slots;  // null, a record, or the tombstone
    size_t capacity;   // a power of two, or 0
    size_t used;       // records
    size_t filled;     // records and tombstones
};

// The host allocates it zero-filled when exec runs, so every field's zero
// value means "not there yet".
struct ZelNative_State {
    ZelRunningMode zel_running_mode;
    // The threads doing the package's own work (its exports, its shared
    // files, its report; zel_sdk._mode.OwnWork): a thread whose slot under
    // own_work_key is set starts and ends no measured call. The count of such
    // threads, beside the mode, keeps the slot unread while no thread is at
    // it.
    uint32_t own_work_threads;
    PyObject* aggregations_active;
    PyObject* aggregations_inactive;
    Py_ssize_t code_extra_index;
    // Null while the module holds no key (before exec, after tear-down, after
    // a failed creation); a zero-filled state therefore never names a key.
    Py_tss_t* flow_id_tls_key;
    PyTypeObject* monitor_type;
    PyTypeObject* aggregation_type;
    PyTypeObject* sketchdata_type;
    PyTypeObject* monitored_type;
    PyTypeObject* coroutine_type;
    // Owned: the descriptors of the Monitor's __enter__ and __exit__, then
    // the plain methods the type was made with.
    PyObject* monitor_methods[4];
    // The memory of monitors that were freed, kept for the next ones (no
    // object lives in it: no reference count, no type, not tracked).
    void* monitor_free_list[ZEL_MONITOR_FREE_LIST];
    int monitor_free_count;
    PyTypeObject* monitored_special_type;  // subclass for class and static methods
    PyTypeObject* monitored_generator_type;
    PyTypeObject* monitored_async_generator_type;
    PyTypeObject* monitored_step_type;
    PyTypeObject* monitored_coroutine_generator_type;
    // Counts the function ids recorded on code objects, so that callers
    // captured before a mark can tell they may be out of date.
    uint64_t marks_epoch;
    // Set once the interpreter has handed out code_extra_index; until then,
    // or when it had none left, no code-extra slot is read or written.
    int has_code_extra_index;
    ZelKeyCache key_cache;
    ZelCallersCache callers_cache;
    // Counts every change of the active dictionary (swap, take, fork reset,
    // clear), so that an accounting which ran Python code can tell whether
    // the dictionary it found its record in is still the one being filled.
    uint64_t generation;
    // The records filed since the active dictionary was last handed out,
    // while the module alone holds it (the dictionary is empty meanwhile);
    // moved into it when it is handed out.
    ZelBook book;
    // Counts every change of the book's table, so that a probe which ran
    // Python code (a comparison) can tell whether its slots are still there.
    uint64_t book_version;
    // Measured calls that could not be filed, since exec or the fork reset.
    uint64_t lost_calls;
    // At most this many keys in the active dictionary before new keys go to
    // their function's overflow record; 0 means no limit.
    Py_ssize_t key_limit;
    // Counts the changes of key_limit, so that a remembered record filed
    // under one limit is not used under another.
    uint64_t key_limit_epoch;
    PyObject* overflow;     // owned; the caller and the flow of overflow keys
    PyObject* flow_id_var;  // owned ContextVar; its value, when set, wins over the thread's
    // Whether flow_id_var has been set at all: until then no context can hold
    // a value of it, and monitors skip the look-up (a miss costs about as
    // much as a hit does not).
    bool flow_id_var_used;
    // Whether monitored functions account every call through the key and
    // the dictionary instead of updating the record of their last call.
    bool forget_records;
    // The task caller variable (owned) and its cell type (owned); the hash
    // its mapping files it under; the bitmap node type of mappings
    // (identity only, null until checked).
    PyObject* task_caller_var;
    PyTypeObject* task_caller_type;
    PyTypeObject* hamt_bitmap_type;
    uint32_t task_caller_hash;
    // Whether a monitored coroutine has set the variable: until then no
    // context holds a cell, and caller captures skip the look-up.
    bool task_caller_var_used;
    // Whether cells seen by one context alone are changed in place (the
    // interpreter's layouts checked).
    bool task_caller_in_place;
    // Whether monitored coroutines leave the variable alone.
    bool task_callers_off;
    // The clock behind the durations, chosen and calibrated by exec.
    ZelClock clock;
    ZelFrameWalk frame_walk;
    // Whether capture walks frame objects even where the records could be
    // walked (for measuring and testing the walk).
    bool frame_records_off;
    // Null while the module holds no key, as flow_id_tls_key.
    Py_tss_t* own_work_key;
    // Measuring by code (codemonitor.hpp): the runs under way, the type of
    // their records (owned), whether the interpreter's frame layouts were
    // confirmed on this interpreter, and the type of the items an
    // asynchronous generator yields as the interpreter wraps them (identity
    // only, null until seen).
    ZelCodeRuns code_runs;
    PyTypeObject* code_run_type;
    bool code_frames_confirmed;
    PyTypeObject* async_gen_item_type;
    // Called (owned; null: none) as notice(function_id, code, result) the
    // first time a measured plain function returns a generator, a
    // coroutine or an asynchronous generator, whose work its call did not
    // measure.
    PyObject* code_result_notice;
};

// Read in place of the state of a module object that exec has not run on:
// it reads as mode ZEL_DISABLED with nothing held, and is never written.
inline ZelNative_State zelstate_unexecuted{};

// The state of a module object, from a module function or a host hook.
static inline ZelNative_State* zelstate_from_module(PyObject* module) {
    ZelNative_State* state = (ZelNative_State*)PyModule_GetState(module);
    return state != nullptr ? state : &zelstate_unexecuted;
}

// The state of the module whose type an instance has. Correct only for
// instances of the module's own types, whose first attribute (`_module`, set
// up by the type factory) carries the module.
static inline ZelNative_State* zelstate_from_instance(PyObject* obj) {
    return (ZelNative_State*)PyModule_GetState((PyObject*)Py_TYPE(obj)->tp_getset[0].closure);
}

// The same, from the type of such an instance.
static inline ZelNative_State* zelstate_from_instance_type(PyTypeObject* type) {
    return (ZelNative_State*)PyModule_GetState((PyObject*)type->tp_getset[0].closure);
}

// Whether exec has filled the state and clear has not emptied it: the one
// test before a module function writes to it. A false answer has set
// RuntimeError.
static inline bool zelstate_is_live(const ZelNative_State* state) {
    if (ZEL_LIKELY(state->aggregations_active != nullptr &&
                   state->aggregations_inactive != nullptr)) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError, "Module state is not initialized");
    return false;
}

// Whether the calling thread is doing the package's own work.
static inline bool zelstate_in_own_work(const ZelNative_State* state) {
    return state->own_work_threads != 0 && state->own_work_key != nullptr &&
           PyThread_tss_get(state->own_work_key) != nullptr;
}

// The running mode for the calls of the calling thread: ZEL_DISABLED while it
// does the package's own work.
static inline int zelstate_running_mode(const ZelNative_State* state) {
    if (ZEL_UNLIKELY(state->own_work_threads != 0) && zelstate_in_own_work(state)) {
        return ZEL_DISABLED;
    }
    return (int)state->zel_running_mode;
}

// Empties both identity caches; called whenever the dictionaries change hands.
static inline void zelstate_release_caches(ZelNative_State* state) {
    zelcache_key_clear(&state->key_cache);
    zelcache_callers_clear(&state->callers_cache);
}
