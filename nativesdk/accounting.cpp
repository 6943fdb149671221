#include "accounting.hpp"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>

#include "aggregation.hpp"
#include "ref.hpp"
#include "sketch.hpp"

// ---------------------------------------------------------------------------
// Calls under way in a thread: the tables

ZEL_TLS_INITIAL_EXEC __thread ZelNestingTable* zelaccounting_thread_nesting = nullptr;

namespace {

enum { FIRST_CAPACITY = 16 };

// The tables of ended threads, for new ones. A thread ends without the
// interpreter lock, so the list has a lock of its own (held for a few
// instructions, at a thread's first call and its end).
std::atomic_flag free_lock = ATOMIC_FLAG_INIT;
ZelNestingTable* free_tables = nullptr;
uint64_t last_serial = 0;

void lock_free_list() {
    while (free_lock.test_and_set(std::memory_order_acquire)) {
        sched_yield();
    }
}

void unlock_free_list() {
    free_lock.clear(std::memory_order_release);
}

ZelNestingTable* take_table() {
    lock_free_list();
    ZelNestingTable* table = free_tables;
    if (table != nullptr) {
        free_tables = table->next_free;
    }
    unlock_free_list();
    if (table != nullptr) {
        table->next_free = nullptr;
        return table;
    }
    table = (ZelNestingTable*)calloc(1, sizeof(ZelNestingTable));
    ZelNestingEntry* entries =
        table != nullptr ? (ZelNestingEntry*)calloc(FIRST_CAPACITY, sizeof(ZelNestingEntry)) : nullptr;
    if (entries == nullptr) {
        free(table);
        return nullptr;
    }
    table->entries = entries;
    table->mask = FIRST_CAPACITY - 1;
    return table;
}

// Hands the table of an ending thread back: emptied, its serial moved on.
void give_back(ZelNestingTable* table) {
    for (uint32_t i = 0; i <= table->mask; i++) {
        table->entries[i] = {nullptr, 0};
    }
    table->used = 0;
    lock_free_list();
    __atomic_store_n(&table->serial, ++last_serial, __ATOMIC_RELAXED);
    table->next_free = free_tables;
    free_tables = table;
    unlock_free_list();
}

// The thread's table is given back when the thread ends, by the destructor
// of a thread-specific key that holds it (the C library's, so that the
// extension needs no C++ runtime for it).
pthread_key_t table_key;
bool table_key_made = false;
pthread_once_t table_key_once = PTHREAD_ONCE_INIT;

void thread_ended(void* table) {
    zelaccounting_thread_nesting = nullptr;
    give_back((ZelNestingTable*)table);
}

void make_table_key() {
    table_key_made = pthread_key_create(&table_key, thread_ended) == 0;
}

// The entries of calls under way only, in a table of the same capacity, or
// twice it when they fill half of it. False (the table as it was) without
// the memory.
bool make_room(ZelNestingTable* table) {
    uint32_t capacity = table->mask + 1;
    uint32_t live = 0;
    for (uint32_t i = 0; i < capacity; i++) {
        live += table->entries[i].count != 0;
    }
    uint32_t size = live * 2 >= capacity ? capacity * 2 : capacity;
    if (size < capacity) {
        return false;  // 2^32 calls under way
    }
    ZelNestingEntry* entries = (ZelNestingEntry*)calloc(size, sizeof(ZelNestingEntry));
    if (entries == nullptr) {
        return false;
    }
    ZelNestingEntry* old = table->entries;
    table->entries = entries;
    table->mask = size - 1;
    table->used = 0;
    for (uint32_t i = 0; i < capacity; i++) {
        if (old[i].count != 0) {
            ZelNestingEntry* entry = zelaccounting_nesting_find(table, old[i].function_id);
            *entry = old[i];
            table->used++;
        }
    }
    free(old);
    return true;
}

}  // namespace

bool zelaccounting_nesting_enter_slow(ZelNesting* mark, PyObject* function_id) {
    mark->table = nullptr;
    ZelNestingTable* table = zelaccounting_thread_nesting;
    if (table == nullptr) {
        pthread_once(&table_key_once, make_table_key);
        table = take_table();
        if (table == nullptr) {
            return false;
        }
        // Without a key (none left) the table stays with the thread for good.
        if (table_key_made) {
            (void)pthread_setspecific(table_key, table);
        }
        zelaccounting_thread_nesting = table;
    }
    ZelNestingEntry* entry = zelaccounting_nesting_find(table, function_id);
    if (entry->function_id == nullptr) {
        // One free entry is always left, which ends every search.
        if ((table->used + 2) * 4 > (table->mask + 1) * 3) {
            if (!make_room(table)) {
                return false;
            }
            entry = zelaccounting_nesting_find(table, function_id);
        }
        entry->function_id = function_id;
        entry->count = 0;
        table->used++;
    }
    mark->table = table;
    mark->serial = __atomic_load_n(&table->serial, __ATOMIC_RELAXED);
    mark->function_id = function_id;
    return entry->count++ != 0;
}

// A Monitor exited in another thread than it entered: the count goes back
// in the table of the thread it entered in, unless that thread has ended
// (its table then serves another thread, under another serial).
void zelaccounting_nesting_leave_elsewhere(ZelNestingTable* table, uint64_t serial,
                                           PyObject* function_id) {
    if (__atomic_load_n(&table->serial, __ATOMIC_RELAXED) != serial) {
        return;
    }
    ZelNestingEntry* entry = zelaccounting_nesting_find(table, function_id);
    if (entry->function_id != nullptr && entry->count != 0) {
        entry->count--;
    }
}

void zelaccounting_nesting_after_fork(void) {
    free_lock.clear(std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Accounting: the key

static inline bool has_short_key(const ZelCall* call) {
    return call->caller_function_id != Py_None;
}

// (function_id, caller_function_id, flow_id) when a marked caller was found,
// else (function_id, flow_id, then name, file name and first line of each of
// the four callers, None for the missing ones). Null with an error set on
// failure.
static PyObject* aggregation_get_key(const ZelCall* call) {
    if (has_short_key(call)) {
        return PyTuple_Pack(3, call->function_id, call->caller_function_id, call->flow_id);
    }
    Ref key = Ref::steal(PyTuple_New(ZEL_LONG_KEY_LENGTH));
    if (!key) {
        return nullptr;
    }
    PyObject* tuple = key.get();
    PyTuple_SET_ITEM(tuple, 0, Py_NewRef(call->function_id));
    PyTuple_SET_ITEM(tuple, 1, Py_NewRef(call->flow_id));
    for (Py_ssize_t i = 0; i < ZEL_MAX_CALLERS; i++) {
        PyObject* caller = PyTuple_GET_ITEM(call->callers, i);
        PyObject *name = Py_None, *filename = Py_None, *lineno = Py_None;
        Ref line;
        if (caller != Py_None) {
            PyCodeObject* code = (PyCodeObject*)caller;
            name = code->co_name;
            filename = code->co_filename;
            line = Ref::steal(PyLong_FromLong(code->co_firstlineno));
            if (!line) {
                return nullptr;
            }
            lineno = line.get();
        }
        PyTuple_SET_ITEM(tuple, 2 + 3 * i, Py_NewRef(name));
        PyTuple_SET_ITEM(tuple, 3 + 3 * i, Py_NewRef(filename));
        PyTuple_SET_ITEM(tuple, 4 + 3 * i, Py_NewRef(lineno));
    }
    return key.release();
}

// Elements whose hash is computed by the interpreter alone: no code of the
// user's runs, and the value cannot change while the key lives.
static inline bool has_fixed_hash(PyObject* obj) {
    return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) ||
           PyBool_Check(obj);
}

// The key's hash, if it may be remembered, else -1.
static Py_hash_t fixed_key_hash(PyObject* key) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(key); i < n; i++) {
        if (!has_fixed_hash(PyTuple_GET_ITEM(key, i))) {
            return -1;
        }
    }
    return PyObject_Hash(key);  // cannot fail for these elements
}

// The aggregation key of a call, as a new reference: a cached key made of the
// same objects, else a new one, which is then cached. *hash receives the
// key's hash where it may be remembered, else -1.
static PyObject* aggregation_get_cached_key(ZelNative_State* state, const ZelCall* call,
                                            Py_hash_t* hash) {
    *hash = -1;
    bool is_short = has_short_key(call);
    PyObject* other = is_short ? call->caller_function_id : PyTuple_GET_ITEM(call->callers, 0);
    ZelKeyCacheEntry* entry =
        zelcache_key_slot(&state->key_cache, call->function_id, other, call->flow_id);
    if (is_short ? zelcache_key_holds_short(entry, call->function_id, call->caller_function_id,
                                            call->flow_id)
                 : zelcache_key_holds_long(entry, call->function_id, call->callers,
                                           call->flow_id)) {
        *hash = entry->hash;
        return Py_NewRef(entry->key);
    }
    PyObject* key = aggregation_get_key(call);
    if (key != nullptr) {
        *hash = fixed_key_hash(key);
        zelcache_key_store(entry, key, is_short ? nullptr : call->callers, *hash);
    }
    return key;
}

// ---------------------------------------------------------------------------
// Accounting: the record

// Whether an exception of `exception_type` (`exception`, or null) ends the
// program with status 0, reading SystemExit's code where the exception keeps
// it (no attribute look-up, no code run).
static bool clean_exit(PyObject* exception_type, PyObject* exception) {
    if (!PyType_Check(exception_type) ||
        !PyType_IsSubtype((PyTypeObject*)exception_type, (PyTypeObject*)PyExc_SystemExit)) {
        return false;
    }
    if (exception == nullptr || exception == Py_None) {
        return true;  // not made yet: SystemExit() has no code
    }
    if (!PyObject_TypeCheck(exception, (PyTypeObject*)PyExc_SystemExit)) {
        return false;
    }
    PyObject* code = ((PySystemExitObject*)exception)->code;
    if (code == nullptr || code == Py_None) {
        return true;
    }
    if (!PyLong_Check(code)) {
        return false;  // printed, and status 1
    }
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        zel_clear_error();
        return false;
    }
    return value == 0 && overflow == 0;
}

PyObject* zelaccounting_exception_name(PyObject* exception_type, PyObject* exception) {
    if (clean_exit(exception_type, exception)) {
        return nullptr;
    }
    PyObject* name = PyObject_GetAttrString(exception_type, "__name__");
    if (name == nullptr || PyUnicode_CheckExact(name)) {
        zel_clear_error();
        return name;
    }
    if (name == Py_None) {
        Py_DECREF(name);
        return nullptr;
    }
    // A str subclass is copied: its hash and comparison could run code in
    // the middle of the counting. Anything else is counted under its str().
    PyObject* text = PyUnicode_Check(name) ? PyUnicode_FromObject(name) : PyObject_Str(name);
    Py_DECREF(name);
    if (text != nullptr && !PyUnicode_CheckExact(text)) {
        PyObject* exact = PyUnicode_FromObject(text);
        Py_DECREF(text);
        text = exact;
    }
    zel_clear_error();
    return text;
}

static void count_exception(PyObject* exceptions, PyObject* exception_name) {
    // Held while the dict is used, whatever replaces the aggregation's dict.
    Ref held = Ref::borrow(exceptions);
    PyObject* old_count = PyDict_GetItemWithError(exceptions, exception_name);
    if (old_count == nullptr && PyErr_Occurred()) {
        zel_clear_error();
        return;
    }
    // A count that is not an int (it can be set from Python) starts over
    // with this call; one beyond the range of a long stays where it is, as
    // a count at the top does. Nothing here runs Python code.
    long count = 1;
    if (old_count != nullptr && PyLong_Check(old_count)) {
        int overflow = 0;
        long old = PyLong_AsLongAndOverflow(old_count, &overflow);
        if (overflow != 0) {
            return;
        }
        count = old < LONG_MAX ? old + 1 : LONG_MAX;
    }
    Ref new_count = Ref::steal(PyLong_FromLong(count));
    if (!new_count || PyDict_SetItem(exceptions, exception_name, new_count.get()) < 0) {
        zel_clear_error();
    }
}

// Adds the call to its record. Nothing here runs Python code before the
// record holds the call (the exception name is an exact str, the sketch
// grows without allocating objects), so no other thread can take the record
// in between.
static inline void add_to_sketch(ZelNative_State* state, ZelSketchData* sketch, uint64_t total) {
    if (ZEL_LIKELY(sketch != nullptr && Py_TYPE(sketch) == state->sketchdata_type)) {
        Ref held_sketch = Ref::borrow((PyObject*)sketch);
        if (zelsketch_add(sketch, (double)total) < 0) {
            zel_clear_error();
        }
    }
}

// A nested call goes to the record's nested figures too, whose sketch is
// made on the record's first nested call, once the record holds the call
// (making it can run the collector, and with it Python code).
static ZEL_NOINLINE void add_nested(ZelNative_State* state, ZelAggregation* aggregation,
                                    uint64_t total) {
    aggregation->nested_time += total;
    aggregation->nested_calls += 1;
    aggregation->nested_squared_time += (double)total * (double)total;
    if (total == 0) {
        return;
    }
    Ref sketch = Ref::borrow((PyObject*)aggregation->nested_sketch);
    if (!sketch) {
        Ref held = Ref::borrow((PyObject*)aggregation);
        sketch = Ref::steal((PyObject*)zelsketch_new(state, 1.2));
        if (!sketch) {
            zel_clear_error();  // read as a nested call of no duration
            return;
        }
        if (aggregation->nested_sketch == nullptr) {
            aggregation->nested_sketch = (ZelSketchData*)Py_NewRef(sketch.get());
        }
    }
    add_to_sketch(state, (ZelSketchData*)sketch.get(), total);
}

static ZEL_ALWAYS_INLINE void add_call(ZelNative_State* state, ZelAggregation* aggregation,
                                       const ZelCall* call) {
    uint64_t total = call->duration;
    aggregation->total_time += total;
    aggregation->total_calls += 1;
    aggregation->total_squared_time += (double)total * (double)total;
    if (total != 0) {
        add_to_sketch(state, aggregation->sketch_data, total);
    }
    if (call->exception_name != nullptr) {
        PyObject* exceptions = aggregation->exceptions;
        if (exceptions != nullptr && PyDict_Check(exceptions)) {
            count_exception(exceptions, call->exception_name);
        }
    }
    if (ZEL_UNLIKELY(call->nested)) {
        add_nested(state, aggregation, total);
    }
}

// The record filed under the key in `dict` (held by the caller), or a new
// one filed there: a new reference; null with an error set on failure, or
// null with no error when the dictionaries changed hands (the generation
// moved on) before anything was filed. A key that is new while the
// dictionary already holds key_limit keys is filed under its function's
// overflow key instead. Hashing and comparing key elements and making the
// record can run Python code, and with it other threads.
static PyObject* file_record(ZelNative_State* state, PyObject* dict, PyObject* key,
                             Py_hash_t hash, const ZelCall* call, uint64_t generation) {
    PyObject* found = hash != -1 ? zelcompat_dict_get_known_hash(dict, key, hash)
                                 : PyDict_GetItemWithError(dict, key);
    if (ZEL_LIKELY(found != nullptr)) {
        return Py_NewRef(found);
    }
    if (PyErr_Occurred() || state->generation != generation) {
        return nullptr;
    }
    PyObject* callers = call->callers;
    PyObject* caller_function_id = call->caller_function_id;
    PyObject* flow_id = call->flow_id;
    Ref overflow = Ref::borrow(state->overflow);
    Ref overflow_key, empty;
    if (ZEL_UNLIKELY(state->key_limit > 0 && PyDict_GET_SIZE(dict) >= state->key_limit &&
                     overflow)) {
        overflow_key =
            Ref::steal(PyTuple_Pack(3, call->function_id, overflow.get(), overflow.get()));
        if (!overflow_key) {
            return nullptr;
        }
        key = overflow_key.get();
        found = PyDict_GetItemWithError(dict, key);
        if (found != nullptr) {
            return Py_NewRef(found);
        }
        if (PyErr_Occurred() || state->generation != generation) {
            return nullptr;
        }
        empty = Ref::steal(PyTuple_New(0));
        if (!empty) {
            return nullptr;
        }
        callers = empty.get();
        caller_function_id = overflow.get();
        flow_id = overflow.get();
    }
    Ref fresh = Ref::steal((PyObject*)zelaggregation_new(state, call->function_id, callers, flow_id,
                                                         call->code_obj, caller_function_id));
    if (!fresh || state->generation != generation) {
        return nullptr;
    }
    // A record that was filed meanwhile, by another thread or by code that
    // hashing ran, is kept and updated rather than replaced. (Should the
    // dictionaries change hands while this hashes the key once more, the new
    // record stays behind with no call in it; readers skip such records.)
    PyObject* filed = PyDict_SetDefault(dict, key, fresh.get());
    if (filed == nullptr) {
        return nullptr;
    }
    return Py_NewRef(filed);
}

// Updates are made only in the dictionary that is active once all the Python
// code that filing may run has run: when the dictionaries changed hands
// meanwhile, the call is filed again in the new active one, so that nothing
// lands in a dictionary a reader may already have read.
enum { ZEL_FILING_ATTEMPTS = 4 };

static void aggregate_call(ZelNative_State* state, PyObject* key, Py_hash_t hash,
                           const ZelCall* call, ZelFiled* filed) {
    for (int attempt = 0; attempt < ZEL_FILING_ATTEMPTS; attempt++) {
        uint64_t generation = state->generation;
        uint64_t key_limit_epoch = state->key_limit_epoch;
        Ref dict = Ref::borrow(state->aggregations_active);
        if (ZEL_UNLIKELY(!dict)) {
            return;  // the module is being torn down
        }
        Ref record = Ref::steal(file_record(state, dict.get(), key, hash, call, generation));
        if (ZEL_UNLIKELY(state->generation != generation)) {
            zel_clear_error();
            continue;
        }
        if (ZEL_UNLIKELY(!record)) {
            break;
        }
        if (ZEL_UNLIKELY(Py_TYPE(record.get()) != state->aggregation_type)) {
            break;  // something else was filed under the key from Python
        }
        add_call(state, (ZelAggregation*)record.get(), call);
        // An overflow record is handed out with the limit it was filed
        // under: a changed limit may file the key on its own.
        if (filed != nullptr) {
            filed->key = Py_NewRef(key);
            filed->record = record.release();
            filed->generation = generation;
            filed->key_limit_epoch = key_limit_epoch;
        }
        return;
    }
    zel_clear_error();
    state->lost_calls++;
}

void zelaccounting_account_call(ZelNative_State* state, const ZelCall* call) {
    zelaccounting_account_call_filed(state, call, nullptr);
}

void zelaccounting_add_call(ZelNative_State* state, PyObject* record, const ZelCall* call) {
    add_call(state, (ZelAggregation*)record, call);
}

void zelaccounting_account_call_filed(ZelNative_State* state, const ZelCall* call,
                                      ZelFiled* filed) {
    // The captures belong together (entry stores them as one), but the
    // callers tuple is never read past its length whatever happened.
    if (ZEL_UNLIKELY(!has_short_key(call) && (!PyTuple_Check(call->callers) ||
                                              PyTuple_GET_SIZE(call->callers) != ZEL_MAX_CALLERS))) {
        state->lost_calls++;
        return;
    }
    Py_hash_t hash;
    Ref key = Ref::steal(aggregation_get_cached_key(state, call, &hash));
    if (ZEL_LIKELY(key)) {
        aggregate_call(state, key.get(), hash, call, filed);
    } else {
        state->lost_calls++;
    }
    zel_clear_error();
}

// ---------------------------------------------------------------------------
// The remembered record

// The remembered record of a call of these captures, borrowed, or null. The
// identity tests are sound because the remembered key and callers tuple hold
// what they compare against; the generation, because every change of the
// active dictionary moves it on; the key limit's epoch, because a changed
// limit may file the key elsewhere. And only while the active dictionary
// was never handed out by a swap: its receiver may empty it once it is
// active again, which no generation tells (see the state).
static inline PyObject* remembered_record(const ZelRemembered* remembered,
                                          const ZelNative_State* state, const ZelCall* call) {
    bool same = remembered->key != nullptr && remembered->generation == state->generation &&
                !state->active_handed_out &&
                remembered->key_limit_epoch == state->key_limit_epoch &&
                remembered->callers == call->callers &&
                remembered->caller_function_id == call->caller_function_id &&
                remembered->flow_id == call->flow_id;
    return same ? remembered->record : nullptr;
}

// Any object can be stored as a record's sketch: only the module's own
// sketch is read.
static inline void refresh_hints(ZelRemembered* remembered, const ZelNative_State* state) {
    ZelAggregation* record = (ZelAggregation*)remembered->record;
    ZelSketchData* sketch = record != nullptr ? record->sketch_data : nullptr;
    if (sketch != nullptr && Py_TYPE(sketch) != state->sketchdata_type) {
        sketch = nullptr;
    }
    remembered->hints[0] = sketch;
    remembered->hints[1] = sketch != nullptr ? sketch->data : nullptr;
    remembered->hints[2] = sketch != nullptr ? sketch->last_slot : nullptr;
}

// Remembers where the call was filed (taking over the references in
// `filed`). What was remembered before is released once the new memory is
// whole: a release can run code that accounts through it again.
static void remember(ZelRemembered* remembered, const ZelCall* call, ZelFiled* filed) {
    Ref old_key = Ref::steal(remembered->key);
    Ref old_callers = Ref::steal(remembered->callers);
    Ref old_record = Ref::steal(remembered->record);
    PyObject* key = filed->key;
    remembered->key = key;
    remembered->callers = Py_NewRef(call->callers);
    remembered->record = filed->record;
    remembered->generation = filed->generation;
    remembered->key_limit_epoch = filed->key_limit_epoch;
    // The key holds the objects that built it, the call's own (the key
    // cache hands out a key only for these very objects).
    bool is_short = PyTuple_GET_SIZE(key) == 3;
    remembered->caller_function_id = is_short ? PyTuple_GET_ITEM(key, 1) : Py_None;
    remembered->flow_id = PyTuple_GET_ITEM(key, is_short ? 2 : 1);
}

void zelaccounting_forget(ZelRemembered* remembered) {
    Ref old_key = Ref::steal(remembered->key);
    Ref old_callers = Ref::steal(remembered->callers);
    Ref old_record = Ref::steal(remembered->record);
    remembered->key = nullptr;
    remembered->callers = nullptr;
    remembered->record = nullptr;
    remembered->caller_function_id = nullptr;
    remembered->flow_id = nullptr;
    for (const void*& hint : remembered->hints) {
        hint = nullptr;
    }
}

void zelaccounting_account_remembered(ZelNative_State* state, ZelRemembered* remembered,
                                      const ZelCall* call) {
    if (ZEL_UNLIKELY(state->forget_records)) {
        zelaccounting_account_call(state, call);
        return;
    }
    PyObject* record = remembered_record(remembered, state, call);
    if (ZEL_LIKELY(record != nullptr)) {
        add_call(state, (ZelAggregation*)record, call);
        refresh_hints(remembered, state);
        return;
    }
    ZelFiled filed = {nullptr, nullptr, 0, 0};
    zelaccounting_account_call_filed(state, call, &filed);
    if (filed.record != nullptr) {
        remember(remembered, call, &filed);
        refresh_hints(remembered, state);
    }
}
