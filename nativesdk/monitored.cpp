#include "monitored.hpp"

#include <string.h>

#include "accounting.hpp"
#include "callers.hpp"
#include "coroutine.hpp"
#include "cstack.hpp"
#include "flow.hpp"
#include "generator.hpp"
#include "marking.hpp"
#include "moduleutils.hpp"
#include "ref.hpp"

// How the wrapper binds when looked up on a class or an instance: as the
// function it wraps does once type() has made its class.
enum ZelBinding : int {
    ZEL_BIND_METHOD = 0,  // a method of the instance
    ZEL_BIND_CLASS = 1,   // __init_subclass__, __class_getitem__: a class method
    ZEL_BIND_STATIC = 2,  // __new__: a static method
};

// What every call reads comes first, in the order it is read: its first two
// cache lines (the object is sized so that, with the collector's header
// before it, the allocator's blocks start it on a line).
struct ZelMonitoredFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;      // what each call calls
    PyObject* code_obj;  // func's code, marked with function_id; None for other callables
    // For a Python function: the function itself, whose attributes stay the
    // ones to edit, and the code func's code was copied from. func is then a
    // private copy of it with a code object of its own (functions made by
    // one factory share their code, and a code object carries one id), kept
    // in step with the function's code and defaults.
    PyObject* source;       // or null
    PyObject* source_code;  // or null
    PyObject* function_id;  // what each call is filed under
    // The second line.
    ZelRemembered remembered;
    PyObject* checked_type;  // the type of result result_check saw last, or null
    // What calls read rarely.
    PyObject* result_check;  // called with a result of a type not seen last time, or null
    PyObject* dict;          // __dict__, where the wrapped function's metadata goes
    PyObject* weakreflist;
    // What __wrapped__ gives (null once deleted): what the wrapper was made
    // of, or what functools.update_wrapper() set.
    PyObject* wrapped;
    int binding;             // a ZelBinding
    int unused[3];           // to 176 bytes: 192 with the collector's header
};

#ifndef Py_TRACE_REFS
static_assert(offsetof(ZelMonitoredFunction, remembered) == 64 &&
                  offsetof(ZelMonitoredFunction, result_check) == 128 &&
                  sizeof(ZelMonitoredFunction) == 176,
              "a call's fields in two lines");
#endif

// ---------------------------------------------------------------------------
// The private copy

// A code object equal to `code` that no function shares.
static PyObject* copy_code(PyObject* code) {
    return PyObject_CallMethod(code, "replace", nullptr);
}

static inline PyObject* or_none(PyObject* obj) {
    return obj != nullptr ? obj : Py_None;
}

// A function like `source` running `code`, with its defaults and closure.
static PyObject* copy_function(PyObject* source, PyObject* code) {
    PyFunctionObject* src = (PyFunctionObject*)source;
    Ref copy = Ref::steal(PyFunction_NewWithQualName(code, src->func_globals, src->func_qualname));
    if (!copy || PyFunction_SetDefaults(copy.get(), or_none(src->func_defaults)) < 0 ||
        PyFunction_SetKwDefaults(copy.get(), or_none(src->func_kwdefaults)) < 0 ||
        PyFunction_SetClosure(copy.get(), or_none(src->func_closure)) < 0 ||
        PyObject_SetAttrString(copy.get(), "__name__", src->func_name) < 0) {
        return nullptr;
    }
    return copy.release();
}

// Brings the copy in step with the function after an edit of its __code__,
// __defaults__ or __kwdefaults__ (by a reload tool, say), and returns what
// to call (borrowed): the copy, or the function itself when the copy cannot
// follow it (no memory for a copy of the new code).
static PyObject* follow_source(ZelMonitoredFunction* self) {
    PyFunctionObject* src = (PyFunctionObject*)self->source;
    Ref own = Ref::borrow(self->func);
    if (src->func_code != self->source_code) {
        Ref code = Ref::borrow(src->func_code);
        Ref copy = Ref::steal(copy_code(code.get()));
        if (!copy || PyObject_SetAttrString(own.get(), "__code__", copy.get()) < 0) {
            zel_clear_error();
            return self->source;
        }
        zelmarking_set_code_with_function_id(zelstate_from_instance((PyObject*)self),
                                             copy.get(), self->function_id);
        zelref_replace(&self->code_obj, copy.release());
        zelref_replace(&self->source_code, code.release());
    }
    PyFunctionObject* copy = (PyFunctionObject*)own.get();
    if ((copy->func_defaults != src->func_defaults &&
         PyFunction_SetDefaults(own.get(), or_none(src->func_defaults)) < 0) ||
        (copy->func_kwdefaults != src->func_kwdefaults &&
         PyFunction_SetKwDefaults(own.get(), or_none(src->func_kwdefaults)) < 0)) {
        zel_clear_error();
        return self->source;
    }
    return self->func;
}

// What a call calls (borrowed): func, brought in step with the source first.
static inline PyObject* callee(ZelMonitoredFunction* self) {
    PyFunctionObject* src = (PyFunctionObject*)self->source;
    if (src == nullptr) {
        return self->func;
    }
    PyFunctionObject* own = (PyFunctionObject*)self->func;
    if (ZEL_LIKELY(src->func_code == self->source_code &&
                   src->func_defaults == own->func_defaults &&
                   src->func_kwdefaults == own->func_kwdefaults)) {
        return self->func;
    }
    return follow_source(self);
}

static inline PyObject* call_func(ZelMonitoredFunction* self, PyObject* const* args,
                                  size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(callee(self), args, nargsf, kwnames);
}

// A result whose type differs from the last one checked goes to the
// result check once (what it raises, a warning turned into an error say,
// comes back instead of the result).
static inline PyObject* check_result(ZelMonitoredFunction* self, PyObject* result) {
    if (ZEL_LIKELY(result == nullptr || (PyObject*)Py_TYPE(result) == self->checked_type ||
                   self->result_check == nullptr)) {
        return result;
    }
    // The package's own calls are told nothing of: the program's next call
    // that makes a result of this type is.
    if (zelstate_in_own_work(zelstate_from_instance((PyObject*)self))) {
        return result;
    }
    zelref_replace(&self->checked_type, Py_NewRef((PyObject*)Py_TYPE(result)));
    Ref check = Ref::borrow(self->result_check);
    Ref outcome = Ref::steal(PyObject_CallFunctionObjArgs(check.get(), result, nullptr));
    if (!outcome) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// A call

// Measures one call as a Monitor(function_id) constructed and entered in
// the wrapped function's frame would: the running mode is read before the
// call and at its end, the clock before the callers and the flow id are
// captured; the callers are those of the wrapped function, whose first one
// is the frame running now. Only the wrapped function's own result or
// exception comes back.
static inline PyObject* measured_call(ZelMonitoredFunction* self, PyObject* const* args,
                                      size_t nargsf, PyObject* kwnames) {
    PyObject* callable = (PyObject*)self;
    // Asked for first, all at once, so that they arrive together while the
    // callers are found: the function followed for edits (read before the
    // call), the copy the call runs and its code, and the record the call's
    // end updates. (The source of a callable that is no function is null.)
    if (self->source != nullptr) {
        __builtin_prefetch((const char*)self->source + offsetof(PyFunctionObject, func_code));
    }
    __builtin_prefetch(self->func);
    __builtin_prefetch(self->code_obj);
    __builtin_prefetch((const char*)self->code_obj + 64);
    __builtin_prefetch((const char*)self->code_obj + 128);
    zelaccounting_prefetch(&self->remembered);
    ZelNative_State* state = zelstate_from_instance(callable);
    if (ZEL_UNLIKELY(zelstate_running_mode(state) == ZEL_DISABLED)) {
        return check_result(self, call_func(self, args, nargsf, kwnames));
    }
    ZelInstant begin = zelclock_read(&state->clock);
    // No Python frame runs when C code calls (an exit function, a callback
    // from a thread the interpreter did not start): the call then has no
    // caller, as a wrapped frame's back would be empty.
    ZelCallers captured = zelcallers_capture_here(state);
    Ref callers = Ref::steal(captured.callers);
    Ref caller_function_id = Ref::steal(captured.caller_function_id);
    if (ZEL_UNLIKELY(!callers)) {
        // No callers tuple, no key: this call goes unmeasured.
        zel_clear_error();
        state->lost_calls++;
        return check_result(self, call_func(self, args, nargsf, kwnames));
    }
    Ref flow_id = Ref::steal(zelflow_get_current(state));
    // Past the remembered record, the record the key leads to is asked for
    // now, to arrive while the function runs.
    if (!zelaccounting_remembered_for(&self->remembered, state, callers.get(),
                                      caller_function_id.get(), flow_id.get())) {
        zelaccounting_prefetch_key(state, self->function_id, callers.get(),
                                   caller_function_id.get(), flow_id.get());
    }
    ZelNesting nesting;
    bool nested = zelaccounting_nesting_enter(&nesting, self->function_id);

    PyObject* result = call_func(self, args, nargsf, kwnames);
    zelaccounting_nesting_leave(&nesting);

    if (ZEL_UNLIKELY(zelstate_running_mode(state) == ZEL_DISABLED)) {
        return check_result(self, result);
    }
    uint64_t duration = zelclock_duration(&state->clock, begin,
                                          zelclock_read_end(&state->clock, begin));
    // The function's exception is put aside while the accounting runs (it
    // can run Python code), and raised again unchanged.
    PyObject* exception = nullptr;
    Ref exception_name;
    if (result == nullptr) {
        exception = PyErr_GetRaisedException();
        if (exception != nullptr) {
            exception_name =
                Ref::steal(zelaccounting_exception_name((PyObject*)Py_TYPE(exception), exception));
        }
    }
    ZelCall call = {self->function_id, callers.get(),  caller_function_id.get(),
                    flow_id.get(),     self->code_obj, exception_name.get(),
                    duration,          nested};
    zelaccounting_account_remembered(state, &self->remembered, &call);
    if (result == nullptr) {
        PyErr_SetRaisedException(exception);
    }
    return check_result(self, result);
}

// A call that would leave too little C stack raises RecursionError instead,
// before anything is measured.
static PyObject* ZelMonitoredFunction_vectorcall(PyObject* callable, PyObject* const* args,
                                                 size_t nargsf, PyObject* kwnames) {
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)callable;
    ZelStackGuard guard;
    if (ZEL_UNLIKELY(zelcstack_enter(&guard, self->function_id) < 0)) {
        return nullptr;
    }
    PyObject* result = measured_call(self, args, nargsf, kwnames);
    zelcstack_leave(&guard);
    return result;
}

// A generator function's call runs none of its code: the generator it makes
// is handed out monitored, and its steps are what is measured.
static PyObject* ZelMonitoredFunction_generator_vectorcall(PyObject* callable,
                                                           PyObject* const* args, size_t nargsf,
                                                           PyObject* kwnames) {
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)callable;
    ZelStackGuard guard;
    if (ZEL_UNLIKELY(zelcstack_enter(&guard, self->function_id) < 0)) {
        return nullptr;
    }
    PyObject* made = call_func(self, args, nargsf, kwnames);
    zelcstack_leave(&guard);
    return zelgenerator_monitor(zelstate_from_instance(callable), made,
                                self->function_id, self->code_obj);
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
    ZelNative_State* state = zelstate_from_instance(callable);
    PyObject* coro = call_func(self, args, nargsf, kwnames);
    if (coro == nullptr || zelstate_running_mode(state) == ZEL_DISABLED ||
        !PyCoro_CheckExact(coro)) {
        return coro;
    }
    PyObject* awaitable = zelcoroutine_new(state, coro, callable, &self->remembered,
                                           self->function_id, self->code_obj);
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

// The binding type() gives a plain function of this name in a class body.
static int binding_of(PyObject* func) {
    PyObject* name = ((PyFunctionObject*)func)->func_name;
    if (!PyUnicode_Check(name)) {
        return ZEL_BIND_METHOD;
    }
    if (PyUnicode_CompareWithASCIIString(name, "__init_subclass__") == 0 ||
        PyUnicode_CompareWithASCIIString(name, "__class_getitem__") == 0) {
        return ZEL_BIND_CLASS;
    }
    return PyUnicode_CompareWithASCIIString(name, "__new__") == 0 ? ZEL_BIND_STATIC
                                                                  : ZEL_BIND_METHOD;
}

// MonitoredFunction(func, function_id[, result_check], coroutine=False):
// func is called with every call's arguments; with coroutine true, func is
// an async function, whose coroutines are measured from their first step to
// their end instead of the call that makes them. A Python function is called through a private copy
// whose code is marked with function_id (when it is a str), so that
// monitored calls it makes are filed under that id; edits of the function's
// __code__, __defaults__ and __kwdefaults__ reach the copy at the next call.
// result_check, when given, is called with a result whose type is not the
// one it was called with last.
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
    int binding = PyFunction_Check(func) ? binding_of(func) : ZEL_BIND_METHOD;
    ZelNative_State* state = (ZelNative_State*)PyModule_GetState((PyObject*)type->tp_getset[0].closure);
    if (binding != ZEL_BIND_METHOD && type == state->monitored_type &&
        state->monitored_special_type != nullptr) {
        type = state->monitored_special_type;
    }
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    self->vectorcall = coroutine ? ZelMonitoredFunction_coroutine_vectorcall
                       : zelgenerator_is_generator_function(func)
                           ? ZelMonitoredFunction_generator_vectorcall
                           : ZelMonitoredFunction_vectorcall;
    self->binding = binding;
    self->function_id = Py_NewRef(function_id);
    self->wrapped = Py_NewRef(func);
    self->result_check = result_check != Py_None ? Py_NewRef(result_check) : nullptr;
    if (PyFunction_Check(func)) {
        PyObject* code = PyFunction_GET_CODE(func);
        self->source = Py_NewRef(func);
        self->source_code = Py_NewRef(code);
        self->code_obj = copy_code(code);
        self->func = self->code_obj != nullptr ? copy_function(func, self->code_obj) : nullptr;
        // The function's __dict__ is the wrapper's: what is set on either is
        // found on both.
        self->dict = self->func != nullptr ? PyObject_GenericGetDict(func, nullptr) : nullptr;
        if (self->dict == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
        zelmarking_set_code_with_function_id(zelstate_from_instance((PyObject*)self),
                                             self->code_obj, function_id);
    } else {
        self->func = Py_NewRef(func);
        self->code_obj = Py_NewRef(Py_None);
    }
    return (PyObject*)self;
}

// Bound like a function: looked up on an instance, a method of it; under the
// names type() makes class or static methods of, as that method.
static PyObject* ZelMonitoredFunction_get(PyObject* self, PyObject* obj, PyObject* type) {
    int binding = ((ZelMonitoredFunction*)self)->binding;
    if (ZEL_LIKELY(binding == ZEL_BIND_METHOD)) {
        if (obj == nullptr || obj == Py_None) {
            return Py_NewRef(self);
        }
        return PyMethod_New(self, obj);
    }
    if (binding == ZEL_BIND_STATIC) {
        return Py_NewRef(self);
    }
    // A class method binds to the class it is looked up on, or the
    // instance's class. A class passed as the instance is the one to bind to:
    // so classmethod, which before 3.13 hands what it wraps the class that
    // way, gets the same binding around the wrapper as around a function.
    PyObject* owner = obj != nullptr && obj != Py_None && !PyType_Check(obj)
                          ? (type != nullptr && type != Py_None ? type : (PyObject*)Py_TYPE(obj))
                      : obj != nullptr && obj != Py_None ? obj
                                                         : type;
    if (owner == nullptr || owner == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, owner);
}

// The repr of what the wrapper shows (its __wrapped__): for a function,
// the function's own "<function f at 0x...>". A wrapper that shows nothing
// else (its __wrapped__ deleted, or itself) reads like a function too.
static PyObject* ZelMonitoredFunction_repr(ZelMonitoredFunction* self) {
    Ref wrapped = Ref::borrow(self->wrapped);
    int status = Py_ReprEnter((PyObject*)self);
    if (status < 0) {
        return nullptr;
    }
    if (wrapped && wrapped.get() != (PyObject*)self && status == 0) {
        PyObject* text = PyObject_Repr(wrapped.get());
        Py_ReprLeave((PyObject*)self);
        return text;
    }
    if (status == 0) {
        Py_ReprLeave((PyObject*)self);
    }
    Ref name = Ref::steal(PyObject_GetAttrString((PyObject*)self, "__qualname__"));
    if (name && PyUnicode_Check(name.get())) {
        return PyUnicode_FromFormat("<function %U at %p>", name.get(), (void*)self);
    }
    PyErr_Clear();
    return PyUnicode_FromFormat("<function at %p>", (void*)self);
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
    int failed = zelaccounting_traverse(&self->remembered, visit, arg);
    if (failed) {
        return failed;
    }
    Py_VISIT(self->source);
    Py_VISIT(self->source_code);
    Py_VISIT(self->wrapped);
    return 0;
}

static int ZelMonitoredFunction_clear(ZelMonitoredFunction* self) {
    Py_CLEAR(self->dict);
    Py_CLEAR(self->func);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->checked_type);
    Py_CLEAR(self->result_check);
    zelaccounting_forget(&self->remembered);
    Py_CLEAR(self->source);
    Py_CLEAR(self->source_code);
    Py_CLEAR(self->wrapped);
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

// ---------------------------------------------------------------------------
// A function's attributes
//
// Wrapping a Python function, the wrapper answers for it as a function
// object: __class__ is the function type, so that inspect and doctest treat
// it as one (inspect.isfunction, getfile, getclosurevars, signature without
// following __wrapped__, doctest's line numbers), and its attributes are the
// function's own: its __dict__ (so vars() of either is the same dict, and an
// attribute set on either is found on both), its name, qualified name, doc,
// module, annotations (read as the function reads them, deferred ones
// included) and type parameters, read and set on the function whenever they
// are asked for. Setting __code__, __defaults__ or __kwdefaults__ sets the
// function's, which the next call follows. Only __wrapped__ is the
// wrapper's own, kept apart from the function's attributes.
//
// A wrapper of another callable keeps what is set on it in a __dict__ of its
// own, as any object.

static int no_function(ZelMonitoredFunction* self) {
    if (self->source == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "The wrapped callable is not a Python function");
        return -1;
    }
    return 0;
}

// The wrapper's __dict__ is the function's: after `function.__dict__ = d`,
// d is.
static inline void follow_dict(ZelMonitoredFunction* self) {
    if (self->source == nullptr) {
        return;
    }
    PyObject* dict = ((PyFunctionObject*)self->source)->func_dict;
    if (ZEL_UNLIKELY(dict != self->dict && dict != nullptr)) {
        zelref_replace(&self->dict, Py_NewRef(dict));
    }
}

// The code each call runs (the copy of the function's code, marked with the
// function id): what a nested monitored call finds as its caller.
static PyObject* ZelMonitoredFunction_code(ZelMonitoredFunction* self, void*) {
    if (self->code_obj == nullptr || self->code_obj == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "The wrapped callable has no code of its own");
        return nullptr;
    }
    if (self->source != nullptr && callee(self) == self->source) {
        return Py_NewRef(PyFunction_GET_CODE(self->source));
    }
    return Py_NewRef(self->code_obj);
}

static PyObject* ZelMonitoredFunction_source_get(ZelMonitoredFunction* self, void* name) {
    if (no_function(self) < 0) {
        return nullptr;
    }
    return PyObject_GetAttrString(self->source, (const char*)name);
}

static int ZelMonitoredFunction_source_set(ZelMonitoredFunction* self, PyObject* value,
                                           void* name) {
    if (no_function(self) < 0) {
        return -1;
    }
    return PyObject_SetAttrString(self->source, (const char*)name, value);
}

// An attribute any function has: the function's, or for another callable
// what was set on the wrapper (functools.update_wrapper's copy, say).
static PyObject* ZelMonitoredFunction_shown_get(ZelMonitoredFunction* self, void* name) {
    if (self->source != nullptr) {
        return PyObject_GetAttrString(self->source, (const char*)name);
    }
    PyObject* value = self->dict != nullptr ? PyDict_GetItemString(self->dict, (const char*)name)
                                            : nullptr;
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     Py_TYPE(self)->tp_name, (const char*)name);
        return nullptr;
    }
    return Py_NewRef(value);
}

static int ZelMonitoredFunction_shown_set(ZelMonitoredFunction* self, PyObject* value,
                                          void* name) {
    const char* attribute = (const char*)name;
    if (self->source != nullptr) {
        // Setting a function's __annotate__ drops the annotations it made
        // before; functools.update_wrapper() hands the function its own
        // one, which must change nothing.
        if (value != nullptr && strcmp(attribute, "__annotate__") == 0) {
            Ref current = Ref::steal(PyObject_GetAttrString(self->source, attribute));
            if (current.get() == value) {
                return 0;
            }
            PyErr_Clear();
        }
        return PyObject_SetAttrString(self->source, attribute, value);
    }
    if (self->dict == nullptr && (self->dict = PyDict_New()) == nullptr) {
        return -1;
    }
    if (value != nullptr) {
        return PyDict_SetItemString(self->dict, attribute, value);
    }
    if (PyDict_DelItemString(self->dict, attribute) < 0) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     Py_TYPE(self)->tp_name, attribute);
        return -1;
    }
    return 0;
}

static PyObject* ZelMonitoredFunction_dict_get(ZelMonitoredFunction* self, void*) {
    if (self->source != nullptr) {
        return PyObject_GenericGetDict(self->source, nullptr);
    }
    return PyObject_GenericGetDict((PyObject*)self, nullptr);
}

static int ZelMonitoredFunction_dict_set(ZelMonitoredFunction* self, PyObject* value, void*) {
    if (self->source == nullptr) {
        return PyObject_GenericSetDict((PyObject*)self, value, nullptr);
    }
    if (PyObject_SetAttrString(self->source, "__dict__", value) < 0) {
        return -1;
    }
    follow_dict(self);
    return 0;
}

static PyObject* ZelMonitoredFunction_wrapped_get(ZelMonitoredFunction* self, void*) {
    if (self->wrapped == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__wrapped__");
        return nullptr;
    }
    return Py_NewRef(self->wrapped);
}

static int ZelMonitoredFunction_wrapped_set(ZelMonitoredFunction* self, PyObject* value, void*) {
    if (value == nullptr && self->wrapped == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__wrapped__");
        return -1;
    }
    PyObject* old = self->wrapped;
    self->wrapped = Py_XNewRef(value);
    Py_XDECREF(old);
    return 0;
}

static PyObject* ZelMonitoredFunction_class(ZelMonitoredFunction* self, void*) {
    return Py_NewRef(self->source != nullptr ? (PyObject*)&PyFunction_Type
                                             : (PyObject*)Py_TYPE(self));
}

// __doc__ and __module__ are the type's own too (its docstring and module),
// which descriptors of these names would hide: the function's are looked up
// here instead.
static bool names_type_attribute(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) >= 7 &&
           PyUnicode_READ_CHAR(name, 0) == '_' &&
           (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0 ||
            PyUnicode_CompareWithASCIIString(name, "__module__") == 0);
}

static PyObject* ZelMonitoredFunction_getattro(PyObject* obj, PyObject* name) {
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)obj;
    if (self->source != nullptr) {
        follow_dict(self);
        if (names_type_attribute(name)) {
            return PyObject_GetAttr(self->source, name);
        }
    }
    return PyObject_GenericGetAttr(obj, name);
}

static int ZelMonitoredFunction_setattro(PyObject* obj, PyObject* name, PyObject* value) {
    ZelMonitoredFunction* self = (ZelMonitoredFunction*)obj;
    if (self->source != nullptr) {
        follow_dict(self);
        if (names_type_attribute(name)) {
            return PyObject_SetAttr(self->source, name, value);
        }
    }
    return PyObject_GenericSetAttr(obj, name, value);
}

#define ZEL_SOURCE_ATTRIBUTE(name, setter)                                                 \
    {name, (getter)ZelMonitoredFunction_source_get, setter, "The wrapped function's " name, \
     (void*)name}
#define ZEL_SHOWN_ATTRIBUTE(name)                                                      \
    {name, (getter)ZelMonitoredFunction_shown_get, (setter)ZelMonitoredFunction_shown_set, \
     "The wrapped function's " name, (void*)name}

static PyGetSetDef ZelMonitoredFunction_getsets[] = {
    {"__dict__", (getter)ZelMonitoredFunction_dict_get, (setter)ZelMonitoredFunction_dict_set,
     "The wrapped function's attributes", nullptr},
    {"__wrapped__", (getter)ZelMonitoredFunction_wrapped_get,
     (setter)ZelMonitoredFunction_wrapped_set, "What the wrapper calls and shows", nullptr},
    {"__code__", (getter)ZelMonitoredFunction_code, (setter)ZelMonitoredFunction_source_set,
     "The code each call runs", (void*)"__code__"},
    {"__class__", (getter)ZelMonitoredFunction_class, nullptr,
     "The function type, for a wrapped Python function", nullptr},
    ZEL_SHOWN_ATTRIBUTE("__name__"),
    ZEL_SHOWN_ATTRIBUTE("__qualname__"),
    ZEL_SHOWN_ATTRIBUTE("__annotations__"),
    ZEL_SHOWN_ATTRIBUTE("__annotate__"),
    ZEL_SHOWN_ATTRIBUTE("__type_params__"),
    ZEL_SOURCE_ATTRIBUTE("__defaults__", (setter)ZelMonitoredFunction_source_set),
    ZEL_SOURCE_ATTRIBUTE("__kwdefaults__", (setter)ZelMonitoredFunction_source_set),
    ZEL_SOURCE_ATTRIBUTE("__globals__", nullptr),
    ZEL_SOURCE_ATTRIBUTE("__closure__", nullptr),
    ZEL_SOURCE_ATTRIBUTE("__builtins__", nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyType_Slot ZelMonitoredFunction_slots[] = {
    {Py_tp_new, (void*)ZelMonitoredFunction_new},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)ZelMonitoredFunction_get},
    {Py_tp_repr, (void*)ZelMonitoredFunction_repr},
    {Py_tp_getattro, (void*)ZelMonitoredFunction_getattro},
    {Py_tp_setattro, (void*)ZelMonitoredFunction_setattro},
    {0, nullptr},
};

// The type of the wrapper, made with `base` (null: object) and `flags`.
static PyTypeObject* make_type(PyObject* module, const char* fqname, const char* name,
                               const char* doc, unsigned int flags, PyObject* base) {
    ZelTypeExtras extras = {ZelMonitoredFunction_slots, ZelMonitoredFunction_getsets, flags, base};
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    extras.flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, fqname, name, doc, nullptr, (destructor)ZelMonitoredFunction_dealloc,
        ZelMonitoredFunction_methods, ZelMonitoredFunction_members, sizeof(ZelMonitoredFunction),
        (traverseproc)ZelMonitoredFunction_traverse, (inquiry)ZelMonitoredFunction_tp_clear,
        &extras);
    if (type == nullptr) {
        return nullptr;
    }
#if !ZEL_HEAP_TYPE_OFFSET_MEMBERS
    type->tp_dictoffset = offsetof(ZelMonitoredFunction, dict);
    type->tp_weaklistoffset = offsetof(ZelMonitoredFunction, weakreflist);
    type->tp_vectorcall_offset = offsetof(ZelMonitoredFunction, vectorcall);
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    return type;
}

int zelmonitored_initialize_type(PyObject* module) {
    // A method descriptor: obj.method(...) calls it with obj first, with no
    // bound method made, as for functions.
    // Immutable: the interpreter (3.11 on) caches a method found on a class
    // only when its descriptor's type is, so that `obj.method(...)` of a
    // monitored method is specialized as that of a function is.
    PyTypeObject* type = make_type(
        module, "zel_sdk.native.MonitoredFunction", "MonitoredFunction",
        "MonitoredFunction(func, function_id): calls func, measuring each call as a Monitor "
        "would",
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_BASETYPE | (unsigned int)ZEL_TPFLAGS_IMMUTABLETYPE,
        nullptr);
    if (type == nullptr) {
        return -1;
    }
    ZelNative_State* state = zelstate_from_module(module);
    state->monitored_type = type;
    // The wrappers that bind as class or static methods are no method
    // descriptors: obj.method(...) then goes through their __get__.
    Ref bases = Ref::steal(PyTuple_Pack(1, (PyObject*)type));
    if (!bases) {
        return -1;
    }
    PyTypeObject* special = make_type(
        module, "zel_sdk.native.MonitoredSpecialMethod", "MonitoredSpecialMethod",
        "A MonitoredFunction of __new__, __init_subclass__ or __class_getitem__",
        0, bases.get());
    if (special == nullptr) {
        return -1;
    }
    // No method descriptor (a subclass may inherit the flag with the slot).
    special->tp_flags &= ~Py_TPFLAGS_METHOD_DESCRIPTOR;
    PyType_Modified(special);
    state->monitored_special_type = special;
    type->tp_flags &= ~Py_TPFLAGS_BASETYPE;  // no other subclass
    return 0;
}
