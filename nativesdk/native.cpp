// The module definition: the module functions, the after-fork reset and the
// host's hooks, assembled from the units below.
#include "native.hpp"

#include "accounting.hpp"
#include "aggregation.hpp"
#include "codemonitor.hpp"
#include "coroutine.hpp"
#include "flow.hpp"
#include "marking.hpp"
#include "monitor.hpp"
#include "generator.hpp"
#include "monitored.hpp"
#include "ref.hpp"
#include "sketch.hpp"
#include "state.hpp"
#include "taskcaller.hpp"

// ---------------------------------------------------------------------------
// Module functions

static PyObject* ZelNative_SetZelRunningMode(PyObject* module, PyObject* args) {
    int mode;
    if (!PyArg_ParseTuple(args, "i", &mode)) {
        PyErr_SetString(PyExc_TypeError, "Expected integer");
        return nullptr;
    }
    if ((unsigned int)mode > (unsigned int)ZEL_STANDBY) {
        PyErr_SetString(PyExc_ValueError, "Invalid ZelRunningMode value");
        return nullptr;
    }
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    state->zel_running_mode = (ZelRunningMode)mode;
    Py_RETURN_NONE;
}

// The mode every thread runs in (a thread doing the package's own work
// measures nothing whatever it is).
static PyObject* ZelNative_GetZelRunningMode(PyObject* module, PyObject*) {
    return PyLong_FromLong((long)zelstate_from_module(module)->zel_running_mode);
}

// _own_work(flag): whether the calling thread does the package's own work
// (true: the calls it starts from now on are not measured); returns whether
// it did before.
static PyObject* ZelNative_OwnWork(PyObject* module, PyObject* flag) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    int on = PyObject_IsTrue(flag);
    if (on < 0) {
        return nullptr;
    }
    bool was = PyThread_tss_get(state->own_work_key) != nullptr;
    if (on != (int)was) {
        if (PyThread_tss_set(state->own_work_key, on ? (void*)state : nullptr) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "could not set the thread's own-work flag");
            return nullptr;
        }
        if (on) {
            state->own_work_threads++;
        } else {
            state->own_work_threads--;
        }
    }
    return PyBool_FromLong(was);
}

static PyObject* ZelNative_get_time(PyObject*, PyObject*) {
    struct timespec ts;
    if (!zelclock_now(&ts)) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyLong_FromUnsignedLongLong(zelclock_ns(&ts));
}

// The clock behind the durations: "tsc" (the invariant time-stamp counter,
// scaled to nanoseconds) or "monotonic".
static PyObject* ZelNative_GetClock(PyObject* module, PyObject*) {
    bool tsc = zelstate_from_module(module)->clock.kind == ZEL_CLOCK_TSC;
    return PyUnicode_FromString(tsc ? "tsc" : "monotonic");
}

// Chooses the clock of the calls that start from now on ("monotonic", or
// "tsc" where the counter is invariant); calls in progress end on the clock
// they began with.
static PyObject* ZelNative_SetClock(PyObject* module, PyObject* name) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    bool tsc = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "tsc") == 0;
    if (!tsc && !(PyUnicode_Check(name) &&
                  PyUnicode_CompareWithASCIIString(name, "monotonic") == 0)) {
        PyErr_Format(PyExc_ValueError, "The clock is 'tsc' or 'monotonic', not %R", name);
        return nullptr;
    }
    if (!zelclock_use_tsc(&state->clock, tsc)) {
        PyErr_SetString(PyExc_ValueError,
                        "The time-stamp counter is not invariant here (or ZEL_CLOCK=monotonic "
                        "is set): only 'monotonic' is available");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Turns on (a true `flag`) or off a setting the state keeps as the field
// `off` (true: off); returns whether it was on.
static PyObject* switch_setting(PyObject* module, PyObject* flag, bool ZelNative_State::*off) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    int on = PyObject_IsTrue(flag);
    if (on < 0) {
        return nullptr;
    }
    bool was = !(state->*off);
    state->*off = !on;
    return PyBool_FromLong(was);
}

// Whether monitored functions update the record of their last call
// directly (true, the default) or file every call through its key; returns
// the setting it replaces. For measuring what the remembered record saves.
static PyObject* ZelNative_RememberRecords(PyObject* module, PyObject* flag) {
    return switch_setting(module, flag, &ZelNative_State::forget_records);
}

// Whether caller capture walks the thread's frame records (from 3.11 on,
// where they are laid out as expected; the default) or frame objects;
// returns the previous setting.
static PyObject* ZelNative_WalkFrameRecords(PyObject* module, PyObject* flag) {
    return switch_setting(module, flag, &ZelNative_State::frame_records_off);
}

// Whether monitored coroutines name themselves in the task caller variable;
// returns the previous setting.
static PyObject* ZelNative_TaskCallers(PyObject* module, PyObject* flag) {
    return switch_setting(module, flag, &ZelNative_State::task_callers_off);
}

// Whether Monitor's __enter__ and __exit__ are plain methods, bound at each
// look-up, or (the default) descriptors that hand back the monitor; for
// measuring what the binding costs.
static PyObject* ZelNative_MonitorBoundMethods(PyObject* module, PyObject* flag) {
    ZelNative_State* state = zelstate_from_module(module);
    int bound = PyObject_IsTrue(flag);
    if (bound < 0 || zelmonitor_use_bound_methods(state, bound) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The dictionaries change hands: the active one is handed out, the inactive
// one becomes active, and `inactive` (a reference the state takes over)
// becomes the inactive one. Returns the state's former reference to the
// dictionary handed out, into which the book's records have moved. The
// state has changed before any Python code runs (the records are filed in
// the dictionary afterwards, hashing their keys): a call filed meanwhile
// goes to the new active dictionary.
static PyObject* change_hands(ZelNative_State* state, PyObject* inactive) {
    PyObject* was_active = state->aggregations_active;
    ZelBook book = zelbook_take(&state->book);
    state->book_version++;
    state->aggregations_active = state->aggregations_inactive;
    state->aggregations_inactive = inactive;
    state->generation++;
    zelstate_release_caches(state);
    zelcodemonitor_forget_remembered(state);
    zelaccounting_settle(state, &book, was_active);
    return was_active;
}

// Drops the book (its records belong to no dictionary that will be handed
// out: a fork's parent, a module being cleared).
static void drop_book(ZelNative_State* state) {
    if (state->book.slots == nullptr && state->book.block == nullptr) {
        return;  // nothing to drop (and nothing written to a state exec never filled)
    }
    ZelBook book = zelbook_take(&state->book);
    state->book_version++;
    zelaccounting_drop_book(&book);
}

static PyObject* ZelNative_GetAndSwapAggregations(PyObject* module, PyObject*) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    // The dictionary handed out is the inactive one from now on: the state
    // keeps its reference, the caller gets one of its own.
    PyObject* was_active = Py_NewRef(state->aggregations_active);
    return change_hands(state, was_active);
}

// The active dictionary, which the module then forgets: the inactive one
// becomes active and a new empty one inactive. Accountings that were under
// way redo their work in the new active dictionary (see the generation), so
// nothing is written into what was handed out.
static PyObject* ZelNative_TakeAggregations(PyObject* module, PyObject*) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    // Made first: the allocation may run the collector, and with it code that
    // swaps or clears, so the fields are read only afterwards.
    PyObject* fresh = PyDict_New();
    if (fresh == nullptr) {
        return nullptr;
    }
    if (!zelstate_is_live(state)) {
        Py_DECREF(fresh);
        return nullptr;
    }
    return change_hands(state, fresh);  // the state's reference passes to the caller
}

static PyObject* ZelNative_ReadAggregations(PyObject* module, PyObject* dict) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "Expected a dict");
        return nullptr;
    }
    Ref held_dict = Ref::borrow(dict);
    Ref rows = Ref::steal(PyList_New(0));
    if (!rows) {
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (Py_TYPE(value) != state->aggregation_type) {
            continue;
        }
        // Held: the allocations below may run code that changes the dict.
        Ref held_key = Ref::borrow(key);
        Ref held_value = Ref::borrow(value);
        Ref row = Ref::steal(zelaggregation_row((ZelAggregation*)value, key));
        if (!row) {
            if (PyErr_Occurred()) {
                return nullptr;
            }
            continue;  // a record no call reached
        }
        if (PyList_Append(rows.get(), row.get()) < 0) {
            return nullptr;
        }
    }
    return rows.release();
}

// _count_duration(record, ns[, exception_name]): adds one call of `ns`
// nanoseconds to a record as the accounting adds a measured call (its totals,
// its histogram, its exception count); for tests of the record.
static PyObject* ZelNative_CountDuration(PyObject* module, PyObject* args) {
    ZelNative_State* state = zelstate_from_module(module);
    PyObject* record;
    unsigned long long ns;
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "OK|U", &record, &ns, &name)) {
        return nullptr;
    }
    if (Py_TYPE(record) != state->aggregation_type) {
        PyErr_SetString(PyExc_TypeError, "_count_duration takes an Aggregation");
        return nullptr;
    }
    ZelTally* self = &((ZelAggregation*)record)->tally;
    if (name != nullptr && !PyUnicode_CheckExact(name)) {
        PyErr_SetString(PyExc_TypeError, "The exception name must be a str");
        return nullptr;
    }
    if (name != nullptr) {
        zelaggregation_prepare_exceptions(self);
    }
    self->total_time += ns;
    self->total_calls += 1;
    self->total_squared_time += (double)ns * (double)ns;
    if (ns != 0 && zelaggregation_count(state, self, ns) < 0) {
        return nullptr;
    }
    if (name != nullptr) {
        zelaggregation_count_exception(self, name);
    }
    Py_RETURN_NONE;
}

// How many records the book holds (filed since the active dictionary was
// last handed out, while the module alone holds it); for tests.
static PyObject* ZelNative_BookRecords(PyObject* module, PyObject*) {
    return PyLong_FromSsize_t(zelstate_from_module(module)->book.count);
}

static PyObject* ZelNative_GetLostCalls(PyObject* module, PyObject*) {
    return PyLong_FromUnsignedLongLong(zelstate_from_module(module)->lost_calls);
}

static PyObject* ZelNative_SetKeyLimit(PyObject* module, PyObject* limit) {
    if (!PyLong_Check(limit)) {
        PyErr_SetString(PyExc_TypeError, "Expected integer");
        return nullptr;
    }
    Py_ssize_t value = PyLong_AsSsize_t(limit);
    if (value == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "Key limit must not be negative");
        return nullptr;
    }
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    if (state->key_limit != value) {
        state->key_limit = value;
        state->key_limit_epoch++;
        zelcache_key_clear(&state->key_cache);  // its records were filed under the old limit
    }
    Py_RETURN_NONE;
}

static PyObject* ZelNative_GetKeyLimit(PyObject* module, PyObject*) {
    return PyLong_FromSsize_t(zelstate_from_module(module)->key_limit);
}

// ---------------------------------------------------------------------------
// Soon, in the main thread

// A call the interpreter makes in its main thread at its next chance (after
// the bytecode that runs now). What it raises goes to sys.unraisablehook:
// a pending call that fails would raise into whatever code runs then.
static int run_pending_call(void* callable) {
    PyObject* result = PyObject_CallObject((PyObject*)callable, nullptr);
    if (result == nullptr) {
        PyErr_WriteUnraisable((PyObject*)callable);
    }
    Py_XDECREF(result);
    Py_DECREF((PyObject*)callable);
    return 0;
}

static PyObject* ZelNative_CallSoon(PyObject*, PyObject* callable) {
    if (!PyCallable_Check(callable)) {
        PyErr_SetString(PyExc_TypeError, "_call_soon takes a callable");
        return nullptr;
    }
    Py_INCREF(callable);
    if (Py_AddPendingCall(run_pending_call, callable) < 0) {
        run_pending_call(callable);  // the queue is full: now, then
    }
    Py_RETURN_NONE;
}

// _call_soon_if(ask, callable): ask(), then, when it returned true, callable
// soon in the main thread, as _call_soon does. The queueing is the last thing
// done: registered as a fork hook, it runs no Python code of its own once the
// call is queued, so nothing runs the queued call before the fork returns
// (a pending call runs at the next bytecode that checks for one, and from
// 3.13 on the interpreter counts the process's threads after its fork hooks).
static PyObject* ZelNative_CallSoonIf(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyCallable_Check(args[0]) || !PyCallable_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_call_soon_if takes two callables");
        return nullptr;
    }
    Ref callable = Ref::borrow(args[1]);  // held across ask(), which runs Python code
    Ref answer = Ref::steal(PyObject_CallObject(args[0], nullptr));
    if (!answer) {
        return nullptr;
    }
    int wanted = PyObject_IsTrue(answer.get());
    if (wanted < 0) {
        return nullptr;
    }
    if (wanted) {
        answer = Ref();  // released before the queueing, which is the last thing done
        PyObject* queued = callable.release();
        if (Py_AddPendingCall(run_pending_call, queued) < 0) {
            run_pending_call(queued);  // the queue is full: now, then
        }
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// A module's code, run by the include's loader

// _exec_module(plan, module): runs what `plan(module)` returns, a tuple
// (run, args, after): run(*args), then after(the exception run raised, or
// None), the exception raised again. So no frame of the package's stands
// between the import and the module's code while it runs: warnings with a
// stacklevel and tracebacks see the importer and the import system's own
// frames, as when the module's own loader runs it.
static PyObject* ZelNative_ExecModule(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_exec_module takes a plan and a module");
        return nullptr;
    }
    Ref steps = Ref::steal(PyObject_CallFunctionObjArgs(args[0], args[1], nullptr));
    if (!steps) {
        return nullptr;
    }
    if (!PyTuple_Check(steps.get()) || PyTuple_GET_SIZE(steps.get()) != 3 ||
        !PyTuple_Check(PyTuple_GET_ITEM(steps.get(), 1))) {
        PyErr_SetString(PyExc_TypeError, "the plan gives (run, args, after)");
        return nullptr;
    }
    PyObject* run = PyTuple_GET_ITEM(steps.get(), 0);
    PyObject* run_args = PyTuple_GET_ITEM(steps.get(), 1);
    PyObject* after = PyTuple_GET_ITEM(steps.get(), 2);
    Ref result = Ref::steal(PyObject_Call(run, run_args, nullptr));
    PyObject* error = result ? nullptr : PyErr_GetRaisedException();
    Ref done = Ref::steal(PyObject_CallFunctionObjArgs(after, error != nullptr ? error : Py_None,
                                                       nullptr));
    if (error != nullptr) {
        // The module's own error is the one the import raises.
        PyErr_Clear();
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    if (!done) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// After-fork reset

static PyObject* ZelNative_ResetAfterFork(PyObject* module, PyObject*) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    // Both new dictionaries first: if one cannot be made the state keeps the
    // old ones, since the swap and the exit accounting rely on having two.
    Ref active = Ref::steal(PyDict_New());
    if (!active) {
        return nullptr;
    }
    Ref inactive = Ref::steal(PyDict_New());
    if (!inactive) {
        return nullptr;
    }
    zelref_replace(&state->aggregations_active, active.release());
    zelref_replace(&state->aggregations_inactive, inactive.release());
    state->generation++;
    state->lost_calls = 0;
    drop_book(state);
    zelstate_release_caches(state);
    zelcodemonitor_forget_remembered(state);
    zelflow_reset_after_fork(state);
    zelclock_after_fork(&state->clock);
    zelaccounting_nesting_after_fork();
    // Only the thread that forked goes on in the child.
    state->own_work_threads = PyThread_tss_get(state->own_work_key) != nullptr ? 1 : 0;
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static int register_reset_after_fork(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    if (!spec) {
        return -1;
    }
    Ref parent = Ref::steal(PyObject_GetAttrString(spec.get(), "parent"));
    if (!parent) {
        return -1;
    }
    if (!PyUnicode_Check(parent.get())) {
        PyErr_SetString(PyExc_TypeError, "Module spec parent must be a str");
        return -1;
    }
    Ref forkable_module_name = Ref::steal(PyUnicode_FromFormat("%U.forkable", parent.get()));
    if (!forkable_module_name) {
        return -1;
    }
    Ref forkable_module = Ref::steal(PyImport_Import(forkable_module_name.get()));
    if (!forkable_module) {
        return -1;
    }
    Ref after_fork_in_child =
        Ref::steal(PyObject_GetAttrString(forkable_module.get(), "after_fork_in_child"));
    if (!after_fork_in_child) {
        return -1;
    }
    Ref register_func =
        Ref::steal(PyObject_GetAttrString(after_fork_in_child.get(), "register_resource"));
    if (!register_func) {
        return -1;
    }
    Ref reset_function = Ref::steal(PyObject_GetAttrString(module, "reset_after_fork"));
    if (!reset_function) {
        return -1;
    }
    Ref args = Ref::steal(PyTuple_Pack(1, reset_function.get()));
    if (!args) {
        return -1;
    }
    Ref callsuccess = Ref::steal(PyObject_CallObject(register_func.get(), args.get()));
    return callsuccess ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Module definition and host hooks

// ---------------------------------------------------------------------------
// The overflow marker: a unique object, equal only to itself, for the caller
// and the flow of overflow keys. The Python package's records carry it as it
// is, so it reads "OVERFLOW" and pickles by name (as `zel_sdk.native.OVERFLOW`,
// the marker of the imported module). Its type makes no further instances.

static PyObject* overflow_repr(PyObject*) {
    return PyUnicode_FromString("OVERFLOW");
}

static PyObject* overflow_reduce(PyObject*, PyObject*) {
    return PyUnicode_FromString("OVERFLOW");
}

static PyObject* overflow_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "there is one OVERFLOW marker: use zel_sdk.native.OVERFLOW");
    return nullptr;
}

static PyMethodDef overflow_methods[] = {
    {"__reduce__", overflow_reduce, METH_NOARGS, "Pickled by name."},
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot overflow_slots[] = {
    {Py_tp_repr, (void*)overflow_repr},
    {Py_tp_methods, (void*)overflow_methods},
    {Py_tp_new, (void*)overflow_new},
    {Py_tp_doc, (void*)"The caller and flow id of the records beyond the key limit."},
    {0, nullptr},
};

static PyObject* new_overflow_marker() {
    PyType_Spec spec = {"zel_sdk.native.OverflowMarker", (int)sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT,
                        overflow_slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        return nullptr;
    }
    // The instance holds the reference to its (heap) type from here on.
    PyObject* marker = PyType_GenericAlloc((PyTypeObject*)type, 0);
    Py_DECREF(type);
    return marker;
}

static int ZelNative_Module_Execute(PyObject* module) {
    if (zelmonitor_initialize_type(module) < 0 || zelaggregation_initialize_type(module) < 0 ||
        zelsketch_initialize_type(module) < 0 || zelmonitored_initialize_type(module) < 0 ||
        zelcoroutine_initialize_type(module) < 0 ||
        zelgenerator_initialize_types(module) < 0) {
        return -1;
    }
    ZelNative_State* state = zelstate_from_module(module);
    zelclock_init(&state->clock);
    state->zel_running_mode = ZEL_ENABLED;
    state->aggregations_active = PyDict_New();
    if (state->aggregations_active == nullptr) {
        return -1;
    }
    state->aggregations_inactive = PyDict_New();
    if (state->aggregations_inactive == nullptr) {
        return -1;
    }
    zelmarking_module_init(state);
    if (zelflow_module_init(state) < 0 || zeltaskcaller_module_init(module, state) < 0) {
        return -1;
    }
    state->own_work_key = PyThread_tss_alloc();
    if (state->own_work_key == nullptr || PyThread_tss_create(state->own_work_key) != 0) {
        PyThread_tss_free(state->own_work_key);
        state->own_work_key = nullptr;
        PyErr_SetString(PyExc_RuntimeError, "could not make the own-work key");
        return -1;
    }
    state->overflow = new_overflow_marker();
    if (state->overflow == nullptr) {
        return -1;
    }
    // PyModule_AddObject takes the reference only when it succeeds.
    PyObject* exported = Py_NewRef(state->overflow);
    if (PyModule_AddObject(module, "OVERFLOW", exported) < 0) {
        Py_DECREF(exported);
        return -1;
    }
    if (PyModule_AddIntConstant(module, "MAX_CALLERS", ZEL_MAX_CALLERS) < 0 ||
        PyModule_AddIntConstant(module, "LONG_KEY_LENGTH", ZEL_LONG_KEY_LENGTH) < 0 ||
        PyModule_AddIntConstant(module, "_CODE_EVENTS", ZEL_HAVE_CODE_EVENTS) < 0 ||
        zelcodemonitor_module_init(module, state) < 0) {
        return -1;
    }
    return register_reset_after_fork(module);
}

static int ZelNative_traverse(PyObject* module, visitproc visit, void* arg) {
    ZelNative_State* state = zelstate_from_module(module);
    Py_VISIT(state->aggregations_active);
    Py_VISIT(state->aggregations_inactive);
    Py_VISIT(state->overflow);
    Py_VISIT(state->flow_id_var);
    Py_VISIT(state->task_caller_var);
    Py_VISIT(state->task_caller_type);
    Py_VISIT(state->monitor_type);
    Py_VISIT(state->aggregation_type);
    Py_VISIT(state->sketchdata_type);
    Py_VISIT(state->monitored_type);
    Py_VISIT(state->coroutine_type);
    for (PyObject* method : state->monitor_methods) {
        Py_VISIT(method);
    }
    Py_VISIT(state->monitored_special_type);
    Py_VISIT(state->monitored_generator_type);
    Py_VISIT(state->monitored_async_generator_type);
    Py_VISIT(state->monitored_step_type);
    Py_VISIT(state->monitored_coroutine_generator_type);
    int failed = zelcache_callers_traverse(&state->callers_cache, visit, arg);
    if (!failed) {
        failed = zelcodemonitor_traverse(state, visit, arg);
    }
    if (!failed) {
        failed = zelcache_key_traverse(&state->key_cache, visit, arg);
    }
    return failed ? failed : zelbook_traverse(&state->book, visit, arg);
}

// Every step is a no-op on a state with nothing in it, so the state read for
// a module that exec never ran on is left as it is.
static int ZelNative_clear(PyObject* module) {
    ZelNative_State* state = zelstate_from_module(module);
    if (state->zel_running_mode != ZEL_DISABLED) {
        state->zel_running_mode = ZEL_DISABLED;
    }
    if (state->aggregations_active != nullptr || state->aggregations_inactive != nullptr) {
        state->generation++;
    }
    Py_CLEAR(state->aggregations_active);
    Py_CLEAR(state->aggregations_inactive);
    drop_book(state);
    zelcodemonitor_module_clear(state);
    zelstate_release_caches(state);
    Py_CLEAR(state->overflow);
    zelmonitor_release_free_list(state);
    Py_CLEAR(state->monitor_type);
    Py_CLEAR(state->aggregation_type);
    Py_CLEAR(state->sketchdata_type);
    Py_CLEAR(state->monitored_type);
    Py_CLEAR(state->coroutine_type);
    for (PyObject*& method : state->monitor_methods) {
        Py_CLEAR(method);
    }
    Py_CLEAR(state->monitored_special_type);
    Py_CLEAR(state->monitored_generator_type);
    Py_CLEAR(state->monitored_async_generator_type);
    Py_CLEAR(state->monitored_step_type);
    Py_CLEAR(state->monitored_coroutine_generator_type);
    zelflow_module_deinit(state);
    if (state->own_work_key != nullptr) {
        // The slots hold no reference: nothing to release.
        state->own_work_threads = 0;
        PyThread_tss_delete(state->own_work_key);
        PyThread_tss_free(state->own_work_key);
        state->own_work_key = nullptr;
    }
    zeltaskcaller_module_deinit(state);
    zelmarking_module_deinit(state);
    return 0;
}

static void ZelNative_free(void* module) {
    (void)ZelNative_clear((PyObject*)module);
}

static PyMethodDef ZelNative_Methods[] = {
    {"set_zel_running_mode", ZEL_FN(ZelNative_SetZelRunningMode), METH_VARARGS,
     "Set zel running mode"},
    {"get_zel_running_mode", ZEL_FN(ZelNative_GetZelRunningMode), METH_NOARGS,
     "Get zel running mode"},
    {"get_time", ZEL_FN(ZelNative_get_time), METH_NOARGS, "Get time"},
    {"_own_work", ZEL_FN(ZelNative_OwnWork), METH_O,
     "Whether the calling thread does the package's own work, whose calls are not measured; "
     "returns the previous setting"},
    {"_remember_records", ZEL_FN(ZelNative_RememberRecords), METH_O,
     "Whether monitored functions update the record of their last call directly; returns "
     "the previous setting"},
    {"_walk_frame_records", ZEL_FN(ZelNative_WalkFrameRecords), METH_O,
     "Whether caller capture reads the thread's frame records rather than frame objects; "
     "returns the previous setting"},
    {"_task_callers", ZEL_FN(ZelNative_TaskCallers), METH_O,
     "Whether monitored coroutines name themselves as the caller of the calls at the top of the "
     "tasks and threads they start; returns the previous setting"},
    {"_monitor_bound_methods", ZEL_FN(ZelNative_MonitorBoundMethods), METH_O,
     "Whether Monitor's __enter__ and __exit__ are plain methods, bound at each look-up"},
    {"get_clock", ZEL_FN(ZelNative_GetClock), METH_NOARGS,
     "The clock behind the durations: 'tsc' or 'monotonic'"},
    {"set_clock", ZEL_FN(ZelNative_SetClock), METH_O,
     "Measure the calls that start from now on with 'monotonic' or (where the time-stamp "
     "counter is invariant) 'tsc'"},
    {"get_and_swap_aggregations", ZEL_FN(ZelNative_GetAndSwapAggregations), METH_NOARGS,
     "Get and swap aggregations"},
    {"get_function_id", ZEL_FN(zelmarking_get_function_id), METH_O,
     "Get the function id of the code"},
    {"check_linked_code", ZEL_FN(zelmarking_check_linked_code), METH_O,
     "Check if the code is linked"},
    {"mark_linked_code", ZEL_FN(zelmarking_mark_linked_code), METH_O, "Mark the code as linked"},
    {"get_flow_id", ZEL_FN(zelflow_get_flow_id), METH_NOARGS, "Get the current flow id"},
    {"set_flow_id", ZEL_FN(zelflow_set_flow_id), METH_O, "Set the current flow id"},
    {"reset_after_fork", ZEL_FN(ZelNative_ResetAfterFork), METH_NOARGS, "Reset after fork"},
    {"_exec_module", ZEL_FN(ZelNative_ExecModule), METH_FASTCALL,
     "Run a module's code as a plan says, with no frame of the package's above it"},
    {"_call_soon", ZEL_FN(ZelNative_CallSoon), METH_O,
     "Call a callable in the main thread soon (now if it cannot wait)"},
    {"_call_soon_if", ZEL_FN(ZelNative_CallSoonIf), METH_FASTCALL,
     "Call ask(), then, when it returned true, a callable in the main thread soon"},
    {"take_aggregations", ZEL_FN(ZelNative_TakeAggregations), METH_NOARGS,
     "Take the active aggregations; the module keeps no reference to them"},
    {"read_aggregations", ZEL_FN(ZelNative_ReadAggregations), METH_O,
     "Rows (key, total_calls, total_time, total_squared_time, exceptions, index_shift, "
     "counts) of the aggregations in a dict"},
    {"_count_duration", ZEL_FN(ZelNative_CountDuration), METH_VARARGS,
     "Add a call of ns nanoseconds to a record as a measured call is added; for tests"},
    {"_book_records", ZEL_FN(ZelNative_BookRecords), METH_NOARGS,
     "How many records are filed but not yet in the active dictionary"},
    {"get_lost_calls", ZEL_FN(ZelNative_GetLostCalls), METH_NOARGS,
     "Get the number of measured calls that could not be filed"},
    {"set_key_limit", ZEL_FN(ZelNative_SetKeyLimit), METH_O,
     "Set the number of keys beyond which calls go to their function's overflow record "
     "(0: no limit)"},
    {"get_key_limit", ZEL_FN(ZelNative_GetKeyLimit), METH_NOARGS, "Get the key limit"},
    {"enter_flow", ZEL_FN(zelflow_enter_flow), METH_O,
     "Set the flow id of the current context; returns the token that leave_flow takes"},
    {"leave_flow", ZEL_FN(zelflow_leave_flow), METH_O,
     "Give the current context back the flow id it had before enter_flow"},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot ZelNative_Module_Slots[] = {
    {Py_mod_exec, (void*)ZelNative_Module_Execute},
    {0, nullptr},
};

static struct PyModuleDef ZelNative_Module = {
    PyModuleDef_HEAD_INIT,
    "native",
    "Native python functions for microbenchmarks.",
    sizeof(ZelNative_State),
    ZelNative_Methods,
    ZelNative_Module_Slots,
    ZelNative_traverse,
    ZelNative_clear,
    ZelNative_free,
};

ZEL_MODINIT_FUNC PyInit_native(void) {
    return PyModuleDef_Init(&ZelNative_Module);
}
