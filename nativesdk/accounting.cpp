#include "accounting.hpp"

#include "aggregation.hpp"
#include "ref.hpp"
#include "sketch.hpp"

// ---------------------------------------------------------------------------
// The exception name

PyObject* zelaccounting_exception_name(PyObject* exception_type) {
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

// Adds the call to its record. Nothing here runs Python code (the exception
// name is an exact str, the counts grow without allocating objects, the
// exceptions dict was made before), so no other thread can take the record
// in between.
static ZEL_ALWAYS_INLINE void add_call(ZelNative_State* state, ZelAggregation* record,
                                       const ZelCall* call) {
    uint64_t total = call->duration;
    record->total_time += total;
    record->total_calls += 1;
    record->total_squared_time += (double)total * (double)total;
    if (total != 0 && ZEL_UNLIKELY(zelaggregation_count(state, record, total) < 0)) {
        zel_clear_error();
    }
    if (call->exception_name != nullptr) {
        zelaggregation_count_exception(record, call->exception_name);
    }
}

// add_call into a record filed in the dictionary (or book) of `generation`:
// false, with nothing added, when making its exceptions dict ran code during
// which the dictionaries changed hands.
static ZEL_ALWAYS_INLINE bool add_call_in(ZelNative_State* state, ZelAggregation* record,
                                          const ZelCall* call, uint64_t generation) {
    if (ZEL_UNLIKELY(call->exception_name != nullptr && !zelaggregation_exceptions_ready(record))) {
        Ref held = Ref::borrow((PyObject*)record);
        zelaggregation_prepare_exceptions(record);
        if (state->generation != generation) {
            return false;
        }
    }
    add_call(state, record, call);
    return true;
}

// ---------------------------------------------------------------------------
// Keys in a dictionary

// (function_id, caller_function_id, flow_id) when a marked caller was found,
// else (function_id, flow_id, then name, file name and first line of each of
// the four callers, None for the missing ones). Null with an error set on
// failure.
static PyObject* key_of_call(const ZelCall* call) {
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
    return (Py_hash_t)(h * 1000003u ^ (Py_uhash_t)kind);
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

// Whether the record is filed under these very objects.
static inline bool book_holds(const ZelAggregation* record, const BookKey* key) {
    if (record->kind != key->kind || record->function_id != key->function_id ||
        record->flow_id != key->flow_id) {
        return false;
    }
    return key->kind == ZEL_RECORD_LONG ? zelcache_same_callers(record->caller, key->caller)
                                        : record->caller == key->caller;
}

// 1 when the record is filed under a key equal to this one, 0 when not, -1
// with an error set: its parts compared as the dictionary compares them
// (their __eq__ may run code), a long key's callers by identity. The caller
// holds the record.
static int book_matches(ZelAggregation* record, const BookKey* key) {
    if (record->kind != key->kind) {
        return 0;
    }
    if (key->kind == ZEL_RECORD_LONG && !zelcache_same_callers(record->caller, key->caller)) {
        return 0;
    }
    PyObject* mine[3] = {record->function_id, record->caller, record->flow_id};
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

// Looks the key up in the book: *found (a new reference) for PROBE_FOUND;
// PROBE_AGAIN when a comparison ran code during which the book or the
// generation changed.
static ProbeOutcome book_probe(ZelNative_State* state, const BookKey* key, PyObject** found) {
    uint64_t version = state->book_version;
    uint64_t generation = state->generation;
    for (size_t i = (size_t)key->hash;; i++) {
        const ZelBook* book = &state->book;
        if (book->slots == nullptr) {
            return PROBE_ABSENT;
        }
        ZelBookSlot slot = book->slots[i & book->mask];
        if (slot.record == nullptr) {
            return PROBE_ABSENT;
        }
        if (slot.hash != key->hash) {
            continue;
        }
        if (ZEL_LIKELY(book_holds((ZelAggregation*)slot.record, key))) {
            *found = Py_NewRef(slot.record);
            return PROBE_FOUND;
        }
        Ref held = Ref::borrow(slot.record);
        int matches = book_matches((ZelAggregation*)slot.record, key);
        if (state->book_version != version || state->generation != generation) {
            zel_clear_error();
            return PROBE_AGAIN;
        }
        if (matches < 0) {
            return PROBE_FAILED;
        }
        if (matches > 0) {
            *found = held.release();
            return PROBE_FOUND;
        }
    }
}

// Files a new record in the book (a reference of the book's own); runs no
// Python code. False, with MemoryError set, when the table cannot grow.
static bool book_insert(ZelNative_State* state, PyObject* record, Py_hash_t hash) {
    ZelBook* book = &state->book;
    if (book->count == book->capacity) {
        Py_ssize_t grown = book->capacity == 0 ? 32 : 2 * book->capacity;
        PyObject** order = (PyObject**)PyMem_Realloc(book->order, (size_t)grown * sizeof(PyObject*));
        if (order == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        book->order = order;
        book->capacity = grown;
    }
    size_t slots = book->slots == nullptr ? 0 : book->mask + 1;
    if (10 * ((size_t)book->count + 1) > ZEL_BOOK_LOAD_TENTHS * slots) {
        size_t grown = slots == 0 ? 64 : 2 * slots;
        ZelBookSlot* table = (ZelBookSlot*)PyMem_Calloc(grown, sizeof(ZelBookSlot));
        if (table == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        for (size_t i = 0; i < slots; i++) {
            ZelBookSlot slot = book->slots[i];
            if (slot.record == nullptr) {
                continue;
            }
            size_t j = (size_t)slot.hash;
            while (table[j & (grown - 1)].record != nullptr) {
                j++;
            }
            table[j & (grown - 1)] = slot;
        }
        PyMem_Free(book->slots);
        book->slots = table;
        book->mask = grown - 1;
    }
    size_t i = (size_t)hash;
    while (book->slots[i & book->mask].record != nullptr) {
        i++;
    }
    book->slots[i & book->mask] = ZelBookSlot{hash, record};
    book->order[book->count++] = Py_NewRef(record);
    state->book_version++;
    return true;
}

// The record of the call's key in the book, filed there if it is new (past
// the key limit: its function's overflow record): a new reference; null with
// an error set on failure, or null with no error when the dictionaries
// changed hands while Python code ran. Hashing and comparing the key's parts
// and making the record can run Python code, and with it other threads.
static PyObject* file_in_book(ZelNative_State* state, const ZelCall* call, uint64_t generation) {
    bool is_short = has_short_key(call);
    BookKey key = {is_short ? ZEL_RECORD_SHORT : ZEL_RECORD_LONG,
                   call->function_id,
                   is_short ? call->caller_function_id : call->callers,
                   call->flow_id, 0};
    Py_hash_t function_hash = part_hash(call->function_id);
    Py_hash_t caller_hash = is_short ? part_hash(call->caller_function_id) : callers_hash(call->callers);
    Py_hash_t flow_hash = part_hash(call->flow_id);
    if (state->generation != generation || PyErr_Occurred()) {
        return nullptr;
    }
    key.hash = combine(function_hash, caller_hash, flow_hash, key.kind);
    for (int attempt = 0; attempt < 8; attempt++) {
        PyObject* found = nullptr;
        uint64_t version = state->book_version;
        ProbeOutcome outcome = book_probe(state, &key, &found);
        if (outcome == PROBE_FOUND) {
            return found;
        }
        if (outcome == PROBE_FAILED || state->generation != generation) {
            return nullptr;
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
        Ref overflow_held = Ref::borrow(overflow);  // the key may name it
        Ref fresh = Ref::steal((PyObject*)zelaggregation_new(state, key.kind, key.function_id,
                                                             key.caller, key.flow_id,
                                                             call->code_obj));
        if (!fresh || state->generation != generation) {
            return nullptr;
        }
        if (state->book_version != version) {
            continue;  // filed meanwhile, maybe under this very key: look again
        }
        if (!book_insert(state, fresh.get(), key.hash)) {
            return nullptr;
        }
        return fresh.release();
    }
    PyErr_SetString(PyExc_RuntimeError, "The book kept changing");
    return nullptr;
}

// Whether calls go to the book: it holds records already, or the active
// dictionary is empty and the module alone holds it (so no one can see
// that the records are not in it yet).
static inline bool book_takes_calls(const ZelNative_State* state) {
    PyObject* dict = state->aggregations_active;
    return state->book.count > 0 || (PyDict_GET_SIZE(dict) == 0 && Py_REFCNT(dict) == 1);
}

// ---------------------------------------------------------------------------
// Filing

// Where a call was filed: its record (a new reference), for a caller that
// adds its next calls of the same key to the record itself when it may
// (`rememberable`: no one but the module could reach the record's place).
struct Filed {
    PyObject* record;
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
    ZelKeyCacheEntry* entry = zelcache_key_slot(
        &state->key_cache, call->function_id,
        is_short ? call->caller_function_id : PyTuple_GET_ITEM(call->callers, 0), call->flow_id);
    bool cached = zelcache_key_holds(entry, call->function_id, other, call->flow_id, is_short);
    // The cache is emptied whenever the dictionaries change hands or the key
    // limit changes, and keeps a record only where no one else could reach
    // the record's place: a cached record is this call's.
    if (ZEL_LIKELY(cached && entry->record != nullptr)) {
        Ref record = Ref::borrow(entry->record);
        uint64_t generation = state->generation;
        if (ZEL_LIKELY(add_call_in(state, (ZelAggregation*)record.get(), call, generation))) {
            if (filed != nullptr) {
                *filed = Filed{record.release(), generation, state->key_limit_epoch, true};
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
        bool rememberable = in_book || Py_REFCNT(state->aggregations_active) == 1;
        Ref key;
        Py_hash_t hash = -1;
        Ref record;
        if (in_book) {
            record = Ref::steal(file_in_book(state, call, generation));
        } else {
            if (cached && entry->key != nullptr) {
                key = Ref::borrow(entry->key);
                hash = entry->hash;
            } else {
                key = Ref::steal(key_of_call(call));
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
        if (ZEL_UNLIKELY(!record)) {
            break;
        }
        if (ZEL_UNLIKELY(Py_TYPE(record.get()) != state->aggregation_type)) {
            break;  // something else was filed under the key from Python
        }
        if (ZEL_UNLIKELY(!add_call_in(state, (ZelAggregation*)record.get(), call, generation))) {
            cached = false;
            continue;
        }
        // Cached for the next calls of these objects; the slot is looked up
        // again (the code run above may have changed the cache).
        entry = zelcache_key_slot(
            &state->key_cache, call->function_id,
            is_short ? call->caller_function_id : PyTuple_GET_ITEM(call->callers, 0),
            call->flow_id);
        zelcache_key_store(entry, call->function_id, other, call->flow_id, key.get(),
                           rememberable ? record.get() : nullptr, hash);
        // An overflow record is handed out with the limit it was filed
        // under: a changed limit may file the key on its own.
        if (filed != nullptr) {
            *filed = Filed{record.release(), generation, key_limit_epoch, rememberable};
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
static void remember(ZelRemembered* remembered, const ZelCall* call, Filed* filed) {
    Ref old[4] = {Ref::steal(remembered->record), Ref::steal(remembered->callers),
                  Ref::steal(remembered->caller_function_id), Ref::steal(remembered->flow_id)};
    remembered->record = filed->record;
    remembered->callers = Py_NewRef(call->callers);
    remembered->caller_function_id = Py_NewRef(call->caller_function_id);
    remembered->flow_id = Py_NewRef(call->flow_id);
    remembered->generation = filed->generation;
    remembered->key_limit_epoch = filed->key_limit_epoch;
}

void zelaccounting_forget(ZelRemembered* remembered) {
    Ref old[4] = {Ref::steal(remembered->record), Ref::steal(remembered->callers),
                  Ref::steal(remembered->caller_function_id), Ref::steal(remembered->flow_id)};
    remembered->record = nullptr;
    remembered->callers = nullptr;
    remembered->caller_function_id = nullptr;
    remembered->flow_id = nullptr;
}

void zelaccounting_account_remembered(ZelNative_State* state, ZelRemembered* remembered,
                                      const ZelCall* call) {
    if (ZEL_UNLIKELY(state->forget_records)) {
        zelaccounting_account_call(state, call);
        return;
    }
    // The identity tests are sound because the remembered record holds what
    // they compare against; the generation, because every change of the
    // active dictionary moves it on; the key limit's epoch, because a changed
    // limit may file the key elsewhere.
    PyObject* record = remembered->record;
    uint64_t generation = state->generation;
    if (ZEL_LIKELY(record != nullptr && remembered->generation == generation &&
                   remembered->key_limit_epoch == state->key_limit_epoch &&
                   remembered->callers == call->callers &&
                   remembered->caller_function_id == call->caller_function_id &&
                   remembered->flow_id == call->flow_id)) {
        if (ZEL_LIKELY(call->exception_name == nullptr)) {
            add_call(state, (ZelAggregation*)record, call);
            return;
        }
        Ref held = Ref::borrow(record);
        if (add_call_in(state, (ZelAggregation*)record, call, generation)) {
            return;
        }
    }
    Filed filed = {nullptr, 0, 0, false};
    account_filed(state, call, &filed);
    zel_clear_error();
    if (filed.record == nullptr) {
        return;
    }
    if (filed.rememberable) {
        remember(remembered, call, &filed);
    } else {
        Py_DECREF(filed.record);
    }
}

// ---------------------------------------------------------------------------
// The book moved into the dictionary handed out

void zelaccounting_settle(ZelNative_State* state, ZelBook* taken, PyObject* dict) {
    ZelBook book = zelbook_take(taken);
    PyMem_Free(book.slots);  // only the order is read from here on
    book.slots = nullptr;
    Ref held_dict = Ref::borrow(dict);
    // In the order the records were filed, as a dictionary would hold them
    // (readers that keep the first keys of a collection rely on it).
    for (Py_ssize_t i = 0; i < book.count; i++) {
        // The book's reference passes to this Ref: the entry is emptied first.
        Ref record = Ref::steal(book.order[i]);
        book.order[i] = nullptr;
        if (!record) {
            continue;
        }
        ZelAggregation* mine = (ZelAggregation*)record.get();
        Ref key = Ref::steal(zelaggregation_key(mine));
        PyObject* filed = key ? PyDict_SetDefault(dict, key.get(), record.get()) : nullptr;
        if (filed == record.get()) {
            continue;
        }
        if (filed != nullptr && Py_TYPE(filed) == state->aggregation_type) {
            // Held: merging can make an exceptions dict, and so run code.
            Ref other = Ref::borrow(filed);
            zelaggregation_merge((ZelAggregation*)filed, mine);
        } else {
            state->lost_calls += mine->total_calls;
        }
        zel_clear_error();
    }
    zelbook_release(&book);
}
