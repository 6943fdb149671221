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
// The exception name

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
    // A class of the plain metaclass reads its __name__ from its heap type
    // (what type.__name__ returns): no look-up, no string made.
    if (PyType_Check(exception_type) && Py_TYPE(exception_type) == &PyType_Type &&
        PyType_HasFeature((PyTypeObject*)exception_type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject* name = ((PyHeapTypeObject*)exception_type)->ht_name;
        if (name != nullptr && PyUnicode_CheckExact(name)) {
            return Py_NewRef(name);
        }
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

// ---------------------------------------------------------------------------
// The call added to its record

static inline bool has_short_key(const ZelCall* call) {
    return call->caller_function_id != Py_None;
}

// Adds the call to a tally. Nothing here runs Python code (the exception
// name is an exact str, the counts grow without allocating objects, the
// exceptions dict was made before), so no other thread can take the record
// in between.
static ZEL_ALWAYS_INLINE void add_call(ZelNative_State* state, ZelTally* tally,
                                       const ZelCall* call) {
    uint64_t total = call->duration;
    tally->total_time += total;
    tally->total_calls += 1;
    tally->total_squared_time += (double)total * (double)total;
    if (total != 0 && ZEL_UNLIKELY(zelaggregation_count(state, tally, total) < 0)) {
        zel_clear_error();
    }
    if (call->exception_name != nullptr) {
        zelaggregation_count_exception(tally, call->exception_name);
    }
    if (ZEL_UNLIKELY(call->nested) && zelaggregation_count_nested(state, tally, total) < 0) {
        zel_clear_error();
    }
}

// Where a record is: an Aggregation (held by whoever holds the Place), or an
// entry of the active book (by its index + 1, good while the generation
// stays the same; the entries may move when the book grows).
struct Place {
    PyObject* record;
    Py_ssize_t entry;
};

static inline ZelTally* tally_at(ZelNative_State* state, Place place) {
    return place.record != nullptr ? &((ZelAggregation*)place.record)->tally
                                   : &state->book.entries[place.entry - 1].tally;
}

// add_call into the record of `place`, filed in the dictionary or book of
// `generation`: false, with nothing added, when making its exceptions dict
// ran code during which the dictionaries changed hands.
static ZEL_ALWAYS_INLINE bool add_call_at(ZelNative_State* state, Place place,
                                          const ZelCall* call, uint64_t generation) {
    if (ZEL_UNLIKELY(call->exception_name != nullptr &&
                     !zelaggregation_exceptions_ready(tally_at(state, place)))) {
        Ref held = Ref::borrow(place.record);
        zelaggregation_prepare_exceptions(tally_at(state, place));
        if (state->generation != generation) {
            return false;
        }
    }
    add_call(state, tally_at(state, place), call);
    return true;
}

// ---------------------------------------------------------------------------
// Keys in a dictionary

// Elements whose hash and comparison are the interpreter's alone: no code of
// the user's runs, and the value cannot change while a key holds it.
static inline bool is_plain(PyObject* obj) {
    return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) ||
           PyBool_Check(obj);
}

// The key's hash, if it may be remembered, else -1.
static Py_hash_t fixed_key_hash(PyObject* key) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(key); i < n; i++) {
        if (!is_plain(PyTuple_GET_ITEM(key, i))) {
            return -1;
        }
    }
    return PyObject_Hash(key);  // cannot fail for these elements
}

// The record filed under the key in `dict` (held by the caller), or a new
// one filed there: a new reference; null with an error set on failure, or
// null with no error when the dictionaries changed hands (the generation
// moved on) before anything was filed. A key that is new while the
// dictionary already holds key_limit keys is filed under its function's
// overflow key instead. Hashing and comparing key elements and making the
// record can run Python code, and with it other threads.
static PyObject* file_in_dict(ZelNative_State* state, PyObject* dict, PyObject* key,
                              Py_hash_t hash, const ZelCall* call, uint64_t generation) {
    PyObject* found = hash != -1 ? zelcompat_dict_get_known_hash(dict, key, hash)
                                 : PyDict_GetItemWithError(dict, key);
    if (ZEL_LIKELY(found != nullptr)) {
        return Py_NewRef(found);
    }
    if (PyErr_Occurred() || state->generation != generation) {
        return nullptr;
    }
    bool is_short = has_short_key(call);
    ZelRecordKind kind = is_short ? ZEL_RECORD_SHORT : ZEL_RECORD_LONG;
    PyObject* caller = is_short ? call->caller_function_id : call->callers;
    PyObject* flow_id = call->flow_id;
    Ref overflow = Ref::borrow(state->overflow);
    Ref overflow_key;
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
        kind = ZEL_RECORD_OVERFLOW;
        caller = overflow.get();
        flow_id = overflow.get();
    }
    Ref fresh = Ref::steal(
        (PyObject*)zelaggregation_new(state, kind, call->function_id, caller, flow_id, call->code_obj));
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

// ---------------------------------------------------------------------------
// The book

// The hash of an element of a key (user code may run for other than plain
// elements); -1 with an error set on failure.
static inline Py_hash_t part_hash(PyObject* obj) {
    Py_hash_t hash = zelcompat_cached_str_hash(obj);
    return hash != -1 ? hash : PyObject_Hash(obj);
}

static inline Py_hash_t combine(Py_hash_t a, Py_hash_t b, Py_hash_t c, int kind) {
    Py_uhash_t h = (Py_uhash_t)a * 1000003u ^ (Py_uhash_t)b;
    h = h * 1000003u ^ (Py_uhash_t)c;
    h = h * 1000003u ^ (Py_uhash_t)kind;
    return (Py_hash_t)(h ^ (h >> 29));
}

// The callers of a long key hash by their identity: the book tells chains of
// distinct code objects apart (the dictionary merges those with equal names,
// files and lines when the book is moved into it).
static inline Py_hash_t callers_hash(PyObject* callers) {
    return (Py_hash_t)zelcache_mix(PyTuple_GET_ITEM(callers, 0), PyTuple_GET_ITEM(callers, 1),
                                   PyTuple_GET_ITEM(callers, 2), PyTuple_GET_ITEM(callers, 3));
}

// The parts of a key as the book files it.
struct BookKey {
    ZelRecordKind kind;
    PyObject* function_id;
    PyObject* caller;
    PyObject* flow_id;
    Py_hash_t hash;
};

// Whether the entry is filed under these very objects.
static inline bool book_holds(const ZelBookEntry* entry, const BookKey* key) {
    if (entry->tally.kind != key->kind || entry->function_id != key->function_id ||
        entry->flow_id != key->flow_id) {
        return false;
    }
    return key->kind == ZEL_RECORD_LONG ? zelcache_same_callers(entry->caller, key->caller)
                                        : entry->caller == key->caller;
}

// 1 when the parts (held by the caller) are those of a key equal to this
// one, 0 when not, -1 with an error set: compared as the dictionary compares
// them (their __eq__ may run code), a long key's callers by identity.
static int parts_match(uint8_t kind, PyObject* const mine[3], const BookKey* key) {
    if (kind != key->kind) {
        return 0;
    }
    if (key->kind == ZEL_RECORD_LONG && !zelcache_same_callers(mine[1], key->caller)) {
        return 0;
    }
    PyObject* theirs[3] = {key->function_id, key->caller, key->flow_id};
    for (int i = 0; i < 3; i++) {
        if (mine[i] == theirs[i] || (i == 1 && key->kind == ZEL_RECORD_LONG)) {
            continue;
        }
        int equal = PyObject_RichCompareBool(mine[i], theirs[i], Py_EQ);
        if (equal <= 0) {
            return equal;
        }
    }
    return 1;
}

enum ProbeOutcome { PROBE_FOUND, PROBE_ABSENT, PROBE_AGAIN, PROBE_FAILED };

// Looks the key up in the book: *found (the entry's index + 1) for
// PROBE_FOUND; PROBE_AGAIN when a comparison ran code during which the book
// or the generation changed.
static ProbeOutcome book_probe(ZelNative_State* state, const BookKey* key, Py_ssize_t* found) {
    uint64_t version = state->book_version;
    uint64_t generation = state->generation;
    uint32_t low = (uint32_t)key->hash;
    for (size_t i = (size_t)key->hash;; i++) {
        const ZelBook* book = &state->book;
        if (book->slots == nullptr) {
            return PROBE_ABSENT;
        }
        ZelBookSlot slot = book->slots[i & book->mask];
        if (slot.entry == 0) {
            return PROBE_ABSENT;
        }
        if (slot.hash != low) {
            continue;
        }
        const ZelBookEntry* entry = &book->entries[slot.entry - 1];
        if (entry->hash != key->hash) {
            continue;
        }
        if (ZEL_LIKELY(book_holds(entry, key))) {
            *found = (Py_ssize_t)slot.entry;
            return PROBE_FOUND;
        }
        // The parts are held while they are compared: the code that runs
        // may take the book, and with it the entry.
        Ref held[3] = {Ref::borrow(entry->function_id), Ref::borrow(entry->caller),
                       Ref::borrow(entry->flow_id)};
        PyObject* parts[3] = {held[0].get(), held[1].get(), held[2].get()};
        int matches = parts_match(entry->tally.kind, parts, key);
        if (state->book_version != version || state->generation != generation) {
            zel_clear_error();
            return PROBE_AGAIN;
        }
        if (matches < 0) {
            return PROBE_FAILED;
        }
        if (matches > 0) {
            *found = (Py_ssize_t)slot.entry;
            return PROBE_FOUND;
        }
    }
}

// Room for one more entry and its slot; runs no Python code. False, with
// MemoryError set, when the book cannot grow (it is as it was).
static bool book_make_room(ZelBook* book) {
    if (book->count == book->capacity) {
        Py_ssize_t grown = book->capacity == 0 ? 16 : book->capacity + book->capacity / 2;
        if (grown > (Py_ssize_t)UINT32_MAX - 1) {
            PyErr_NoMemory();
            return false;
        }
        void* block = PyMem_Malloc((size_t)grown * sizeof(ZelBookEntry) + 64);
        if (block == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        // The entries start on a cache line: each is two lines.
        ZelBookEntry* entries = (ZelBookEntry*)(((uintptr_t)block + 63) & ~(uintptr_t)63);
        if (book->count > 0) {
            memcpy(entries, book->entries, (size_t)book->count * sizeof(ZelBookEntry));
        }
        PyMem_Free(book->block);
        book->block = block;
        book->entries = entries;
        book->capacity = grown;
    }
    size_t slots = book->slots == nullptr ? 0 : book->mask + 1;
    if (3 * ((size_t)book->count + 1) > 2 * slots) {
        size_t grown = slots == 0 ? 64 : 2 * slots;
        ZelBookSlot* table = (ZelBookSlot*)PyMem_Calloc(grown, sizeof(ZelBookSlot));
        if (table == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        for (Py_ssize_t e = 0; e < book->count; e++) {
            size_t j = (size_t)book->entries[e].hash;
            while (table[j & (grown - 1)].entry != 0) {
                j++;
            }
            table[j & (grown - 1)] = ZelBookSlot{(uint32_t)book->entries[e].hash, (uint32_t)e + 1};
        }
        PyMem_Free(book->slots);
        book->slots = table;
        book->mask = grown - 1;
    }
    return true;
}

// Files a new entry for the key (references of its own to the parts and the
// code); runs no Python code. Its index + 1, or 0 with MemoryError set.
static Py_ssize_t book_insert(ZelNative_State* state, const BookKey* key, PyObject* code_obj) {
    ZelBook* book = &state->book;
    if (!book_make_room(book)) {
        return 0;
    }
    Py_ssize_t index = book->count;
    ZelBookEntry* entry = &book->entries[index];
    entry->function_id = Py_NewRef(key->function_id);
    entry->caller = Py_NewRef(key->caller);
    entry->flow_id = Py_NewRef(key->flow_id);
    entry->code_obj = Py_XNewRef(code_obj);
    entry->hash = key->hash;
    zeltally_start(&entry->tally, key->kind);
    size_t i = (size_t)key->hash;
    while (book->slots[i & book->mask].entry != 0) {
        i++;
    }
    book->slots[i & book->mask] = ZelBookSlot{(uint32_t)key->hash, (uint32_t)index + 1};
    book->count++;
    state->book_version++;
    return index + 1;
}

// The entry of the call's key in the book (its index + 1), filed there if it
// is new (past the key limit: its function's overflow record); 0 with an
// error set on failure, or 0 with no error when the dictionaries changed
// hands while Python code ran. Hashing and comparing the key's parts can run
// Python code, and with it other threads.
static Py_ssize_t file_in_book(ZelNative_State* state, const ZelCall* call, uint64_t generation) {
    bool is_short = has_short_key(call);
    BookKey key = {is_short ? ZEL_RECORD_SHORT : ZEL_RECORD_LONG, call->function_id,
                   is_short ? call->caller_function_id : call->callers, call->flow_id, 0};
    Py_hash_t function_hash = part_hash(call->function_id);
    Py_hash_t caller_hash = is_short ? part_hash(call->caller_function_id) : callers_hash(call->callers);
    Py_hash_t flow_hash = part_hash(call->flow_id);
    if (state->generation != generation || PyErr_Occurred()) {
        return 0;
    }
    key.hash = combine(function_hash, caller_hash, flow_hash, key.kind);
    for (int attempt = 0; attempt < 8; attempt++) {
        Py_ssize_t found = 0;
        ProbeOutcome outcome = book_probe(state, &key, &found);
        if (outcome == PROBE_FOUND) {
            return found;
        }
        if (outcome == PROBE_FAILED || state->generation != generation) {
            return 0;
        }
        if (outcome == PROBE_AGAIN) {
            continue;
        }
        PyObject* overflow = state->overflow;
        if (ZEL_UNLIKELY(key.kind != ZEL_RECORD_OVERFLOW && state->key_limit > 0 &&
                         state->book.count >= state->key_limit && overflow != nullptr)) {
            // Past the key limit: the function's overflow record.
            Py_hash_t marker_hash = (Py_hash_t)zelcache_mix(overflow, overflow, overflow);
            key = BookKey{ZEL_RECORD_OVERFLOW, call->function_id, overflow, overflow,
                          combine(function_hash, marker_hash, marker_hash, ZEL_RECORD_OVERFLOW)};
            continue;
        }
        return book_insert(state, &key, call->code_obj);
    }
    PyErr_SetString(PyExc_RuntimeError, "The book kept changing");
    return 0;
}

// Whether calls go to the book: it holds records already, or the active
// dictionary is empty and the module alone holds it (so no one can see
// that the records are not in it yet).
static inline bool book_takes_calls(const ZelNative_State* state) {
    PyObject* dict = state->aggregations_active;
    return state->book.count > 0 || (PyDict_GET_SIZE(dict) == 0 && Py_REFCNT(dict) == 1);
}

// A part's hash where no code computes it: an exact str's kept one, None's;
// -1 otherwise.
static inline Py_hash_t known_hash(PyObject* obj) {
    if (obj == Py_None) {
        return PyObject_Hash(obj);  // the interpreter's own
    }
    return zelcompat_cached_str_hash(obj);
}

void zelaccounting_prefetch_key(ZelNative_State* state, PyObject* function_id, PyObject* callers,
                                PyObject* caller_function_id, PyObject* flow_id) {
    bool is_short = caller_function_id != Py_None;
    if (!is_short && (!PyTuple_CheckExact(callers) || PyTuple_GET_SIZE(callers) != ZEL_MAX_CALLERS)) {
        return;
    }
    PyObject* other = is_short ? caller_function_id : callers;
    ZelKeyCacheEntry* slot = zelcache_key_slot(
        &state->key_cache, function_id, is_short ? caller_function_id : PyTuple_GET_ITEM(callers, 0),
        flow_id);
    const ZelBook* book = &state->book;
    if (zelcache_key_holds(slot, function_id, other, flow_id, is_short)) {
        const char* memory = slot->record != nullptr ? (const char*)&((ZelAggregation*)slot->record)->tally
                             : slot->entry != 0     ? (const char*)&book->entries[slot->entry - 1]
                                                    : nullptr;
        if (memory != nullptr) {
            __builtin_prefetch(memory, 1);
            __builtin_prefetch(memory + 64, 1);
        }
        return;
    }
    if (book->slots == nullptr) {
        return;
    }
    Py_hash_t function_hash = known_hash(function_id);
    Py_hash_t caller_hash = is_short ? known_hash(caller_function_id) : callers_hash(callers);
    Py_hash_t flow_hash = known_hash(flow_id);
    if (function_hash == -1 || caller_hash == -1 || flow_hash == -1) {
        return;
    }
    Py_hash_t hash = combine(function_hash, caller_hash, flow_hash,
                             is_short ? ZEL_RECORD_SHORT : ZEL_RECORD_LONG);
    uint32_t low = (uint32_t)hash;
    for (size_t i = (size_t)hash, probes = 0; probes < 8; i++, probes++) {
        ZelBookSlot found = book->slots[i & book->mask];
        if (found.entry == 0) {
            return;
        }
        if (found.hash == low) {
            const char* memory = (const char*)&book->entries[found.entry - 1];
            __builtin_prefetch(memory, 1);
            __builtin_prefetch(memory + 64, 1);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Filing

// Where a call was filed (the record a new reference, or the entry), for a
// caller that adds its next calls of the same key to the record itself when
// it may (`rememberable`: no one but the module could reach the record's
// place).
struct Filed {
    Place place;
    uint64_t generation;
    uint64_t key_limit_epoch;
    bool rememberable;
};

// Updates are made only in the dictionary (or book) that is active once all
// the Python code that filing may run has run: when the dictionaries changed
// hands meanwhile, the call is filed again in the new active one, so that
// nothing lands in a dictionary a reader may already have read.
enum { ZEL_FILING_ATTEMPTS = 4 };

static void account_filed(ZelNative_State* state, const ZelCall* call, Filed* filed) {
    // The captures belong together (entry stores them as one), but the
    // callers tuple is never read past its length whatever happened.
    bool is_short = has_short_key(call);
    if (ZEL_UNLIKELY(!is_short && (!PyTuple_Check(call->callers) ||
                                   PyTuple_GET_SIZE(call->callers) != ZEL_MAX_CALLERS))) {
        state->lost_calls++;
        return;
    }
    PyObject* other = is_short ? call->caller_function_id : call->callers;
    ZelKeyCacheEntry* slot = zelcache_key_slot(
        &state->key_cache, call->function_id,
        is_short ? call->caller_function_id : PyTuple_GET_ITEM(call->callers, 0), call->flow_id);
    bool cached = zelcache_key_holds(slot, call->function_id, other, call->flow_id, is_short);
    // The cache is emptied whenever the dictionaries change hands or the key
    // limit changes, and keeps a record only where no one else could reach
    // the record's place: a cached record is this call's.
    if (ZEL_LIKELY(cached && (slot->record != nullptr || slot->entry != 0))) {
        Place place = {slot->record, slot->entry};
        Ref held = Ref::borrow(place.record);
        uint64_t generation = state->generation;
        if (ZEL_LIKELY(add_call_at(state, place, call, generation))) {
            if (filed != nullptr) {
                *filed = Filed{{held.release(), place.entry}, generation, state->key_limit_epoch, true};
            }
            return;
        }
        cached = false;
    }
    for (int attempt = 0; attempt < ZEL_FILING_ATTEMPTS; attempt++) {
        uint64_t generation = state->generation;
        uint64_t key_limit_epoch = state->key_limit_epoch;
        if (ZEL_UNLIKELY(state->aggregations_active == nullptr)) {
            return;  // the module is being torn down
        }
        bool in_book = book_takes_calls(state);
        // A dictionary that get_and_swap_aggregations handed out and made
        // active again is still held by its receiver, who may empty it (no
        // generation tells): its records are remembered only once the
        // module alone holds it.
        bool rememberable = in_book || Py_REFCNT(state->aggregations_active) == 1;
        Ref key;
        Py_hash_t hash = -1;
        Ref record;
        Py_ssize_t entry = 0;
        if (in_book) {
            entry = file_in_book(state, call, generation);
        } else {
            if (cached && slot->key != nullptr) {
                key = Ref::borrow(slot->key);
                hash = slot->hash;
            } else {
                key = Ref::steal(zelaggregation_key(
                    is_short ? ZEL_RECORD_SHORT : ZEL_RECORD_LONG, call->function_id,
                    is_short ? call->caller_function_id : call->callers, call->flow_id));
                if (!key) {
                    break;
                }
                hash = fixed_key_hash(key.get());
            }
            Ref dict = Ref::borrow(state->aggregations_active);
            record = Ref::steal(file_in_dict(state, dict.get(), key.get(), hash, call, generation));
        }
        if (ZEL_UNLIKELY(state->generation != generation)) {
            zel_clear_error();
            cached = false;
            continue;
        }
        if (ZEL_UNLIKELY(!record && entry == 0)) {
            break;
        }
        if (ZEL_UNLIKELY(record && Py_TYPE(record.get()) != state->aggregation_type)) {
            break;  // something else was filed under the key from Python
        }
        Place place = {record.get(), entry};
        if (ZEL_UNLIKELY(!add_call_at(state, place, call, generation))) {
            cached = false;
            continue;
        }
        // Cached for the next calls of these objects; the slot is looked up
        // again (the code run above may have changed the cache).
        slot = zelcache_key_slot(
            &state->key_cache, call->function_id,
            is_short ? call->caller_function_id : PyTuple_GET_ITEM(call->callers, 0),
            call->flow_id);
        zelcache_key_store(slot, call->function_id, other, call->flow_id, key.get(),
                           rememberable ? record.get() : nullptr, rememberable ? entry : 0, hash);
        // An overflow record is handed out with the limit it was filed
        // under: a changed limit may file the key on its own.
        if (filed != nullptr) {
            *filed = Filed{{record.release(), entry}, generation, key_limit_epoch, rememberable};
        }
        return;
    }
    zel_clear_error();
    state->lost_calls++;
}

void zelaccounting_account_call(ZelNative_State* state, const ZelCall* call) {
    account_filed(state, call, nullptr);
    zel_clear_error();
}

// ---------------------------------------------------------------------------
// The remembered record

// Remembers where the call was filed (taking over the record's reference).
// What was remembered before is released once the new memory is whole: a
// release can run code that accounts through it again.
// The record a remembered one names, as a Place (borrowed).
static inline Place remembered_place(const ZelRemembered* remembered) {
    PyObject* record = remembered->record;
    return zelaccounting_is_entry(record) ? Place{nullptr, (Py_ssize_t)((uintptr_t)record >> 1)}
                                          : Place{record, 0};
}

// The remembered record's own reference, taken off it (null for an entry).
static inline Ref take_remembered_record(ZelRemembered* remembered) {
    PyObject* record = remembered->record;
    remembered->record = nullptr;
    return Ref::steal(zelaccounting_is_entry(record) ? nullptr : record);
}

static void remember(ZelNative_State* state, ZelRemembered* remembered, const ZelCall* call,
                     Filed* filed) {
    Ref old[4] = {take_remembered_record(remembered), Ref::steal(remembered->callers),
                  Ref::steal(remembered->caller_function_id), Ref::steal(remembered->flow_id)};
    remembered->record = filed->place.record != nullptr
                             ? filed->place.record
                             : (PyObject*)(((uintptr_t)filed->place.entry << 1) | 1);
    remembered->callers = Py_NewRef(call->callers);
    remembered->caller_function_id = Py_NewRef(call->caller_function_id);
    remembered->flow_id = Py_NewRef(call->flow_id);
    remembered->generation = filed->generation;
    remembered->key_limit_epoch = filed->key_limit_epoch;
    remembered->memory = tally_at(state, filed->place);
}

void zelaccounting_forget(ZelRemembered* remembered) {
    Ref old[4] = {take_remembered_record(remembered), Ref::steal(remembered->callers),
                  Ref::steal(remembered->caller_function_id), Ref::steal(remembered->flow_id)};
    remembered->callers = nullptr;
    remembered->caller_function_id = nullptr;
    remembered->flow_id = nullptr;
    remembered->memory = nullptr;
}

void zelaccounting_account_remembered(ZelNative_State* state, ZelRemembered* remembered,
                                      const ZelCall* call) {
    if (ZEL_UNLIKELY(state->forget_records)) {
        zelaccounting_account_call(state, call);
        return;
    }
    // The identity tests are sound because the remembered record holds what
    // they compare against; the generation, because every change of the
    // active dictionary moves it on (and with it any entry of the book); the
    // key limit's epoch, because a changed limit may file the key elsewhere.
    uint64_t generation = state->generation;
    if (ZEL_LIKELY(remembered->callers != nullptr && remembered->generation == generation &&
                   remembered->key_limit_epoch == state->key_limit_epoch &&
                   remembered->callers == call->callers &&
                   remembered->caller_function_id == call->caller_function_id &&
                   remembered->flow_id == call->flow_id)) {
        Place place = remembered_place(remembered);
        if (ZEL_LIKELY(call->exception_name == nullptr)) {
            ZelTally* tally = tally_at(state, place);
            remembered->memory = tally;
            add_call(state, tally, call);
            return;
        }
        Ref held = Ref::borrow(place.record);
        if (add_call_at(state, place, call, generation)) {
            return;
        }
    }
    Filed filed = {{nullptr, 0}, 0, 0, false};
    account_filed(state, call, &filed);
    zel_clear_error();
    if (filed.place.record == nullptr && filed.place.entry == 0) {
        return;
    }
    if (filed.rememberable) {
        remember(state, remembered, call, &filed);
    } else {
        Py_XDECREF(filed.place.record);
    }
}

// ---------------------------------------------------------------------------
// The book moved into the dictionary handed out

// Releases what an entry holds, emptied first (a release can run code).
static void release_entry(ZelBookEntry* entry) {
    PyObject* parts[4] = {entry->function_id, entry->caller, entry->flow_id, entry->code_obj};
    entry->function_id = entry->caller = entry->flow_id = entry->code_obj = nullptr;
    zelaggregation_release_tally(&entry->tally);
    for (PyObject* part : parts) {
        Py_XDECREF(part);
    }
}

void zelaccounting_drop_book(ZelBook* taken) {
    ZelBook book = zelbook_take(taken);
    PyMem_Free(book.slots);
    for (Py_ssize_t i = 0; i < book.count; i++) {
        release_entry(&book.entries[i]);
    }
    PyMem_Free(book.block);
}

void zelaccounting_settle(ZelNative_State* state, ZelBook* taken, PyObject* dict) {
    ZelBook book = zelbook_take(taken);
    PyMem_Free(book.slots);  // only the entries are read from here on
    book.slots = nullptr;
    Ref held_dict = Ref::borrow(dict);
    // In the order the records were filed, as a dictionary would hold them
    // (readers that keep the first keys of a collection rely on it).
    for (Py_ssize_t i = 0; i < book.count; i++) {
        ZelBookEntry* entry = &book.entries[i];
        uint64_t calls = entry->tally.total_calls;
        ZelRecordKind kind = (ZelRecordKind)entry->tally.kind;
        Ref record = Ref::steal((PyObject*)zelaggregation_new(state, kind, entry->function_id,
                                                             entry->caller, entry->flow_id,
                                                             entry->code_obj, &entry->tally));
        Ref key;
        if (record) {
            key = Ref::steal(
                zelaggregation_key(kind, entry->function_id, entry->caller, entry->flow_id));
        }
        release_entry(entry);
        PyObject* filed = key ? PyDict_SetDefault(dict, key.get(), record.get()) : nullptr;
        if (filed == record.get()) {
            continue;
        }
        if (filed != nullptr && Py_TYPE(filed) == state->aggregation_type) {
            // Held: merging can make an exceptions dict, and so run code.
            Ref other = Ref::borrow(filed);
            zelaggregation_merge(&((ZelAggregation*)filed)->tally,
                                 &((ZelAggregation*)record.get())->tally);
        } else {
            state->lost_calls += calls;
        }
        zel_clear_error();
    }
    PyMem_Free(book.block);
}
