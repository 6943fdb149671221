// The accounting that files a measured call under its key, which every way
// of measuring a call shares: the record of the key (found through the key
// cache, the book or the active dictionary) and the call added to it; the
// book moved into the dictionary when it is handed out; and the remembered
// record, through which a caller that measures the same calls again (a
// monitored function, its coroutines, a measured code object) updates the
// record of its last call directly.
#pragma once

#include "state.hpp"

// ---------------------------------------------------------------------------
// Calls under way in a thread
//
// Each thread counts, by function id (its identity), the measured calls of
// that id under way in it: a call that starts while the count is not zero is
// nested in another call of the same function, however far down the stack
// and through whatever frames (callbacks, unmonitored code). The report's
// totals add up the calls that are not (the outermost ones), so a function
// reached again through other frames is counted once. Every way of measuring
// counts its call from its start to its end on one thread: the decorator
// around its C call, a coroutine or generator around each of its steps (a
// step can suspend only by returning), a Monitor from __enter__ to __exit__.

// A thread's counts: open addressing by the id's address, entries kept with
// a count of zero until the table fills (an address is never read through,
// so a stale one is harmless). Made on the thread's first measured call; at
// the thread's end it goes to a list of tables for new threads, its serial
// moved on, so that a mark left from before is recognised.
struct ZelNestingEntry {
    PyObject* function_id;
    uintptr_t count;
};

struct ZelNestingTable {
    ZelNestingEntry* entries;
    uint32_t mask;  // capacity - 1 (a power of two)
    uint32_t used;  // entries with an id, a count of zero included
    uint64_t serial;  // read and written atomically: a thread's end moves it on
    ZelNestingTable* next_free;
};

// The table of the calling thread (null until its first measured call).
ZEL_TLS_INITIAL_EXEC extern __thread ZelNestingTable* zelaccounting_thread_nesting;

// What a call's start counted, for its end to take back: the table (null:
// nothing counted), its serial then and the id.
struct ZelNesting {
    ZelNestingTable* table;
    uint64_t serial;
    PyObject* function_id;
};

// The slow paths: the thread's first table, a new id, a full table; an end
// in another thread than the start.
bool zelaccounting_nesting_enter_slow(ZelNesting* mark, PyObject* function_id);
void zelaccounting_nesting_leave_elsewhere(ZelNestingTable* table, uint64_t serial,
                                           PyObject* function_id);

static inline uint32_t zelaccounting_nesting_slot(PyObject* function_id, uint32_t mask) {
    uintptr_t bits = (uintptr_t)function_id >> 4;
    return (uint32_t)((bits * 0x9E3779B97F4A7C15ull) >> 40) & mask;
}

// The entry of `function_id` in `table`, or the free entry where it would
// go (function_id null), or null when the table is too full to add one.
static inline ZelNestingEntry* zelaccounting_nesting_find(ZelNestingTable* table,
                                                          PyObject* function_id) {
    uint32_t mask = table->mask;
    uint32_t slot = zelaccounting_nesting_slot(function_id, mask);
    for (;;) {
        ZelNestingEntry* entry = &table->entries[slot];
        if (ZEL_LIKELY(entry->function_id == function_id || entry->function_id == nullptr)) {
            return entry;
        }
        slot = (slot + 1) & mask;
    }
}

// A call of `function_id` starts in this thread: counted as under way, and
// whether it is nested in another call of that id under way in this thread
// (false when it cannot be counted: then it is taken as outermost, mark
// empty). Never raises; runs no Python code.
static inline bool zelaccounting_nesting_enter(ZelNesting* mark, PyObject* function_id) {
    ZelNestingTable* table = zelaccounting_thread_nesting;
    if (ZEL_LIKELY(table != nullptr)) {
        ZelNestingEntry* entry = zelaccounting_nesting_find(table, function_id);
        if (ZEL_LIKELY(entry->function_id != nullptr)) {
            mark->table = table;
            mark->serial = __atomic_load_n(&table->serial, __ATOMIC_RELAXED);
            mark->function_id = function_id;
            return entry->count++ != 0;
        }
    }
    return zelaccounting_nesting_enter_slow(mark, function_id);
}

// The call counted by `mark` ends (nothing when nothing was counted).
static inline void zelaccounting_nesting_leave(ZelNesting* mark) {
    ZelNestingTable* table = mark->table;
    if (table == nullptr) {
        return;
    }
    mark->table = nullptr;
    if (ZEL_LIKELY(table == zelaccounting_thread_nesting)) {
        ZelNestingEntry* entry = zelaccounting_nesting_find(table, mark->function_id);
        if (ZEL_LIKELY(entry->function_id != nullptr && entry->count != 0)) {
            entry->count--;
        }
        return;
    }
    zelaccounting_nesting_leave_elsewhere(table, mark->serial, mark->function_id);
}

// Whether a call of `function_id` is under way in this thread, counting
// nothing: for a call that can suspend in the middle without returning (a
// Monitor in a generator's or coroutine's frame), which leaves the count to
// what runs on the stack.
static inline bool zelaccounting_nesting_peek(PyObject* function_id) {
    ZelNestingTable* table = zelaccounting_thread_nesting;
    if (table == nullptr) {
        return false;
    }
    ZelNestingEntry* entry = zelaccounting_nesting_find(table, function_id);
    return entry->function_id != nullptr && entry->count != 0;
}

// In a forked child: the list of tables for new threads starts empty (its
// lock may have been held by a thread that does not exist there).
void zelaccounting_nesting_after_fork(void);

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
    // Started while a call of the same function id was under way in its
    // thread (see zelaccounting_nesting_enter): counted among the record's
    // nested calls too.
    bool nested;
};

// The name a call that ended by an exception of `exception_type` (the
// exception itself, or null when it is not at hand) is counted under: its
// __name__ as an exact str (a new reference), or null with no error set when
// there is none to count. A SystemExit whose code is None or 0 is a clean end
// of the program, not an error; a non-zero code is one. Runs no code of the
// exception's.
PyObject* zelaccounting_exception_name(PyObject* exception_type, PyObject* exception);

// Files the call under its key and adds it to that record. Never raises: a
// call that cannot be filed is counted in state->lost_calls.
void zelaccounting_account_call(ZelNative_State* state, const ZelCall* call);

// The remembered record: where the last call of a caller was filed, which
// its next calls of the same callers and flow update with no key, cache or
// book look-up, as long as the dictionaries have not changed hands since
// (the generation tells) nor the key limit changed (its epoch tells). Only a
// record that no one but the module could reach is remembered: an entry of
// the book (by its place), or an Aggregation (owned) of an active dictionary
// the module alone held. With it, owned, the callers, caller's function id
// and flow id of the call, compared by identity. Zero-filled, it remembers
// nothing (zelaccounting_remembers tells).
struct ZelRemembered {
    // The Aggregation (owned), or for an entry of the book its index shifted
    // up one bit with the low bit set (objects' addresses have it clear);
    // null when nothing is remembered.
    PyObject* record;
    PyObject* callers;
    PyObject* caller_function_id;
    PyObject* flow_id;
    uint64_t generation;
    uint64_t key_limit_epoch;
    const void* memory;  // where the record's tally was, asked for ahead (may be stale)
};

// Whether a remembered record is an entry of the book, and which.
static inline bool zelaccounting_is_entry(const PyObject* record) {
    return ((uintptr_t)record & 1) != 0;
}

static inline bool zelaccounting_remembers(const ZelRemembered* remembered) {
    return remembered->callers != nullptr;
}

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
// (the two lines of the record or entry), when it remembers one. A null address is
// not asked for: on some processors that costs a page walk.
static inline void zelaccounting_prefetch(const ZelRemembered* remembered) {
    const char* memory = (const char*)remembered->memory;
    if (memory != nullptr) {
        __builtin_prefetch(memory, 1);
        __builtin_prefetch(memory + 64, 1);
    }
}

// Whether the next call of these parts will be accounted through the
// remembered record (then prefetched by zelaccounting_prefetch).
static inline bool zelaccounting_remembered_for(const ZelRemembered* remembered,
                                                const ZelNative_State* state, PyObject* callers,
                                                PyObject* caller_function_id, PyObject* flow_id) {
    return remembered->callers == callers && remembered->caller_function_id == caller_function_id &&
           remembered->flow_id == flow_id && remembered->generation == state->generation &&
           remembered->key_limit_epoch == state->key_limit_epoch && callers != nullptr;
}

// Asks, before a measured call runs, for the memory its accounting will
// touch when it is done: the record the key cache keeps for these parts, or
// the book entry their key hashes to, so that it arrives while the call runs.
// Reads only what no user code computes (the parts' hashes are used only
// where the interpreter keeps them: str, None); runs no Python code.
void zelaccounting_prefetch_key(ZelNative_State* state, PyObject* function_id, PyObject* callers,
                                PyObject* caller_function_id, PyObject* flow_id);

// The owned references of the remembered record, for a holder's traverse.
static inline int zelaccounting_traverse(const ZelRemembered* remembered, visitproc visit,
                                         void* arg) {
    if (!zelaccounting_is_entry(remembered->record)) {
        Py_VISIT(remembered->record);
    }
    Py_VISIT(remembered->callers);
    Py_VISIT(remembered->caller_function_id);
    Py_VISIT(remembered->flow_id);
    return 0;
}

// Moves the records of a book taken out of the state into `dict` (the
// dictionary handed out), an Aggregation under its key tuple for each, in
// filing order; records whose keys are equal (the book tells long keys apart
// by their code objects, the dictionary by names, files and lines) are
// merged into one. Runs Python code (the keys are hashed); a record that
// cannot be filed counts its calls in lost_calls. Releases the book. Never
// raises.
void zelaccounting_settle(ZelNative_State* state, ZelBook* taken, PyObject* dict);

// Releases a book taken out of the state, its records with it (a fork's
// parent's, a module's being cleared).
void zelaccounting_drop_book(ZelBook* taken);
