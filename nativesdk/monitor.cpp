#include "monitor.hpp"

#include "aggregation.hpp"
#include "flow.hpp"
#include "marking.hpp"
#include "moduleutils.hpp"
#include "ref.hpp"
#include "sketch.hpp"

// ---------------------------------------------------------------------------
// Construction, entry, destruction

static void monitor_release_all(ZelMonitor* self) {
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->caller_function_id);
    Py_CLEAR(self->callers);
    Py_CLEAR(self->frame);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->flow_id);
}

// Binds a monitor to its function id and frame, from the positional
// arguments of the construction.
static void monitor_setup(ZelMonitor* self, PyObject* const* args, Py_ssize_t nargs) {
    ZelNative_State* state = moduleutils_get_state_from_instance((PyObject*)self);
    monitor_release_all(self);
    self->cm_running_mode = CONTEXT_MANAGER_STATE_ENABLED;
    if (zelnative_get_running_mode(state) == ZEL_DISABLED) {
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        return;
    }
    // One or two positional arguments; anything else leaves a disabled
    // monitor rather than an error in the monitored code.
    if (ZEL_UNLIKELY(nargs < 1 || nargs > 2)) {
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        return;
    }
    // Stored with zel_replace: the releases above may have run code that
    // re-initialised this monitor.
    zel_replace(&self->function_id, Py_NewRef(args[0]));
    PyObject* frame;
    if (nargs == 1) {
        frame = (PyObject*)PyEval_GetFrame();
        if (ZEL_UNLIKELY(frame == nullptr)) {
            self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
            return;
        }
    } else {
        frame = args[1];
        if (Py_TYPE(frame) != &PyFrame_Type) {
            self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
            return;
        }
    }
    zel_replace(&self->frame, Py_NewRef(frame));
    zel_replace(&self->code_obj, (PyObject*)PyFrame_GetCode((PyFrameObject*)frame));
    zelmarking_set_code_with_function_id(state, self->code_obj, self->function_id);
}

// __init__, for re-initialisation and for construction where the type's
// vectorcall is not used. Keyword arguments are ignored.
static int ZelMonitor_init(ZelMonitor* self, PyObject* args, PyObject*) {
    monitor_setup(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
    return 0;
}

#if ZEL_HAVE_TYPE_VECTORCALL
// Monitor(...) without building an argument tuple: allocation as the generic
// new does it, then the same set-up as __init__. Keyword names are ignored.
static PyObject* ZelMonitor_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                       PyObject*) {
    PyTypeObject* tp = (PyTypeObject*)type;
    ZelMonitor* self = (ZelMonitor*)tp->tp_alloc(tp, 0);
    if (self != nullptr) {
        monitor_setup(self, args, PyVectorcall_NARGS(nargsf));
    }
    return (PyObject*)self;
}
#endif

static PyObject* ZelMonitor_enter(ZelMonitor* self, PyObject*) {
    ZelNative_State* state = moduleutils_get_state_from_instance((PyObject*)self);
    if (self->cm_running_mode == CONTEXT_MANAGER_STATE_DISABLED ||
        zelnative_get_running_mode(state) == ZEL_DISABLED || self->frame == nullptr) {
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        Py_RETURN_NONE;
    }
    zel_clock_now(&self->begin);
    CallerResult result = zelnative_get_callers(state, (PyFrameObject*)self->frame, 4);
    if (ZEL_UNLIKELY(result.callers == nullptr)) {
        // No callers tuple, no key: this call goes unmeasured.
        Py_XDECREF(result.caller_function_id);
        PyErr_Clear();
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        Py_RETURN_NONE;
    }
    zel_replace(&self->callers, result.callers);
    zel_replace(&self->caller_function_id, result.caller_function_id);
    zel_replace(&self->flow_id, zelflowid_get_current(state));
    Py_RETURN_NONE;
}

static void ZelMonitor_dealloc(ZelMonitor* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->callers);
    Py_CLEAR(self->frame);
    Py_CLEAR(self->flow_id);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->caller_function_id);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

// A monitor bound to a local of the frame it measures forms a cycle through
// that frame; the collector breaks it.
static int ZelMonitor_traverse(ZelMonitor* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->function_id);
    Py_VISIT(self->callers);
    Py_VISIT(self->frame);
    Py_VISIT(self->code_obj);
    Py_VISIT(self->flow_id);
    Py_VISIT(self->caller_function_id);
    return 0;
}

static int ZelMonitor_clear(ZelMonitor* self) {
    self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
    monitor_release_all(self);
    return 0;
}

// ---------------------------------------------------------------------------
// Exit accounting

enum { CALLER_COUNT = 4, LONG_KEY_SIZE = 2 + 3 * CALLER_COUNT };

// (function_id, caller_function_id, flow_id) when a marked caller was found,
// else (function_id, flow_id, then name, file name and first line of each of
// the four callers, None for the missing ones). Null with an error set on
// failure.
static PyObject* aggregation_get_key(PyObject* function_id, PyObject* callers, PyObject* flow_id,
                                     PyObject* caller_function_id) {
    if (caller_function_id != Py_None) {
        return PyTuple_Pack(3, function_id, caller_function_id, flow_id);
    }
    PyObject* key = PyTuple_New(LONG_KEY_SIZE);
    if (key == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(key, 0, Py_NewRef(function_id));
    PyTuple_SET_ITEM(key, 1, Py_NewRef(flow_id));
    // Without a marked caller, capture always gives four entries.
    for (Py_ssize_t i = 0; i < CALLER_COUNT; i++) {
        PyObject* caller = PyTuple_GET_ITEM(callers, i);
        PyObject *name = Py_None, *filename = Py_None, *lineno = Py_None;
        if (caller != Py_None) {
            PyCodeObject* code = (PyCodeObject*)caller;
            name = code->co_name;
            filename = code->co_filename;
            lineno = PyLong_FromLong(code->co_firstlineno);
            if (lineno == nullptr) {
                Py_DECREF(key);
                return nullptr;
            }
            Py_INCREF(name);
            Py_INCREF(filename);
        } else {
            Py_INCREF(name);
            Py_INCREF(filename);
            Py_INCREF(lineno);
        }
        PyTuple_SET_ITEM(key, 2 + 3 * i, name);
        PyTuple_SET_ITEM(key, 3 + 3 * i, filename);
        PyTuple_SET_ITEM(key, 4 + 3 * i, lineno);
    }
    return key;
}

// Key cache. Entries hold their key (and, for a long key, the callers tuple
// it was built from), so the identity tests below never meet a dead object.
static inline size_t key_cache_slot(PyObject* function_id, PyObject* other, PyObject* flow_id) {
    uintptr_t h = ((uintptr_t)function_id >> 4) * 0x9E3779B1u ^
                  ((uintptr_t)other >> 4) * 0x85EBCA77u ^ ((uintptr_t)flow_id >> 4);
    return (size_t)(h ^ (h >> 16)) & (ZEL_KEY_CACHE_SIZE - 1);
}

static inline bool short_key_matches(const ZelKeyCacheEntry* entry, PyObject* function_id,
                                     PyObject* caller_function_id, PyObject* flow_id) {
    PyObject* key = entry->key;
    return key != nullptr && entry->callers == nullptr && PyTuple_GET_ITEM(key, 0) == function_id &&
           PyTuple_GET_ITEM(key, 1) == caller_function_id && PyTuple_GET_ITEM(key, 2) == flow_id;
}

static inline bool long_key_matches(const ZelKeyCacheEntry* entry, PyObject* function_id,
                                    PyObject* callers, PyObject* flow_id) {
    PyObject* key = entry->key;
    PyObject* cached = entry->callers;
    if (key == nullptr || cached == nullptr || PyTuple_GET_ITEM(key, 0) != function_id ||
        PyTuple_GET_ITEM(key, 1) != flow_id) {
        return false;
    }
    if (cached == callers) {
        return true;
    }
    for (Py_ssize_t i = 0; i < CALLER_COUNT; i++) {
        if (PyTuple_GET_ITEM(cached, i) != PyTuple_GET_ITEM(callers, i)) {
            return false;
        }
    }
    return true;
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

static void key_cache_store(ZelKeyCacheEntry* entry, PyObject* key, PyObject* callers,
                            Py_hash_t hash) {
    PyObject* old_key = entry->key;
    PyObject* old_callers = entry->callers;
    entry->key = Py_NewRef(key);
    entry->hash = hash;
    entry->callers = callers;
    Py_XINCREF(callers);
    Py_XDECREF(old_key);
    Py_XDECREF(old_callers);
}

// The aggregation key of a call, as a new reference: a cached key made of the
// same objects, else a new one, which is then cached. *hash receives the
// key's hash where it may be remembered, else -1.
static PyObject* aggregation_get_cached_key(ZelNative_State* state, PyObject* function_id,
                                            PyObject* callers, PyObject* flow_id,
                                            PyObject* caller_function_id, Py_hash_t* hash) {
    *hash = -1;
    bool is_short = caller_function_id != Py_None;
    PyObject* other = is_short ? caller_function_id : PyTuple_GET_ITEM(callers, 0);
    ZelKeyCacheEntry* entry = &state->key_cache[key_cache_slot(function_id, other, flow_id)];
    if (is_short ? short_key_matches(entry, function_id, caller_function_id, flow_id)
                 : long_key_matches(entry, function_id, callers, flow_id)) {
        *hash = entry->hash;
        return Py_NewRef(entry->key);
    }
    PyObject* key = aggregation_get_key(function_id, callers, flow_id, caller_function_id);
    if (key != nullptr) {
        *hash = fixed_key_hash(key);
        key_cache_store(entry, key, is_short ? nullptr : callers, *hash);
    }
    return key;
}

void zelmonitor_flush_key_cache(ZelNative_State* state) {
    for (size_t i = 0; i < ZEL_KEY_CACHE_SIZE; i++) {
        ZelKeyCacheEntry* entry = &state->key_cache[i];
        PyObject* key = entry->key;
        PyObject* callers = entry->callers;
        entry->key = nullptr;
        entry->callers = nullptr;
        Py_XDECREF(key);
        Py_XDECREF(callers);
    }
}

int zelmonitor_traverse_key_cache(ZelNative_State* state, visitproc visit, void* arg) {
    for (size_t i = 0; i < ZEL_KEY_CACHE_SIZE; i++) {
        Py_VISIT(state->key_cache[i].key);
        Py_VISIT(state->key_cache[i].callers);
    }
    return 0;
}

static void count_exception(PyObject* exceptions, PyObject* exception_name) {
    // Held while the dict is used: hashing the name or converting a count can
    // run code that replaces the aggregation's dict.
    Ref held = Ref::borrow(exceptions);
    Ref old_count = Ref::borrow(PyDict_GetItemWithError(exceptions, exception_name));
    if (!old_count && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    long count = 1;
    if (old_count) {
        long old = PyLong_AsLong(old_count.get());
        if (old == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // a count that is not an int starts over at 0
        }
        count = old < LONG_MAX ? old + 1 : LONG_MAX;
    }
    Ref new_count = Ref::steal(PyLong_FromLong(count));
    if (!new_count || PyDict_SetItem(exceptions, exception_name, new_count.get()) < 0) {
        PyErr_Clear();
    }
}

static void aggregate_current_context(ZelNative_State* state, PyObject* key, Py_hash_t hash,
                                      PyObject* function_id, PyObject* callers,
                                      PyObject* flow_id, PyObject* code_obj, uint64_t total,
                                      PyObject* exception_name, PyObject* caller_function_id) {
    if (ZEL_UNLIKELY(state->aggregations_active == nullptr)) {
        return;
    }
    // A key that cannot be hashed or compared is looked up as absent.
    PyObject* active = state->aggregations_active;
    Ref held = Ref::borrow(hash != -1 ? zel_dict_get_known_hash(active, key, hash)
                                      : PyDict_GetItemWithError(active, key));
    if (!held) {
        PyErr_Clear();
        ZelAggregation* fresh = PyObject_New(ZelAggregation, state->aggregation_type);
        if (fresh == nullptr) {
            PyErr_Clear();
            return;
        }
        held = Ref::steal((PyObject*)fresh);
        if (aggregation_init(fresh, function_id, callers, flow_id, code_obj,
                             caller_function_id) < 0) {
            // Half-made records are never filed: this call is lost.
            PyErr_Clear();
            return;
        }
        // Read again: hashing the key may have run code that swapped.
        if (state->aggregations_active == nullptr ||
            PyDict_SetItem(state->aggregations_active, key, held.get()) < 0) {
            PyErr_Clear();
        }
    }
    ZelAggregation* aggregation = (ZelAggregation*)held.get();
    if (ZEL_UNLIKELY(Py_TYPE(aggregation) != state->aggregation_type)) {
        return;  // something else was filed under the key from Python
    }
    aggregation->total_time += total;
    aggregation->total_calls += 1;
    aggregation->total_squared_time += (double)total * (double)total;
    if (total != 0) {
        ZelSketchData* sketch = aggregation->sketch_data;
        if (ZEL_LIKELY(sketch != nullptr && Py_TYPE(sketch) == state->sketchdata_type)) {
            Ref held_sketch = Ref::borrow((PyObject*)sketch);
            if (sketch_add(sketch, (double)total) < 0) {
                PyErr_Clear();
            }
        }
    }
    if (exception_name != nullptr && exception_name != Py_None) {
        PyObject* exceptions = aggregation->exceptions;
        if (exceptions != nullptr && PyDict_Check(exceptions)) {
            count_exception(exceptions, exception_name);
        }
    }
}

static PyObject* ZelMonitor_exit(ZelMonitor* self, PyObject* const* args, Py_ssize_t nargs) {
    ZelNative_State* state = moduleutils_get_state_from_instance((PyObject*)self);
    if (self->cm_running_mode == CONTEXT_MANAGER_STATE_DISABLED ||
        zelnative_get_running_mode(state) == ZEL_DISABLED) {
        Py_RETURN_NONE;
    }
    // A monitor that was never entered has nothing to account.
    if (ZEL_UNLIKELY(self->callers == nullptr || self->caller_function_id == nullptr ||
                     self->flow_id == nullptr || self->function_id == nullptr)) {
        Py_RETURN_NONE;
    }
    // (type, value, traceback); any other count is a clean exit.
    PyObject* exception_type = nullptr;
    if (nargs == 3) {
        exception_type = args[0];
    }
    zel_clock_now(&self->end);
    uint64_t total = (uint64_t)((int64_t)(self->end.tv_sec - self->begin.tv_sec) * 1000000000LL +
                                (int64_t)(self->end.tv_nsec - self->begin.tv_nsec));
    if (self->end.tv_sec == 0 && self->end.tv_nsec == 0) {
        total = 0;  // the clock could not be read
    }

    // Held for the whole accounting: hashing and finalizers may run code
    // that re-enters or re-initialises this monitor.
    Ref function_id = Ref::borrow(self->function_id);
    Ref callers = Ref::borrow(self->callers);
    Ref flow_id = Ref::borrow(self->flow_id);
    Ref code_obj = Ref::borrow(self->code_obj != nullptr ? self->code_obj : Py_None);
    Ref caller_function_id = Ref::borrow(self->caller_function_id);

    Ref exception_name;
    if (exception_type != nullptr && exception_type != Py_None) {
        exception_name = Ref::steal(PyObject_GetAttrString(exception_type, "__name__"));
        if (!exception_name) {
            PyErr_Clear();
        }
    }
    Py_hash_t hash;
    Ref key = Ref::steal(aggregation_get_cached_key(state, function_id.get(), callers.get(),
                                                    flow_id.get(), caller_function_id.get(),
                                                    &hash));
    if (key) {
        aggregate_current_context(state, key.get(), hash, function_id.get(), callers.get(),
                                  flow_id.get(), code_obj.get(), total, exception_name.get(),
                                  caller_function_id.get());
    }
    if (ZEL_UNLIKELY(PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Type

static PyMethodDef ZelMonitor_methods[] = {
    {"__enter__", (PyCFunction)(void (*)(void))ZelMonitor_enter, METH_NOARGS,
     "Enter the context manager."},
    {"__exit__", (PyCFunction)(void (*)(void))ZelMonitor_exit, METH_FASTCALL,
     "Exit the context manager."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef ZelMonitor_members[] = {
    {nullptr, 0, 0, 0, nullptr},
};

int zelmonitor_initialize_type(PyObject* module) {
    PyTypeObject* type = moduleutils_initialize_type(
        module, "zel_sdk.native.Monitor", "Monitor", "Monitor", (initproc)ZelMonitor_init,
        (destructor)ZelMonitor_dealloc, ZelMonitor_methods, ZelMonitor_members,
        sizeof(ZelMonitor), (traverseproc)ZelMonitor_traverse, (inquiry)ZelMonitor_clear);
    if (type == nullptr) {
        return -1;
    }
#if ZEL_HAVE_TYPE_VECTORCALL
    type->tp_vectorcall = ZelMonitor_vectorcall;
#endif
    ((ZelNative_State*)PyModule_GetState(module))->monitor_type = type;
    return 0;
}
