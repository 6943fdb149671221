#include "aggregation.hpp"

#include <string.h>

#include "moduleutils.hpp"
#include "ref.hpp"

ZelAggregation* zelaggregation_new(ZelNative_State* state, ZelRecordKind kind,
                                   PyObject* function_id, PyObject* caller, PyObject* flow_id,
                                   PyObject* code_obj, ZelTally* tally) {
    ZelAggregation* self = PyObject_GC_New(ZelAggregation, state->aggregation_type);
    if (self == nullptr) {
        return nullptr;
    }
    self->function_id = Py_NewRef(function_id);
    self->caller = Py_NewRef(caller);
    self->flow_id = Py_NewRef(flow_id);
    self->code_obj = Py_XNewRef(code_obj);
    if (tally != nullptr) {
        self->tally = *tally;
        self->tally.kind = kind;
        zeltally_start(tally, tally->kind);
        tally->extras = nullptr;
    } else {
        zeltally_start(&self->tally, kind);
    }
    PyObject_GC_Track(self);
    return self;
}

// ---------------------------------------------------------------------------
// The extras

// The tally's extras, made on first need (null with MemoryError set).
static ZelRecordExtras* extras_of(ZelTally* self) {
    if (ZEL_LIKELY(self->extras != nullptr)) {
        return self->extras;
    }
    ZelRecordExtras* extras = (ZelRecordExtras*)PyMem_Calloc(1, sizeof(ZelRecordExtras));
    if (extras == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // A record made from Python has no exceptions dict to make.
    extras->exceptions_set = self->kind == ZEL_RECORD_EMPTY;
    self->extras = extras;
    return extras;
}

// Releases what the extras hold. They are taken off the tally first: a
// release can run code that reads the record or sets its attributes anew.
static void release_extras(ZelTally* self) {
    ZelRecordExtras* extras = self->extras;
    if (extras == nullptr) {
        return;
    }
    self->extras = nullptr;
    PyObject* held[6] = {extras->exceptions, extras->sketch, extras->shown[0],
                         extras->shown[1], extras->shown[2], extras->shown[3]};
    ZelTally* nested = extras->nested;
    PyMem_Free(extras);
    if (nested != nullptr) {
        zelaggregation_release_tally(nested);
        PyMem_Free(nested);
    }
    for (PyObject* object : held) {
        Py_XDECREF(object);
    }
}

// The tally's nested figures (null: none yet, or, with `make`, with
// MemoryError set when they cannot be made).
static ZelTally* nested_of(ZelTally* self, bool make) {
    ZelRecordExtras* extras = make ? extras_of(self) : self->extras;
    if (extras == nullptr) {
        return nullptr;
    }
    if (extras->nested == nullptr && make) {
        ZelTally* nested = (ZelTally*)PyMem_Malloc(sizeof(ZelTally));
        if (nested == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        zeltally_start(nested, self->kind);
        extras->nested = nested;
    }
    return extras->nested;
}

// ---------------------------------------------------------------------------
// The histogram

// Frees the spilled counts of a record that leaves them (its counts then
// live elsewhere or nowhere).
static void drop_spill(ZelTally* self) {
    if (self->place == ZEL_COUNTS_SPILLED) {
        uint64_t* counts = zeltally_spilled(self).counts;
        self->place = ZEL_COUNTS_OBJECT;
        PyMem_Free(counts);
    }
}

// The run of buckets that hold counts, inline or spilled: its first bucket
// and its length (0: none counted).
struct Run {
    int64_t low;
    Py_ssize_t size;
};

static Run counted_run(const ZelTally* self) {
    Run run = {0, 0};
    const uint32_t* inline_counts = self->counts;
    ZelSpilled spilled = {nullptr, 0, 0};
    Py_ssize_t size = 0;
    int64_t low = 0;
    if (self->place == ZEL_COUNTS_INLINE) {
        size = ZEL_INLINE_BUCKETS;
        low = self->base;
    } else if (self->place == ZEL_COUNTS_SPILLED) {
        spilled = zeltally_spilled(self);
        size = spilled.size;
        low = spilled.low;
    }
    Py_ssize_t first = -1, last = -1;
    for (Py_ssize_t i = 0; i < size; i++) {
        uint64_t count = spilled.counts != nullptr ? spilled.counts[i] : inline_counts[i];
        if (count != 0) {
            first = first < 0 ? i : first;
            last = i;
        }
    }
    if (first >= 0) {
        run = {low + first, last - first + 1};
    }
    return run;
}

static uint64_t count_at(const ZelTally* self, int64_t bucket) {
    if (self->place == ZEL_COUNTS_INLINE) {
        uint64_t slot = (uint64_t)(bucket - self->base);
        return slot < ZEL_INLINE_BUCKETS ? self->counts[slot] : 0;
    }
    if (self->place == ZEL_COUNTS_SPILLED) {
        ZelSpilled spilled = zeltally_spilled(self);
        uint64_t slot = (uint64_t)(bucket - spilled.low);
        return slot < (uint64_t)spilled.size ? spilled.counts[slot] : 0;
    }
    return 0;
}

// Makes room for `bucket` (one of a whole duration, 0 to 243), then adds
// `add` counts there: the inline window moves when the run and the bucket
// fit in it, else the counts go to a native array covering both. Runs no
// Python code. -1 with MemoryError set on failure, the counts as they were.
static int make_room(ZelTally* self, int64_t bucket, uint64_t add) {
    Run run = counted_run(self);
    int64_t low = run.size > 0 && run.low < bucket ? run.low : bucket;
    int64_t high = run.size > 0 && run.low + run.size - 1 > bucket ? run.low + run.size - 1 : bucket;
    Py_ssize_t size = (Py_ssize_t)(high - low + 1);
    uint64_t taken[ZEL_SKETCH_DURATION_BUCKETS] = {0};
    for (Py_ssize_t i = 0; i < run.size; i++) {
        taken[run.low - low + i] = count_at(self, run.low + i);
    }
    taken[bucket - low] += add;
    bool small = true;
    for (Py_ssize_t i = 0; i < size && small; i++) {
        small = taken[i] <= UINT32_MAX;
    }
    if (self->place == ZEL_COUNTS_INLINE && size <= ZEL_INLINE_BUCKETS && small) {
        // The window moves, the new bucket at the side the run grew to.
        int64_t base = bucket == low ? low : high - (ZEL_INLINE_BUCKETS - 1);
        base = base < 0 ? 0 : base;
        for (int i = 0; i < ZEL_INLINE_BUCKETS; i++) {
            int64_t at = base + i - low;
            self->counts[i] = at >= 0 && at < size ? (uint32_t)taken[at] : 0;
        }
        self->base = (int16_t)base;
        return 0;
    }
    uint64_t* counts = (uint64_t*)PyMem_Malloc((size_t)size * sizeof(uint64_t));
    if (counts == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    memcpy(counts, taken, (size_t)size * sizeof(uint64_t));
    drop_spill(self);
    self->counts[0] = (uint32_t)(int32_t)low;
    self->counts[1] = (uint32_t)(int32_t)size;
    memcpy(&self->counts[2], &counts, sizeof(counts));
    self->place = ZEL_COUNTS_SPILLED;
    return 0;
}

// Adds `add` counts in `bucket` where the record keeps them natively.
static int add_native(ZelTally* self, int64_t bucket, uint64_t add) {
    if (self->place == ZEL_COUNTS_INLINE) {
        if (self->base == ZEL_NO_BASE) {
            // The window opens around the first bucket counted.
            self->base = (int16_t)(bucket >= 3 ? bucket - 3 : 0);
        }
        uint64_t slot = (uint64_t)(bucket - self->base);
        if (slot < ZEL_INLINE_BUCKETS && add <= UINT32_MAX - self->counts[slot]) {
            self->counts[slot] += (uint32_t)add;
            return 0;
        }
    } else {
        ZelSpilled spilled = zeltally_spilled(self);
        uint64_t slot = (uint64_t)(bucket - spilled.low);
        if (slot < (uint64_t)spilled.size) {
            spilled.counts[slot] += add;
            return 0;
        }
    }
    return make_room(self, bucket, add);
}

int zelaggregation_count_slow(ZelNative_State* state, ZelTally* self, uint64_t ns) {
    if (self->place != ZEL_COUNTS_OBJECT) {
        int64_t bucket = zelsketch_duration_bucket(ns);
        if (self->place == ZEL_COUNTS_INLINE && self->base == ZEL_NO_BASE) {
            self->base = (int16_t)(bucket >= 3 ? bucket - 3 : 0);  // the window opens around it
        }
        return add_native(self, bucket, 1);
    }
    // The sketch made for Python or set from it: counted only when it is one
    // of the module's sketches.
    PyObject* sketch = self->extras != nullptr ? self->extras->sketch : nullptr;
    if (sketch == nullptr || Py_TYPE(sketch) != state->sketchdata_type) {
        return 0;
    }
    Ref held = Ref::borrow(sketch);  // whatever replaces sketch_data meanwhile
    return zelsketch_add_duration((ZelSketchData*)sketch, ns);
}

int zelaggregation_count_nested(ZelNative_State* state, ZelTally* self, uint64_t ns) {
    ZelTally* nested = nested_of(self, true);
    if (nested == nullptr) {
        return -1;
    }
    nested->total_time += ns;
    nested->total_calls += 1;
    nested->total_squared_time += (double)ns * (double)ns;
    return ns != 0 ? zelaggregation_count(state, nested, ns) : 0;
}

// The exceptions dict (borrowed), made if it was never made or set; null
// with no error when there is none, or when it could not be made.
static PyObject* exceptions_of(ZelTally* self) {
    ZelRecordExtras* extras = extras_of(self);
    if (extras == nullptr) {
        return nullptr;
    }
    if (!extras->exceptions_set) {
        PyObject* made = PyDict_New();
        if (made == nullptr) {
            return nullptr;
        }
        extras->exceptions = made;
        extras->exceptions_set = true;
    }
    return extras->exceptions;
}

static void add_exception_count(PyObject* exceptions, PyObject* exception_name, long add) {
    // Held while the dict is used, whatever replaces the record's dict.
    Ref held = Ref::borrow(exceptions);
    PyObject* old_count = PyDict_GetItemWithError(exceptions, exception_name);
    if (old_count == nullptr && PyErr_Occurred()) {
        zel_clear_error();
        return;
    }
    // A count that is not an int (it can be set from Python) starts over
    // with this call; one beyond the range of a long stays where it is, as
    // a count at the top does. Nothing here runs Python code.
    long count = add;
    if (old_count != nullptr && PyLong_Check(old_count)) {
        int overflow = 0;
        long old = PyLong_AsLongAndOverflow(old_count, &overflow);
        if (overflow != 0) {
            return;
        }
        count = old < LONG_MAX - add ? old + add : LONG_MAX;
    }
    Ref new_count = Ref::steal(PyLong_FromLong(count));
    if (!new_count || PyDict_SetItem(exceptions, exception_name, new_count.get()) < 0) {
        zel_clear_error();
    }
}

void zelaggregation_prepare_exceptions(ZelTally* self) {
    (void)exceptions_of(self);
    zel_clear_error();
}

void zelaggregation_count_exception(ZelTally* self, PyObject* name) {
    PyObject* exceptions = exceptions_of(self);
    if (exceptions != nullptr && PyDict_Check(exceptions)) {
        add_exception_count(exceptions, name, 1);
    }
    zel_clear_error();
}

void zelaggregation_merge(ZelTally* self, ZelTally* other) {
    self->total_time += other->total_time;
    self->total_calls += other->total_calls;
    self->total_squared_time += other->total_squared_time;
    ZelTally* theirs_nested = nested_of(other, false);
    if (theirs_nested != nullptr) {
        ZelTally* mine_nested = nested_of(self, true);
        if (mine_nested != nullptr) {
            zelaggregation_merge(mine_nested, theirs_nested);
        }
        zel_clear_error();
    }
    // The histograms of records that Python never saw are native; one that
    // was handed to Python keeps its own counts.
    if (self->place != ZEL_COUNTS_OBJECT && other->place != ZEL_COUNTS_OBJECT) {
        Run run = counted_run(other);
        for (Py_ssize_t i = 0; i < run.size; i++) {
            uint64_t count = count_at(other, run.low + i);
            if (count != 0 && add_native(self, run.low + i, count) < 0) {
                zel_clear_error();
            }
        }
    }
    PyObject* theirs = other->extras != nullptr && other->extras->exceptions_set
                           ? other->extras->exceptions
                           : nullptr;
    if (theirs == nullptr || !PyDict_Check(theirs) || PyDict_GET_SIZE(theirs) == 0) {
        return;
    }
    Ref held = Ref::borrow(theirs);
    PyObject* mine = exceptions_of(self);
    if (mine == nullptr || !PyDict_Check(mine)) {
        zel_clear_error();
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *name, *count;
    while (PyDict_Next(theirs, &pos, &name, &count)) {
        if (PyUnicode_CheckExact(name) && PyLong_CheckExact(count)) {
            long add = PyLong_AsLong(count);
            if (add > 0) {
                add_exception_count(mine, name, add);
            }
            zel_clear_error();
        }
    }
}

// ---------------------------------------------------------------------------
// The key

PyObject* zelaggregation_key(uint8_t kind, PyObject* function_id, PyObject* caller,
                             PyObject* flow_id) {
    switch (kind) {
        case ZEL_RECORD_SHORT:
        case ZEL_RECORD_OVERFLOW:
            return PyTuple_Pack(3, function_id, caller, flow_id);
        case ZEL_RECORD_LONG:
            break;
        default:
            PyErr_SetString(PyExc_ValueError, "The record has no key");
            return nullptr;
    }
    Ref key = Ref::steal(PyTuple_New(ZEL_LONG_KEY_LENGTH));
    if (!key) {
        return nullptr;
    }
    PyObject* tuple = key.get();
    PyTuple_SET_ITEM(tuple, 0, Py_NewRef(function_id));
    PyTuple_SET_ITEM(tuple, 1, Py_NewRef(flow_id));
    for (Py_ssize_t i = 0; i < ZEL_MAX_CALLERS; i++) {
        PyObject* code = PyTuple_GET_ITEM(caller, i);
        PyObject *name = Py_None, *filename = Py_None, *lineno = Py_None;
        Ref line;
        if (code != Py_None) {
            PyCodeObject* co = (PyCodeObject*)code;
            name = co->co_name;
            filename = co->co_filename;
            line = Ref::steal(PyLong_FromLong(co->co_firstlineno));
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

void zelaggregation_release_tally(ZelTally* tally) {
    drop_spill(tally);
    tally->place = ZEL_COUNTS_OBJECT;
    release_extras(tally);
}

int zelaggregation_traverse_tally(const ZelTally* tally, visitproc visit, void* arg) {
    if (tally->extras != nullptr) {
        Py_VISIT(tally->extras->exceptions);
        Py_VISIT(tally->extras->sketch);
        for (PyObject* shown : tally->extras->shown) {
            Py_VISIT(shown);
        }
        if (tally->extras->nested != nullptr) {
            return zelaggregation_traverse_tally(tally->extras->nested, visit, arg);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Reading

// The names and counts of an exceptions dict that a reader can rely on:
// str names with int counts (the dict can be changed from Python).
static PyObject* exception_counts(PyObject* exceptions) {
    Ref names = Ref::steal(PyDict_New());
    if (!names || exceptions == nullptr || !PyDict_Check(exceptions)) {
        return names.release();
    }
    Ref held = Ref::borrow(exceptions);
    Py_ssize_t pos = 0;
    PyObject *name, *count;
    while (PyDict_Next(exceptions, &pos, &name, &count)) {
        // Exact types only: hashing and comparing exact strs runs no Python code that could change
        // the dict during PyDict_Next. A count of True is skipped, as bool is a subclass of int.
        if (PyUnicode_CheckExact(name) && PyLong_CheckExact(count) &&
            PyDict_SetItem(names.get(), name, count) < 0) {
            return nullptr;
        }
    }
    return names.release();
}

// The counts of a sketch's run as a tuple of ints and its first bucket; an
// empty tuple for a sketch that holds nothing readable.
static PyObject* sketch_counts(ZelNative_State* state, PyObject* object, long long* shift) {
    *shift = 0;
    if (object == nullptr || Py_TYPE(object) != state->sketchdata_type) {
        return PyTuple_New(0);
    }
    Ref held = Ref::borrow(object);
    ZelSketchData* sketch = (ZelSketchData*)object;
    if (zelsketch_flush(sketch) < 0) {
        return nullptr;
    }
    Ref data = Ref::borrow(sketch->data);
    if (!data || !PyList_Check(data.get()) || PyList_GET_SIZE(data.get()) == 0) {
        return PyTuple_New(0);
    }
    Ref counts = Ref::steal(PyList_AsTuple(data.get()));
    if (!counts) {
        return nullptr;
    }
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(counts.get()); i < n; i++) {
        if (!PyLong_Check(PyTuple_GET_ITEM(counts.get(), i))) {
            return PyTuple_New(0);  // a damaged run is not handed out
        }
    }
    *shift = (long long)sketch->index_shift;
    return counts.release();
}

// The native counts' run as a tuple of ints, and its first bucket.
static PyObject* native_counts(const ZelTally* self, long long* shift) {
    Run run = counted_run(self);
    *shift = run.size > 0 ? (long long)run.low : 0;
    Ref counts = Ref::steal(PyTuple_New(run.size));
    if (!counts) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < run.size; i++) {
        PyObject* count = PyLong_FromUnsignedLongLong(count_at(self, run.low + i));
        if (count == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(counts.get(), i, count);
    }
    return counts.release();
}

// The run of a tally's histogram as a tuple of ints, and its first bucket.
static PyObject* tally_run(ZelNative_State* state, const ZelTally* tally, long long* shift) {
    if (tally == nullptr) {
        *shift = 0;
        return PyTuple_New(0);
    }
    if (tally->place == ZEL_COUNTS_OBJECT) {
        return sketch_counts(state, tally->extras != nullptr ? tally->extras->sketch : nullptr, shift);
    }
    return native_counts(tally, shift);
}

PyObject* zelaggregation_row(ZelAggregation* self, PyObject* key) {
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    ZelTally* tally = &self->tally;
    // The numbers are read before anything is allocated.
    uint64_t calls = tally->total_calls;
    if (calls == 0) {
        return nullptr;
    }
    ZelTally* nested = nested_of(tally, false);
    Ref calls_obj = Ref::steal(PyLong_FromUnsignedLongLong(calls));
    Ref time = Ref::steal(PyLong_FromUnsignedLongLong(tally->total_time));
    Ref squared = Ref::steal(PyFloat_FromDouble(tally->total_squared_time));
    Ref nested_calls = Ref::steal(PyLong_FromUnsignedLongLong(nested ? nested->total_calls : 0));
    Ref nested_time = Ref::steal(PyLong_FromUnsignedLongLong(nested ? nested->total_time : 0));
    Ref nested_squared = Ref::steal(PyFloat_FromDouble(nested ? nested->total_squared_time : 0.0));
    if (!calls_obj || !time || !squared || !nested_calls || !nested_time || !nested_squared) {
        return nullptr;
    }
    // Reading a sketch runs no Python code: the tallies stay where they are.
    long long shift = 0, nested_shift = 0;
    Ref counts = Ref::steal(tally_run(state, tally, &shift));
    Ref nested_counts = Ref::steal(tally_run(state, nested, &nested_shift));
    Ref exceptions;
    ZelRecordExtras* extras = tally->extras;
    if (extras != nullptr && extras->exceptions_set) {
        exceptions = Ref::borrow(extras->exceptions);
    }
    Ref shift_obj = Ref::steal(PyLong_FromLongLong(shift));
    Ref nested_shift_obj = Ref::steal(PyLong_FromLongLong(nested_shift));
    Ref names = Ref::steal(exception_counts(exceptions.get()));
    if (!counts || !nested_counts || !shift_obj || !nested_shift_obj || !names) {
        return nullptr;
    }
    PyObject* row = PyTuple_New(12);
    if (row == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(row, 0, Py_NewRef(key));
    PyTuple_SET_ITEM(row, 1, calls_obj.release());
    PyTuple_SET_ITEM(row, 2, time.release());
    PyTuple_SET_ITEM(row, 3, squared.release());
    PyTuple_SET_ITEM(row, 4, names.release());
    PyTuple_SET_ITEM(row, 5, shift_obj.release());
    PyTuple_SET_ITEM(row, 6, counts.release());
    PyTuple_SET_ITEM(row, 7, nested_calls.release());
    PyTuple_SET_ITEM(row, 8, nested_time.release());
    PyTuple_SET_ITEM(row, 9, nested_squared.release());
    PyTuple_SET_ITEM(row, 10, nested_shift_obj.release());
    PyTuple_SET_ITEM(row, 11, nested_counts.release());
    return row;
}

// ---------------------------------------------------------------------------
// The type

static int ZelAggregation_clear(ZelAggregation* self) {
    drop_spill(&self->tally);
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->caller);
    Py_CLEAR(self->flow_id);
    Py_CLEAR(self->code_obj);
    release_extras(&self->tally);
    return 0;
}

// Untracked first, so the collector cannot visit a half-cleared record. The type is released after
// tp_free, because the instance owns a reference to its heap type.
static void ZelAggregation_dealloc(ZelAggregation* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)ZelAggregation_clear(self);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

// A flow id or function id that holds its own record, or attributes set
// from Python, can close a cycle through a record.
static int ZelAggregation_traverse(ZelAggregation* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->function_id);
    Py_VISIT(self->caller);
    Py_VISIT(self->flow_id);
    Py_VISIT(self->code_obj);
    return zelaggregation_traverse_tally(&self->tally, visit, arg);
}

static PyMemberDef ZelAggregation_members[] = {
    {"code_obj", Py_T_OBJECT_EX, offsetof(ZelAggregation, code_obj), 0, "code_obj"},
    {nullptr, 0, 0, 0, nullptr},
};

static const char* const SHOWN_NAMES[] = {"function_id", "callers", "caller_function_id",
                                          "flow_id"};

// What the key gives an attribute of ZelShown (borrowed; null: none).
static PyObject* from_key(ZelAggregation* self, int which) {
    if (self->tally.kind == ZEL_RECORD_EMPTY) {
        return nullptr;
    }
    switch (which) {
        case ZEL_SHOWN_FUNCTION_ID:
            return self->function_id;
        case ZEL_SHOWN_FLOW_ID:
            return self->flow_id;
        case ZEL_SHOWN_CALLERS:
            return self->tally.kind == ZEL_RECORD_LONG ? self->caller : nullptr;
        default:
            return self->tally.kind == ZEL_RECORD_LONG ? Py_None : self->caller;
    }
}

static PyObject* ZelAggregation_get_shown(PyObject* obj, void* closure) {
    ZelAggregation* self = (ZelAggregation*)obj;
    int which = (int)(intptr_t)closure;
    ZelRecordExtras* extras = self->tally.extras;
    PyObject* value;
    if (extras != nullptr && (extras->shown_set & (1u << which))) {
        value = extras->shown[which];
    } else if (which == ZEL_SHOWN_CALLERS && self->tally.kind != ZEL_RECORD_EMPTY &&
               self->tally.kind != ZEL_RECORD_LONG) {
        return PyTuple_New(0);  // the empty tuple, shared
    } else {
        value = from_key(self, which);
    }
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, SHOWN_NAMES[which]);
        return nullptr;
    }
    return Py_NewRef(value);
}

// Any object can be set over what the key gives, and deleted once; the key
// the record is filed under stays as it was.
static int ZelAggregation_set_shown(PyObject* obj, PyObject* value, void* closure) {
    ZelAggregation* self = (ZelAggregation*)obj;
    int which = (int)(intptr_t)closure;
    if (value == nullptr) {
        bool present = self->tally.extras != nullptr && (self->tally.extras->shown_set & (1u << which))
                           ? self->tally.extras->shown[which] != nullptr
                           : from_key(self, which) != nullptr ||
                                 (which == ZEL_SHOWN_CALLERS && self->tally.kind != ZEL_RECORD_EMPTY);
        if (!present) {
            PyErr_SetString(PyExc_AttributeError, SHOWN_NAMES[which]);
            return -1;
        }
    }
    ZelRecordExtras* extras = extras_of(&self->tally);
    if (extras == nullptr) {
        return -1;
    }
    extras->shown_set |= (uint8_t)(1u << which);
    zelref_replace(&extras->shown[which], Py_XNewRef(value));
    return 0;
}

static PyObject* ZelAggregation_get_exceptions(PyObject* obj, void*) {
    ZelAggregation* self = (ZelAggregation*)obj;
    if (self->tally.kind == ZEL_RECORD_EMPTY && self->tally.extras == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "exceptions");
        return nullptr;
    }
    PyObject* exceptions = exceptions_of(&self->tally);
    if (exceptions == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_AttributeError, "exceptions");
        }
        return nullptr;
    }
    return Py_NewRef(exceptions);
}

static int ZelAggregation_set_exceptions(PyObject* obj, PyObject* value, void*) {
    ZelAggregation* self = (ZelAggregation*)obj;
    bool lazy = self->tally.kind != ZEL_RECORD_EMPTY;
    if (value == nullptr &&
        !(self->tally.extras != nullptr && self->tally.extras->exceptions_set ? self->tally.extras->exceptions != nullptr
                                                                   : lazy)) {
        PyErr_SetString(PyExc_AttributeError, "exceptions");
        return -1;
    }
    ZelRecordExtras* extras = extras_of(&self->tally);
    if (extras == nullptr) {
        return -1;
    }
    extras->exceptions_set = true;
    zelref_replace(&extras->exceptions, Py_XNewRef(value));
    return 0;
}

// sketch_data: the SketchData of the histogram, made from the record's
// counts when first asked for (they are counted there from then on); None
// for a record made from Python, or once deleted.
// The SketchData of the record's histogram (or, `nested`, of its nested
// calls' one), made from the counts when first asked for: they are counted
// there from then on. None for a record made from Python, once deleted, and
// for the nested calls before the first of a duration.
static PyObject* sketch_of(ZelAggregation* self, bool nested) {
    ZelTally* tally = nested ? nested_of(&self->tally, false) : &self->tally;
    if (tally != nullptr && tally->place != ZEL_COUNTS_OBJECT &&
        (!nested || counted_run(tally).size > 0)) {
        // Made first: its allocation can run the collector, and with it code
        // that counts into this record. Filling it runs no Python code.
        Ref made = Ref::steal((PyObject*)zelsketch_new(zelstate_from_instance((PyObject*)self), 1.2));
        if (!made) {
            return nullptr;
        }
        tally = nested ? nested_of(&self->tally, false) : &self->tally;
        ZelRecordExtras* extras = tally != nullptr ? extras_of(tally) : nullptr;
        if (tally != nullptr && extras == nullptr) {
            return nullptr;
        }
        if (tally != nullptr && tally->place != ZEL_COUNTS_OBJECT) {
            Run run = counted_run(tally);
            uint64_t counts[ZEL_SKETCH_DURATION_BUCKETS];
            for (Py_ssize_t i = 0; i < run.size; i++) {
                counts[i] = count_at(tally, run.low + i);
            }
            if (zelsketch_set_counts((ZelSketchData*)made.get(), run.low, counts, run.size) < 0) {
                return nullptr;
            }
            drop_spill(tally);
            tally->place = ZEL_COUNTS_OBJECT;
            zelref_replace(&extras->sketch, made.release());
        }
    }
    tally = nested ? nested_of(&self->tally, false) : &self->tally;
    PyObject* sketch = tally != nullptr && tally->extras != nullptr ? tally->extras->sketch : nullptr;
    return Py_NewRef(sketch != nullptr ? sketch : Py_None);
}

static PyObject* ZelAggregation_get_sketch_data(PyObject* obj, void*) {
    return sketch_of((ZelAggregation*)obj, false);
}

// Cannot be set: a nested call is counted into it only when it is a sketch.
static PyObject* ZelAggregation_get_nested_sketch(PyObject* obj, void*) {
    return sketch_of((ZelAggregation*)obj, true);
}

// The nested calls' numbers: 0 before the first; set, they are made.
static PyObject* ZelAggregation_get_nested(PyObject* obj, void* closure) {
    ZelTally* nested = nested_of(&((ZelAggregation*)obj)->tally, false);
    static ZelTally none = {};
    return (closure == (void*)offsetof(ZelTally, total_squared_time) ? zelmoduleutils_get_double
                                                                    : zelmoduleutils_get_uint64)(
        (PyObject*)(nested != nullptr ? nested : &none), closure);
}

static int ZelAggregation_set_nested(PyObject* obj, PyObject* value, void* closure) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete a numeric attribute");
        return -1;
    }
    ZelTally* nested = nested_of(&((ZelAggregation*)obj)->tally, true);
    if (nested == nullptr) {
        return -1;
    }
    return (closure == (void*)offsetof(ZelTally, total_squared_time) ? zelmoduleutils_set_double
                                                                    : zelmoduleutils_set_uint64)(
        (PyObject*)nested, value, closure);
}

// Any object can be stored (the accounting counts into it only when it is a
// sketch); the counts of the record's own histogram go with it.
static int ZelAggregation_set_sketch_data(PyObject* obj, PyObject* value, void*) {
    ZelAggregation* self = (ZelAggregation*)obj;
    ZelRecordExtras* extras = extras_of(&self->tally);
    if (extras == nullptr) {
        return -1;
    }
    drop_spill(&self->tally);
    self->tally.place = ZEL_COUNTS_OBJECT;
    zelref_replace(&extras->sketch, Py_XNewRef(value));
    return 0;
}

#define ZEL_SHOWN_ATTRIBUTE(which, name)                                                     \
    {name, ZelAggregation_get_shown, ZelAggregation_set_shown, name, (void*)(intptr_t)(which)}

#define ZEL_TALLY_ATTRIBUTE(field, kind)                                            \
    {#field, zelmoduleutils_get_##kind, zelmoduleutils_set_##kind, #field, \
     (void*)(offsetof(ZelAggregation, tally) + offsetof(ZelTally, field))}

// The numbers refuse a value without storing anything.
static PyGetSetDef ZelAggregation_getsets[] = {
    ZEL_SHOWN_ATTRIBUTE(ZEL_SHOWN_FUNCTION_ID, "function_id"),
    {"exceptions", ZelAggregation_get_exceptions, ZelAggregation_set_exceptions, "exceptions",
     nullptr},
    ZEL_SHOWN_ATTRIBUTE(ZEL_SHOWN_CALLERS, "callers"),
    ZEL_SHOWN_ATTRIBUTE(ZEL_SHOWN_CALLER_ID, "caller_function_id"),
    ZEL_SHOWN_ATTRIBUTE(ZEL_SHOWN_FLOW_ID, "flow_id"),
    {"sketch_data", ZelAggregation_get_sketch_data, ZelAggregation_set_sketch_data, "sketch_data",
     nullptr},
    ZEL_TALLY_ATTRIBUTE(total_time, uint64),
    ZEL_TALLY_ATTRIBUTE(total_calls, uint64),
    ZEL_TALLY_ATTRIBUTE(total_squared_time, double),
    {"nested_sketch", ZelAggregation_get_nested_sketch, nullptr, "nested_sketch", nullptr},
    {"nested_calls", ZelAggregation_get_nested, ZelAggregation_set_nested, "nested_calls",
     (void*)offsetof(ZelTally, total_calls)},
    {"nested_time", ZelAggregation_get_nested, ZelAggregation_set_nested, "nested_time",
     (void*)offsetof(ZelTally, total_time)},
    {"nested_squared_time", ZelAggregation_get_nested, ZelAggregation_set_nested,
     "nested_squared_time", (void*)offsetof(ZelTally, total_squared_time)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int zelaggregation_initialize_type(PyObject* module) {
    ZelTypeExtras extras = {nullptr, ZelAggregation_getsets, 0};
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, "zel_sdk.native.Aggregation", "Aggregation", "Aggregation object", nullptr,
        (destructor)ZelAggregation_dealloc, nullptr, ZelAggregation_members,
        sizeof(ZelAggregation), (traverseproc)ZelAggregation_traverse,
        (inquiry)ZelAggregation_clear, &extras);
    if (type == nullptr) {
        return -1;
    }
    zelstate_from_module(module)->aggregation_type = type;
    return 0;
}
