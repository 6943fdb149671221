#include "coroutine.hpp"

#include "accounting.hpp"
#include "callers.hpp"
#include "cstack.hpp"
#include "flow.hpp"
#include "moduleutils.hpp"
#include "ref.hpp"
#include "taskcaller.hpp"

enum ZelCoroutinePhase : uint8_t {
    COROUTINE_NOT_STARTED = 0,  // no step yet: nothing measured
    COROUTINE_MEASURING = 1,    // started while measuring; captures held
    COROUTINE_ENDED = 2,        // accounted, or never to be measured
};

struct ZelMonitoredCoroutine {
    PyObject_HEAD
    PyObject* coro;   // the wrapped function's coroutine
    PyObject* owner;  // the monitored function that made it
    // The owner's remembered record, which the coroutine's end files
    // through: memory inside the owner, valid while owner is held (null
    // once it is not).
    ZelRemembered* remembered;
    PyObject* function_id;
    PyObject* code_obj;
    PyObject* callers;
    PyObject* caller_function_id;
    PyObject* flow_id;
    ZelTaskCallerFrame task_caller;
    ZelInstant begin;
    ZelCoroutinePhase phase;
    bool stepping;  // a step is being forwarded (a nested one only forwards)
    // Whether its first step ran while a call of the same id was under way
    // in its thread (each step counts as under way while it runs).
    bool nested;
};

enum ZelStepKind { STEP_SEND, STEP_THROW, STEP_CLOSE };

// The callers of the frame running now; false (nothing kept, the call lost)
// when they could not be captured.
static bool capture_callers(ZelMonitoredCoroutine* self, ZelNative_State* state) {
    ZelCallers captured = zelcallers_capture_here(state);
    if (ZEL_UNLIKELY(captured.callers == nullptr)) {
        Py_XDECREF(captured.caller_function_id);
        zel_clear_error();
        return false;
    }
    zelref_replace(&self->callers, captured.callers);
    zelref_replace(&self->caller_function_id, captured.caller_function_id);
    return true;
}

PyObject* zelcoroutine_new(ZelNative_State* state, PyObject* coro, PyObject* owner,
                           ZelRemembered* remembered, PyObject* function_id,
                           PyObject* code_obj) {
    PyTypeObject* type = state->coroutine_type;
    if (type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Module state is not initialized");
        return nullptr;
    }
    ZelMonitoredCoroutine* self = (ZelMonitoredCoroutine*)type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    self->coro = Py_NewRef(coro);
    self->owner = Py_NewRef(owner);
    self->remembered = remembered;
    self->function_id = Py_NewRef(function_id);
    self->code_obj = Py_NewRef(code_obj);
    // The callers are those of the call that made the coroutine: a task
    // runs it from the event loop, where they are not to be found.
    if (zelstate_running_mode(state) != ZEL_DISABLED) {
        capture_callers(self, state);
    }
    return (PyObject*)self;
}

// ---------------------------------------------------------------------------
// Measuring

// The first step: the clock starts, and the flow id is captured, as a
// Monitor entered at the top of the coroutine would capture it; so are the
// callers, when the call that made the coroutine did not capture them. The
// coroutine becomes the task caller of its context.
static void start(ZelMonitoredCoroutine* self, ZelNative_State* state) {
    self->phase = COROUTINE_ENDED;
    if (zelstate_running_mode(state) == ZEL_DISABLED) {
        return;
    }
    ZelInstant begin = zelclock_read(&state->clock);
    if (self->callers == nullptr && !capture_callers(self, state)) {
        state->lost_calls++;
        return;
    }
    zelref_replace(&self->flow_id, zelflow_get_current(state));
    zeltaskcaller_enter(state, self->function_id, &self->task_caller);
    self->begin = begin;
    self->phase = COROUTINE_MEASURING;
}

// The call ends: accounted with the exception of the error set, if any
// (put aside while the accounting runs, and restored), or with
// `exception_type` when no error is set.
static void finish(ZelMonitoredCoroutine* self, ZelNative_State* state,
                   PyObject* exception_type) {
    if (self->phase != COROUTINE_MEASURING) {
        return;
    }
    self->phase = COROUTINE_ENDED;
    ZelInstant end = zelclock_read_end(&state->clock, self->begin);
    uint64_t duration = zelclock_duration(&state->clock, self->begin, end);
    PyObject* error = PyErr_GetRaisedException();
    zeltaskcaller_leave(state, &self->task_caller);
    if (zelstate_running_mode(state) == ZEL_DISABLED) {
        PyErr_SetRaisedException(error);
        return;
    }
    if (error != nullptr) {
        exception_type = (PyObject*)Py_TYPE(error);
    }
    Ref exception_name;
    if (exception_type != nullptr) {
        exception_name = Ref::steal(zelaccounting_exception_name(exception_type, error));
    }
    Ref function_id = Ref::borrow(self->function_id);
    Ref callers = Ref::borrow(self->callers);
    Ref caller_function_id = Ref::borrow(self->caller_function_id);
    Ref flow_id = Ref::borrow(self->flow_id);
    Ref code_obj = Ref::borrow(self->code_obj != nullptr ? self->code_obj : Py_None);
    Ref owner = Ref::borrow(self->owner);
    if (function_id && callers && caller_function_id && flow_id) {
        ZelCall call = {function_id.get(), callers.get(),  caller_function_id.get(),
                        flow_id.get(),     code_obj.get(), exception_name.get(),
                        duration,          self->nested};
        // Held, the owner keeps its remembered record where it is.
        if (owner && self->remembered != nullptr) {
            zelaccounting_account_remembered(state, self->remembered, &call);
        } else {
            zelaccounting_account_call(state, &call);
        }
    }
    PyErr_SetRaisedException(error);
}

// ---------------------------------------------------------------------------
// Forwarding

// The value of the StopIteration set, taken with the error cleared, or null
// (error left) for any other error.
static PyObject* take_stop_iteration_value(void) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return nullptr;
    }
    Ref stop = Ref::steal(PyErr_GetRaisedException());
    PyObject* value = stop ? PyObject_GetAttrString(stop.get(), "value") : nullptr;
    if (value == nullptr) {
        PyErr_Clear();
        value = Py_NewRef(Py_None);
    }
    return value;
}

// A method call's outcome as a send result.
static PySendResult as_send_result(PyObject* result, PyObject** out) {
    if (result != nullptr) {
        *out = result;
        return PYGEN_NEXT;
    }
    *out = take_stop_iteration_value();
    return *out != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

static PySendResult forward(ZelMonitoredCoroutine* self, ZelStepKind kind, PyObject* arg,
                            PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    Ref coro = Ref::borrow(self->coro);
    if (!coro) {
        PyErr_SetString(PyExc_RuntimeError, "MonitoredCoroutine was cleared");
        *out = nullptr;
        return PYGEN_ERROR;
    }
    if (kind == STEP_SEND) {
        return PyIter_Send(coro.get(), arg, out);
    }
    Ref method = Ref::steal(PyObject_GetAttrString(coro.get(), kind == STEP_THROW ? "throw" : "close"));
    if (!method) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    PyObject* result = PyObject_Vectorcall(method.get(), args, (size_t)nargs, nullptr);
    if (kind == STEP_CLOSE && result != nullptr) {
        *out = result;  // closed: whatever close() answers, the coroutine is done
        return PYGEN_RETURN;
    }
    return as_send_result(result, out);
}

// One step: the first send starts the measurement; a step that ends the
// coroutine ends it. A step made while another is being forwarded (the
// coroutine then refuses it) only forwards.
static PySendResult step(ZelMonitoredCoroutine* self, ZelStepKind kind, PyObject* arg,
                         PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    if (self->stepping) {
        return forward(self, kind, arg, args, nargs, out);
    }
    // Each step runs the coroutine in a new run of the interpreter's loop,
    // as a monitored call does: refused with RecursionError, the coroutine
    // left as it is, when the C stack has too little room left.
    ZelStackGuard guard;
    if (ZEL_UNLIKELY(zelcstack_enter(&guard, self->function_id) < 0)) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    Ref held = Ref::borrow((PyObject*)self);
    bool first = self->phase == COROUTINE_NOT_STARTED && kind == STEP_SEND;
    if (first) {
        start(self, state);
    }
    ZelNesting nesting = {nullptr, 0, nullptr};
    if (self->phase == COROUTINE_MEASURING) {
        bool nested = zelaccounting_nesting_enter(&nesting, self->function_id);
        if (first) {
            self->nested = nested;
        }
    }
    self->stepping = true;
    PySendResult result = forward(self, kind, arg, args, nargs, out);
    self->stepping = false;
    zelaccounting_nesting_leave(&nesting);
    zelcstack_leave(&guard);
    if (result != PYGEN_NEXT) {
        // A close that ends the call counts as the GeneratorExit it threw.
        finish(self, state, kind == STEP_CLOSE ? PyExc_GeneratorExit : nullptr);
    }
    return result;
}

// A returned value as the StopIteration that carries it, for the protocols
// without a send result.
static PyObject* raise_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* stop = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
    Py_DECREF(value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

static PyObject* as_result(PySendResult result, PyObject* out) {
    if (result == PYGEN_RETURN) {
        return raise_stop_iteration(out);
    }
    return out;
}

#if ZEL_HAVE_AM_SEND
static PySendResult ZelMonitoredCoroutine_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return step((ZelMonitoredCoroutine*)self, STEP_SEND, arg, nullptr, 0, out);
}
#endif

// An iterator's end needs no StopIteration when the value is None: `await`
// sends through here from 3.12 on, and most coroutines return None.
static PyObject* ZelMonitoredCoroutine_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult result = step((ZelMonitoredCoroutine*)self, STEP_SEND, Py_None, nullptr, 0, &out);
    if (result == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;
    }
    return as_result(result, out);
}

static PyObject* ZelMonitoredCoroutine_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    PySendResult result = step((ZelMonitoredCoroutine*)self, STEP_SEND, value, nullptr, 0, &out);
    return as_result(result, out);
}

static PyObject* ZelMonitoredCoroutine_throw(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs) {
    PyObject* out = nullptr;
    PySendResult result = step((ZelMonitoredCoroutine*)self, STEP_THROW, nullptr, args, nargs, &out);
    return as_result(result, out);
}

static PyObject* ZelMonitoredCoroutine_close(PyObject* self, PyObject*) {
    PyObject* out = nullptr;
    PySendResult result = step((ZelMonitoredCoroutine*)self, STEP_CLOSE, nullptr, nullptr, 0, &out);
    if (result == PYGEN_ERROR) {
        return nullptr;
    }
    // close() answers None whatever the coroutine returned.
    Py_XDECREF(out);
    Py_RETURN_NONE;
}

static PyObject* ZelMonitoredCoroutine_await(PyObject* self) {
    return Py_NewRef(self);
}

// What the awaitable does not answer itself (cr_frame, cr_await, cr_code,
// __name__, __qualname__, ...) is the coroutine's.
static PyObject* ZelMonitoredCoroutine_getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    PyObject* coro = ((ZelMonitoredCoroutine*)self)->coro;
    if (found != nullptr || coro == nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return found;
    }
    PyErr_Clear();
    Ref held = Ref::borrow(coro);
    return PyObject_GetAttr(held.get(), name);
}

// ---------------------------------------------------------------------------
// Life cycle

// A coroutine dropped while suspended is closed, as the interpreter closes
// its own: the call ends with GeneratorExit.
static void ZelMonitoredCoroutine_finalize(PyObject* obj) {
    ZelMonitoredCoroutine* self = (ZelMonitoredCoroutine*)obj;
    if (self->phase != COROUTINE_MEASURING || self->stepping || self->coro == nullptr) {
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    Ref result = Ref::steal(ZelMonitoredCoroutine_close(obj, nullptr));
    if (!result) {
        PyErr_WriteUnraisable(obj);
    }
    PyErr_SetRaisedException(error);
}

static int ZelMonitoredCoroutine_traverse(ZelMonitoredCoroutine* self, visitproc visit,
                                          void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->coro);
    Py_VISIT(self->owner);
    Py_VISIT(self->function_id);
    Py_VISIT(self->code_obj);
    Py_VISIT(self->callers);
    Py_VISIT(self->caller_function_id);
    Py_VISIT(self->flow_id);
    return zeltaskcaller_traverse(&self->task_caller, visit, arg);
}

static int ZelMonitoredCoroutine_clear(ZelMonitoredCoroutine* self) {
    self->phase = COROUTINE_ENDED;
    Py_CLEAR(self->coro);
    self->remembered = nullptr;
    Py_CLEAR(self->owner);
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->callers);
    Py_CLEAR(self->caller_function_id);
    Py_CLEAR(self->flow_id);
    zeltaskcaller_drop(&self->task_caller);
    return 0;
}

static void ZelMonitoredCoroutine_dealloc(ZelMonitoredCoroutine* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (PyObject_CallFinalizerFromDealloc((PyObject*)self) < 0) {
        return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    (void)ZelMonitoredCoroutine_clear(self);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

static PyMethodDef ZelMonitoredCoroutine_methods[] = {
    {"send", ZEL_FN(ZelMonitoredCoroutine_send), METH_O,
     "Send a value into the coroutine; returns the next value it yields or raises StopIteration."},
    {"throw", ZEL_FN(ZelMonitoredCoroutine_throw), METH_FASTCALL,
     "Raise an exception in the coroutine; returns the next value it yields or raises "
     "StopIteration."},
    {"close", ZEL_FN(ZelMonitoredCoroutine_close), METH_NOARGS, "Close the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef ZelMonitoredCoroutine_members[] = {
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot ZelMonitoredCoroutine_slots[] = {
    {Py_am_await, (void*)ZelMonitoredCoroutine_await},
#if ZEL_HAVE_AM_SEND
    {Py_am_send, (void*)ZelMonitoredCoroutine_am_send},
#endif
    {Py_tp_iternext, (void*)ZelMonitoredCoroutine_iternext},
    {Py_tp_getattro, (void*)ZelMonitoredCoroutine_getattro},
    {Py_tp_finalize, (void*)ZelMonitoredCoroutine_finalize},
    {0, nullptr},
};

int zelcoroutine_initialize_type(PyObject* module) {
    ZelTypeExtras extras = {ZelMonitoredCoroutine_slots, nullptr, 0};
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, "zel_sdk.native.MonitoredCoroutine", "MonitoredCoroutine",
        "The awaitable of a monitored async function: forwards every step to the "
        "coroutine the function made, measuring it as one call from its first step to its "
        "end",
        nullptr, (destructor)ZelMonitoredCoroutine_dealloc, ZelMonitoredCoroutine_methods,
        ZelMonitoredCoroutine_members, sizeof(ZelMonitoredCoroutine),
        (traverseproc)ZelMonitoredCoroutine_traverse, (inquiry)ZelMonitoredCoroutine_clear,
        &extras);
    if (type == nullptr) {
        return -1;
    }
    type->tp_new = nullptr;  // made by monitored functions only
    zelstate_from_module(module)->coroutine_type = type;
    return 0;
}
