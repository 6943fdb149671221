#include "monitored.hpp"

#include "callers.hpp"
#include "coroutine.hpp"
#include "flow.hpp"
#include "marking.hpp"
#include "moduleutils.hpp"
#include "monitor.hpp"
#include "ref.hpp"

// The record of a wrapper's last call, which its next calls of the same
// callers and flow update without a key or a dictionary look-up, as long as
// the dictionaries have not changed hands since (the generation tells).
// Owned references, all null or all set: the key of the last call, the
// callers tuple it was captured with, and the record filed under the key;
// and, borrowed from the key (which holds them), its caller's function id
// (None for a long key) and its flow id, compared in place.
struct ZelRemembered {
    PyObject* key;
    PyObject* callers;
    PyObject* record;
    PyObject* caller_function_id;
    PyObject* flow_id;
    uint64_t generation;
};

struct ZelMonitoredFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;         // what each call calls
    PyObject* function_id;  // what each call is filed under
    PyObject* code_obj;     // func's code, marked with function_id; None for other callables
    PyObject* dict;         // __dict__, where the wrapped function's metadata goes
    PyObject* weakreflist;
    PyObject* result_check;  // called with a result of a type not seen last time, or null
    PyObject* checked_type;  // the type of result result_check saw last, or null
    ZelRemembered remembered;
};

// A result whose type differs from the last one checked goes to the
// result check once (what it raises, a warning turned into an error say,
// comes back instead of the result).
static inline PyObject* check_result(ZelMonitoredFunction* self, PyObject* result) {
    if (ZEL_LIKELY(result == nullptr || self->result_check == nullptr ||
                   (PyObject*)Py_TYPE(result) == self->checked_type)) {
        return result;
    }
    zel_replace(&self->checked_type, Py_NewRef((PyObject*)Py_TYPE(result)));
    Ref check = Ref::borrow(self->result_check);
    Ref outcome = Ref::steal(PyObject_CallFunctionObjArgs(check.get(), result, nullptr));
    if (!outcome) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The remembered record

// The remembered record of a call of these captures, borrowed, or null. The
// identity tests are sound because the remembered key and callers tuple hold
// what they compare against; the generation, because every change of the
// active dictionary moves it on.
static inline PyObject* remembered_record(const ZelRemembered* remembered,
                                          const ZelNative_State* state, const ZelCall* call) {
    bool same = remembered->key != nullptr && remembered->generation == state->generation &&
                remembered->callers == call->callers &&
                remembered->caller_function_id == call->caller_function_id &&
                remembered->flow_id == call->flow_id;
    return same ? remembered->record : nullptr;
}

// Remembers where the call was filed (taking over the references in
// `filed`). What was remembered before is released once the new memory is
// whole: a release can run code that calls this wrapper again.
static void remember(ZelRemembered* remembered, const ZelCall* call, ZelFiled* filed) {
    Ref old_key = Ref::steal(remembered->key);
    Ref old_callers = Ref::steal(remembered->callers);
    Ref old_record = Ref::steal(remembered->record);
    PyObject* key = filed->key;
    remembered->key = key;
    remembered->callers = Py_NewRef(call->callers);
    remembered->record = filed->record;
    remembered->generation = filed->generation;
    // The key holds the objects that built it, the call's own (the key
    // cache hands out a key only for these very objects).
    bool is_short = PyTuple_GET_SIZE(key) == 3;
    remembered->caller_function_id = is_short ? PyTuple_GET_ITEM(key, 1) : Py_None;
    remembered->flow_id = PyTuple_GET_ITEM(key, is_short ? 2 : 1);
}

static void forget(ZelRemembered* remembered) {
    Ref old_key = Ref::steal(remembered->key);
    Ref old_callers = Ref::steal(remembered->callers);
    Ref old_record = Ref::steal(remembered->record);
    remembered->key = nullptr;
    remembered->callers = nullptr;
    remembered->record = nullptr;
    remembered->caller_function_id = nullptr;
    remembered->flow_id = nullptr;
}

// Accounts the call: into the remembered record when it is the record of
// this call's key in the active dictionary, else through the shared
// accounting, remembering where that filed it.
static void account_remembering(ZelMonitoredFunction* self, ZelNative_State* state,
                                const ZelCall* call);

void zelmonitored_account_call(PyObject* monitored, ZelNative_State* state, const ZelCall* call) {
    account_remembering((ZelMonitoredFunction*)monitored, state, call);
}

static void account_remembering(ZelMonitoredFunction* self, ZelNative_State* state,
                                const ZelCall* call) {
    if (ZEL_UNLIKELY(state->forget_records)) {
        zelmonitor_account_call(state, call);
        return;
    }
    PyObject* record = remembered_record(&self->remembered, state, call);
    if (ZEL_LIKELY(record != nullptr)) {
        zelmonitor_add_call(state, record, call);
        return;
    }
    ZelFiled filed = {nullptr, nullptr, 0};
    zelmonitor_account_call_filed(state, call, &filed);
    if (filed.record != nullptr) {
        remember(&self->remembered, call, &filed);
    }
}

// ---------------------------------------------------------------------------
// A call

// Measures one call as a Monitor(function_id) constructed and entered in
// the wrapped function's frame would: the running mode is read before the
// call and at its end, the clock before the callers and the flow id are
// captured; the callers are those of the wrapped function, whose first one
// is the frame running now. Only the wrapped function's own result or
// exception comes back.
static PyObject* ZelMonitoredFunction_vectorcall(PyObject* callable, PyObject* const* args,
                                                 size_t nargsf, PyObject* kwnames) {
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)callable;
    ZelNative_State* state = moduleutils_get_state_from_instance(callable);
    if (ZEL_UNLIKELY(zelnative_get_running_mode(state) == ZEL_DISABLED)) {
        return check_result(self, PyObject_Vectorcall(self->func, args, nargsf, kwnames));
    }
    ZelInstant begin = zel_clock_read(&state->clock);
    // No Python frame runs when C code calls (an exit function, a callback
    // from a thread the interpreter did not start): the call then has no
    // caller, as a wrapped frame's back would be empty.
    CallerResult captured = zelnative_get_callers_from(state, PyEval_GetFrame());
    Ref callers = Ref::steal(captured.callers);
    Ref caller_function_id = Ref::steal(captured.caller_function_id);
    if (ZEL_UNLIKELY(!callers)) {
        // No callers tuple, no key: this call goes unmeasured.
        zel_clear_error();
        state->lost_calls++;
        return check_result(self, PyObject_Vectorcall(self->func, args, nargsf, kwnames));
    }
    Ref flow_id = Ref::steal(zelflowid_get_current(state));

    PyObject* result = PyObject_Vectorcall(self->func, args, nargsf, kwnames);

    if (ZEL_UNLIKELY(zelnative_get_running_mode(state) == ZEL_DISABLED)) {
        return check_result(self, result);
    }
    uint64_t duration = zel_clock_duration(&state->clock, begin,
                                           zel_clock_read_end(&state->clock, begin));
    // The function's exception is put aside while the accounting runs (it
    // can run Python code), and raised again unchanged.
    PyObject* exception = nullptr;
    Ref exception_name;
    if (result == nullptr) {
        exception = PyErr_GetRaisedException();
        if (exception != nullptr) {
            exception_name = Ref::steal(zelmonitor_exception_name((PyObject*)Py_TYPE(exception)));
        }
    }
    ZelCall call = {self->function_id, callers.get(),  caller_function_id.get(),
                    flow_id.get(),     self->code_obj, exception_name.get(),
                    duration};
    account_remembering(self, state, &call);
    if (result == nullptr) {
        PyErr_SetRaisedException(exception);
    }
    return check_result(self, result);
}

// ---------------------------------------------------------------------------
// A call of an async function

// The coroutine the wrapped function makes comes back inside an awaitable
// that measures it from its first step to its end (coroutine.hpp). While
// measuring is off, or when the function made something else, what it made
// comes back unchanged; so it does when the awaitable cannot be made, and
// that call is lost.
static PyObject* ZelMonitoredFunction_coroutine_vectorcall(PyObject* callable,
                                                           PyObject* const* args, size_t nargsf,
                                                           PyObject* kwnames) {
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)callable;
    ZelNative_State* state = moduleutils_get_state_from_instance(callable);
    PyObject* coro = PyObject_Vectorcall(self->func, args, nargsf, kwnames);
    if (coro == nullptr || zelnative_get_running_mode(state) == ZEL_DISABLED ||
        !PyCoro_CheckExact(coro)) {
        return coro;
    }
    PyObject* awaitable = zelcoroutine_new(state, coro, callable, self->function_id, self->code_obj);
    if (ZEL_UNLIKELY(awaitable == nullptr)) {
        zel_clear_error();
        state->lost_calls++;
        return coro;
    }
    Py_DECREF(coro);
    return awaitable;
}

// ---------------------------------------------------------------------------
// The object

// The keyword `coroutine` of the construction: 1 when true, 0 when false or
// not given, -1 with an error set.
static Py_ssize_t coroutine_given(PyObject* kwargs) {
    return kwargs != nullptr && PyDict_GetItemString(kwargs, "coroutine") != nullptr ? 1 : 0;
}

static int take_coroutine_flag(PyObject* kwargs) {
    PyObject* flag = kwargs != nullptr ? PyDict_GetItemString(kwargs, "coroutine") : nullptr;
    return flag != nullptr ? PyObject_IsTrue(flag) : 0;
}

// MonitoredFunction(func, function_id[, result_check], coroutine=False):
// with coroutine true, func is an async function, whose coroutines are
// measured from their first step to their end instead of the call that
// makes them. Otherwise func is called with
// every call's arguments; a Python function's own code is marked with
// function_id (when it is a str), so that monitored calls it makes are filed
// under that id. result_check, when given, is called with a result whose
// type is not the one it was called with last.
static PyObject* ZelMonitoredFunction_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    int coroutine = take_coroutine_flag(kwargs);
    if (coroutine < 0) {
        return nullptr;
    }
    if (nargs < 2 || nargs > 3 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > coroutine_given(kwargs))) {
        PyErr_SetString(PyExc_TypeError,
                        "MonitoredFunction takes a callable, a function id and optionally a result check");
        return nullptr;
    }
    PyObject* func = PyTuple_GET_ITEM(args, 0);
    PyObject* function_id = PyTuple_GET_ITEM(args, 1);
    PyObject* result_check = nargs == 3 ? PyTuple_GET_ITEM(args, 2) : Py_None;
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "MonitoredFunction needs a callable");
        return nullptr;
    }
    if (result_check != Py_None && !PyCallable_Check(result_check)) {
        PyErr_SetString(PyExc_TypeError, "The result check must be callable or None");
        return nullptr;
    }
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    self->vectorcall =
        coroutine ? ZelMonitoredFunction_coroutine_vectorcall : ZelMonitoredFunction_vectorcall;
    self->func = Py_NewRef(func);
    self->function_id = Py_NewRef(function_id);
    self->result_check = result_check != Py_None ? Py_NewRef(result_check) : nullptr;
    self->code_obj = Py_NewRef(PyFunction_Check(func) ? PyFunction_GET_CODE(func) : Py_None);
    if (self->code_obj != Py_None) {
        zelmarking_set_code_with_function_id(moduleutils_get_state_from_instance((PyObject*)self),
                                             self->code_obj, function_id);
    }
    return (PyObject*)self;
}

// Bound like a function: looked up on an instance, a method of it.
static PyObject* ZelMonitoredFunction_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

static PyObject* ZelMonitoredFunction_repr(ZelMonitoredFunction* self) {
    PyObject* name = self->dict != nullptr ? PyDict_GetItemString(self->dict, "__qualname__")
                                           : nullptr;
    if (name != nullptr && PyUnicode_Check(name)) {
        return PyUnicode_FromFormat("<monitored function %U at %p>", name, (void*)self);
    }
    return PyUnicode_FromFormat("<monitored function %R at %p>", self->func, (void*)self);
}

// Pickled by reference, as functions are: by the qualified name that the
// wrapped function's metadata gave it.
static PyObject* ZelMonitoredFunction_reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(self, "__qualname__");
}

static int ZelMonitoredFunction_traverse(ZelMonitoredFunction* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->func);
    Py_VISIT(self->function_id);
    Py_VISIT(self->code_obj);
    Py_VISIT(self->dict);
    Py_VISIT(self->result_check);
    Py_VISIT(self->checked_type);
    Py_VISIT(self->remembered.key);
    Py_VISIT(self->remembered.callers);
    Py_VISIT(self->remembered.record);
    return 0;
}

static int ZelMonitoredFunction_clear(ZelMonitoredFunction* self) {
    Py_CLEAR(self->dict);
    Py_CLEAR(self->func);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->checked_type);
    Py_CLEAR(self->result_check);
    forget(&self->remembered);
    return 0;
}

static void ZelMonitoredFunction_dealloc(ZelMonitoredFunction* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (self->weakreflist != nullptr) {
        PyObject_ClearWeakRefs((PyObject*)self);
    }
    (void)ZelMonitoredFunction_clear(self);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

// A call of a cleared object (the collector breaking a cycle through it)
// has nothing to call.
static PyObject* cleared_call(PyObject*, PyObject* const*, size_t, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError, "MonitoredFunction was cleared");
    return nullptr;
}

static int ZelMonitoredFunction_tp_clear(ZelMonitoredFunction* self) {
    self->vectorcall = cleared_call;
    return ZelMonitoredFunction_clear(self);
}

static PyMethodDef ZelMonitoredFunction_methods[] = {
    {"__reduce__", ZEL_FN(ZelMonitoredFunction_reduce), METH_NOARGS,
     "Pickled by its qualified name, as functions are."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef ZelMonitoredFunction_members[] = {
    {"function_id", Py_T_OBJECT_EX, offsetof(ZelMonitoredFunction, function_id), Py_READONLY,
     "What each call is filed under"},
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ZelMonitoredFunction, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ZelMonitoredFunction, weakreflist),
     Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ZelMonitoredFunction, vectorcall),
     Py_READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

// The code each call runs, marked with the function id: what a nested
// monitored call finds as its caller.
static PyObject* ZelMonitoredFunction_code(ZelMonitoredFunction* self, void*) {
    if (self->code_obj == nullptr || self->code_obj == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "The wrapped callable has no code of its own");
        return nullptr;
    }
    return Py_NewRef(self->code_obj);
}

// The wrapped function's defaults, or None: with __code__, what makes the
// wrapper function-like to introspection (an async one a coroutine
// function to inspect).
static PyObject* wrapped_attribute_or_none(ZelMonitoredFunction* self, const char* name) {
    if (self->func != nullptr && PyFunction_Check(self->func)) {
        return PyObject_GetAttrString(self->func, name);
    }
    Py_RETURN_NONE;
}

static PyObject* ZelMonitoredFunction_defaults(ZelMonitoredFunction* self, void*) {
    return wrapped_attribute_or_none(self, "__defaults__");
}

static PyObject* ZelMonitoredFunction_kwdefaults(ZelMonitoredFunction* self, void*) {
    return wrapped_attribute_or_none(self, "__kwdefaults__");
}

static PyGetSetDef ZelMonitoredFunction_getsets[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__code__", (getter)ZelMonitoredFunction_code, nullptr, "The code each call runs", nullptr},
    {"__defaults__", (getter)ZelMonitoredFunction_defaults, nullptr,
     "The wrapped function's default values", nullptr},
    {"__kwdefaults__", (getter)ZelMonitoredFunction_kwdefaults, nullptr,
     "The wrapped function's keyword-only default values", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyType_Slot ZelMonitoredFunction_slots[] = {
    {Py_tp_new, (void*)ZelMonitoredFunction_new},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)ZelMonitoredFunction_get},
    {Py_tp_repr, (void*)ZelMonitoredFunction_repr},
    {0, nullptr},
};

int zelmonitored_initialize_type(PyObject* module) {
    // A method descriptor: obj.method(...) calls it with obj first, with no
    // bound method made, as for functions.
    ZelTypeExtras extras = {ZelMonitoredFunction_slots, ZelMonitoredFunction_getsets,
                            Py_TPFLAGS_METHOD_DESCRIPTOR};
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    extras.flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    PyTypeObject* type = moduleutils_initialize_type(
        module, "zel_sdk.native.MonitoredFunction", "MonitoredFunction",
        "MonitoredFunction(func, function_id): calls func, measuring each call as a Monitor "
        "would",
        nullptr, (destructor)ZelMonitoredFunction_dealloc, ZelMonitoredFunction_methods,
        ZelMonitoredFunction_members, sizeof(ZelMonitoredFunction),
        (traverseproc)ZelMonitoredFunction_traverse, (inquiry)ZelMonitoredFunction_tp_clear,
        &extras);
    if (type == nullptr) {
        return -1;
    }
#if !ZEL_HEAP_TYPE_OFFSET_MEMBERS
    type->tp_dictoffset = offsetof(ZelMonitoredFunction, dict);
    type->tp_weaklistoffset = offsetof(ZelMonitoredFunction, weakreflist);
    type->tp_vectorcall_offset = offsetof(ZelMonitoredFunction, vectorcall);
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    zelnative_module_state(module)->monitored_type = type;
    return 0;
}
