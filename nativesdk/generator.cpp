#include "generator.hpp"

#include "accounting.hpp"
#include "callers.hpp"
#include "cstack.hpp"
#include "flow.hpp"
#include "moduleutils.hpp"
#include "ref.hpp"

// One generator, measured as one call: the captures of the call that made it
// and the time of its steps so far.
struct ZelMonitoredGenerator {
    PyObject_HEAD
    PyObject* gen;  // the generator or asynchronous generator stepped
    PyObject* function_id;
    PyObject* callers;
    PyObject* caller_function_id;
    PyObject* flow_id;
    PyObject* code_obj;
    PyObject* weakreflist;
    // The module's clock, which its steps are timed with (the module, and
    // with it its state, lives as long as its types do).
    ZelClock* clock;
    uint64_t total;  // ns spent in its steps
    bool running;    // a step is under way: a nested one is the generator's to refuse
    bool finished;   // filed: nothing more is measured
    bool stepped;    // a measured step has started
    // Whether its first step ran while a call of the same id was under way
    // in its thread (each step counts as under way while it runs).
    bool nested;
};

// A measured step starts: counted as under way in the thread; the first
// one tells whether the generator is nested.
static inline void step_under_way(ZelMonitoredGenerator* self, ZelNesting* nesting) {
    bool nested = zelaccounting_nesting_enter(nesting, self->function_id);
    if (!self->stepped) {
        self->stepped = true;
        self->nested = nested;
    }
}

// An awaitable of a monitored asynchronous generator (what __anext__, asend,
// athrow and aclose return): the awaited step is timed from its first
// resumption to its end, time suspended inside it included.
struct ZelMonitoredStep {
    PyObject_HEAD
    PyObject* owner;      // the ZelMonitoredGenerator
    PyObject* awaitable;  // the generator's own awaitable
    ZelInstant begin;
    bool begun;
    bool done;
    bool closing;  // aclose(): its normal end is the generator's end
};

static inline ZelMonitoredGenerator* as_generator(PyObject* obj) {
    return (ZelMonitoredGenerator*)obj;
}

bool zelgenerator_is_generator_function(PyObject* func) {
    if (!PyFunction_Check(func)) {
        return false;
    }
    PyCodeObject* code = (PyCodeObject*)PyFunction_GET_CODE(func);
    return (code->co_flags & (CO_GENERATOR | CO_ASYNC_GENERATOR)) != 0;
}

// ---------------------------------------------------------------------------
// The end of a generator: one call filed

// Whether the generator has run to its end: its frame is gone. Asked only
// after a step raised, which ends a generator except where the generator
// refused the step (already running, a value sent before its first step, a
// GeneratorExit ignored). Keeps the error that is set.
static bool generator_has_ended(PyObject* gen) {
    if (gen == nullptr) {
        return true;
    }
    PyObject* error = PyErr_GetRaisedException();
    Ref frame = Ref::steal(
        PyObject_GetAttrString(gen, PyAsyncGen_CheckExact(gen) ? "ag_frame" : "gi_frame"));
    bool ended = !frame || frame.get() == Py_None;
    zel_clear_error();
    PyErr_SetRaisedException(error);
    return ended;
}

// Files the generator as one call, once; `exception_type` (null: none) is
// the exception that ended it. GeneratorExit, how a generator is closed, is
// no error. Keeps the error that is set.
static void generator_finish(ZelMonitoredGenerator* self, PyObject* exception_type) {
    if (self->finished) {
        return;
    }
    self->finished = true;
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    if (ZEL_UNLIKELY(zelstate_running_mode(state) == ZEL_DISABLED || self->callers == nullptr ||
                     self->caller_function_id == nullptr || self->flow_id == nullptr)) {
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    // Held for the whole accounting, which can run code that clears this
    // object (hashing, finalizers).
    Ref held = Ref::borrow((PyObject*)self);
    Ref function_id = Ref::borrow(self->function_id);
    Ref callers = Ref::borrow(self->callers);
    Ref caller_function_id = Ref::borrow(self->caller_function_id);
    Ref flow_id = Ref::borrow(self->flow_id);
    Ref code_obj = Ref::borrow(self->code_obj != nullptr ? self->code_obj : Py_None);
    Ref exception_name;
    if (exception_type != nullptr &&
        !PyErr_GivenExceptionMatches(exception_type, PyExc_GeneratorExit)) {
        exception_name = Ref::steal(zelaccounting_exception_name(exception_type, error));
    }
    ZelCall call = {function_id.get(), callers.get(),  caller_function_id.get(),
                    flow_id.get(),     code_obj.get(), exception_name.get(),
                    self->total,       self->nested};
    zelaccounting_account_call(state, &call);
    PyErr_SetRaisedException(error);
}

// What a step that gave no value (null from the generator) means: the end of
// the generator, cleanly when no error or `clean` is set, else when the
// generator has ended by the error, which is then counted.
static void generator_step_failed(ZelMonitoredGenerator* self, PyObject* clean) {
    if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(clean)) {
        generator_finish(self, nullptr);
    } else if (generator_has_ended(self->gen)) {
        // The type of the error as it is raised on (normalized, on the
        // interpreters that put that off).
        generator_finish(self, PyErr_Occurred());
    }
}

// Nanoseconds from `begin` to now, on the clock `begin` was read with.
static inline uint64_t elapsed_since(ZelClock* clock, ZelInstant begin) {
    return zelclock_duration(clock, begin, zelclock_read_end(clock, begin));
}

// ---------------------------------------------------------------------------
// Plain generators: every resumption is a timed step

// A proxy the collector cleared (breaking a cycle through it) has nothing
// left to step: it reads as a generator at its end.
static PyObject* cleared_step(bool closing) {
    if (closing) {
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
}

// Runs one step: `step(gen)` timed, the end of the generator filed. A
// finished generator, or one whose step is under way, is handed the step as
// it is, unmeasured. A step of close() ends the generator whatever it
// returns, unless the generator ignored the GeneratorExit.
template <typename Step>
static inline PyObject* generator_step(ZelMonitoredGenerator* self, Step step, bool closing) {
    Ref gen = Ref::borrow(self->gen);
    if (ZEL_UNLIKELY(!gen)) {
        return cleared_step(closing);
    }
    if (ZEL_UNLIKELY(self->finished || self->running)) {
        return step(gen.get());
    }
    // Each step resumes the generator from C: refused with RecursionError
    // where it would leave too little C stack.
    ZelStackGuard guard;
    if (ZEL_UNLIKELY(zelcstack_enter(&guard, self->function_id) < 0)) {
        return nullptr;
    }
    self->running = true;
    ZelNesting nesting;
    step_under_way(self, &nesting);
    ZelInstant begin = zelclock_read(self->clock);
    PyObject* result = step(gen.get());
    self->total += elapsed_since(self->clock, begin);
    zelaccounting_nesting_leave(&nesting);
    self->running = false;
    zelcstack_leave(&guard);
    if (ZEL_LIKELY(result != nullptr)) {
        if (ZEL_UNLIKELY(closing)) {
            generator_finish(self, nullptr);
        }
        return result;
    }
    generator_step_failed(self, PyExc_StopIteration);
    return nullptr;
}

// obj.name(*args)
static PyObject* call_method(PyObject* obj, const char* name, PyObject* const* args,
                             Py_ssize_t nargs) {
    Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!method) {
        return nullptr;
    }
    return PyObject_Vectorcall(method.get(), args, (size_t)nargs, nullptr);
}

// obj.send(value): for None, the object's own next step, which raises
// StopIteration at the end as send() does; else the method.
static PyObject* send_value(PyObject* obj, PyObject* value) {
    if (value != Py_None) {
        return call_method(obj, "send", &value, 1);
    }
    PyObject* result = Py_TYPE(obj)->tp_iternext(obj);
    if (result == nullptr && !PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);
    }
    return result;
}

static PyObject* generator_iternext(PyObject* obj) {
    return generator_step(
        as_generator(obj), [](PyObject* gen) { return Py_TYPE(gen)->tp_iternext(gen); }, false);
}

static PyObject* generator_send(PyObject* obj, PyObject* value) {
    return generator_step(
        as_generator(obj),
        [value](PyObject* gen) { return send_value(gen, value); }, false);
}

static PyObject* generator_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    return generator_step(
        as_generator(obj),
        [args, nargs](PyObject* gen) { return call_method(gen, "throw", args, nargs); }, false);
}

static PyObject* generator_close(PyObject* obj, PyObject*) {
    return generator_step(
        as_generator(obj), [](PyObject* gen) { return call_method(gen, "close", nullptr, 0); },
        true);
}

#if ZEL_HAVE_AM_SEND
// `yield from` and `await` delegate to the proxy through this, as to a
// generator: no method call, the return value handed over as such.
static PySendResult generator_am_send(PyObject* obj, PyObject* arg, PyObject** presult) {
    ZelMonitoredGenerator* self = as_generator(obj);
    Ref gen = Ref::borrow(self->gen);
    if (ZEL_UNLIKELY(!gen)) {
        *presult = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (ZEL_UNLIKELY(self->finished || self->running)) {
        return PyIter_Send(gen.get(), arg, presult);
    }
    ZelStackGuard guard;
    if (ZEL_UNLIKELY(zelcstack_enter(&guard, self->function_id) < 0)) {
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    self->running = true;
    ZelNesting nesting;
    step_under_way(self, &nesting);
    ZelInstant begin = zelclock_read(self->clock);
    PySendResult sent = PyIter_Send(gen.get(), arg, presult);
    self->total += elapsed_since(self->clock, begin);
    zelaccounting_nesting_leave(&nesting);
    self->running = false;
    zelcstack_leave(&guard);
    if (ZEL_LIKELY(sent == PYGEN_NEXT)) {
        return sent;
    }
    if (sent == PYGEN_RETURN) {
        generator_finish(self, nullptr);
    } else {
        generator_step_failed(self, PyExc_StopIteration);
    }
    return sent;
}
#endif

// ---------------------------------------------------------------------------
// Asynchronous generators: every awaited step is timed

static PyObject* step_new(PyObject* owner, PyObject* awaitable, bool closing) {
    if (awaitable == nullptr) {
        return nullptr;
    }
    Ref held = Ref::steal(awaitable);
    ZelNative_State* state = zelstate_from_instance(owner);
    PyTypeObject* type = state->monitored_step_type;
    if (ZEL_UNLIKELY(type == nullptr)) {
        return held.release();
    }
    ZelMonitoredStep* step = (ZelMonitoredStep*)type->tp_alloc(type, 0);
    if (ZEL_UNLIKELY(step == nullptr)) {
        zel_clear_error();  // the step goes untimed rather than fail
        return held.release();
    }
    step->owner = Py_NewRef(owner);
    step->awaitable = held.release();
    step->closing = closing;
    return (PyObject*)step;
}

// The asynchronous generator, held, or null with StopAsyncIteration set
// when the proxy was cleared.
static Ref async_generator_of(PyObject* obj) {
    Ref gen = Ref::borrow(as_generator(obj)->gen);
    if (ZEL_UNLIKELY(!gen)) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
    }
    return gen;
}

static PyObject* async_generator_anext(PyObject* obj) {
    Ref gen = async_generator_of(obj);
    if (!gen) {
        return nullptr;
    }
    return step_new(obj, Py_TYPE(gen.get())->tp_as_async->am_anext(gen.get()), false);
}

static PyObject* async_generator_asend(PyObject* obj, PyObject* value) {
    Ref gen = async_generator_of(obj);
    return gen ? step_new(obj, call_method(gen.get(), "asend", &value, 1), false) : nullptr;
}

static PyObject* async_generator_athrow(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    Ref gen = async_generator_of(obj);
    return gen ? step_new(obj, call_method(gen.get(), "athrow", args, nargs), false) : nullptr;
}

static PyObject* async_generator_aclose(PyObject* obj, PyObject*) {
    Ref gen = async_generator_of(obj);
    return gen ? step_new(obj, call_method(gen.get(), "aclose", nullptr, 0), true) : nullptr;
}

static PyObject* self_iter(PyObject* obj) {
    return Py_NewRef(obj);
}

// Whether this resumption of the awaitable is measured; the first one starts
// the step's clock.
static inline bool step_begin(ZelMonitoredStep* self) {
    if (ZEL_UNLIKELY(self->done || as_generator(self->owner)->finished)) {
        return false;
    }
    if (!self->begun) {
        self->begun = true;
        self->begin = zelclock_read(as_generator(self->owner)->clock);
    }
    return true;
}

// The awaitable finished (null from it): the step's time goes to the
// generator, and the generator's end, if this was it, is filed. A value
// handed out (StopIteration) is an item, or the end of aclose(); the end of
// the iteration (StopAsyncIteration) the generator's clean end.
static void step_end(ZelMonitoredStep* self) {
    self->done = true;
    ZelMonitoredGenerator* owner = as_generator(self->owner);
    owner->total += elapsed_since(owner->clock, self->begin);
    PyObject* error = PyErr_Occurred();
    if (error == nullptr || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        if (self->closing) {
            generator_finish(owner, nullptr);
        }
        return;
    }
    generator_step_failed(owner, PyExc_StopAsyncIteration);
}

template <typename Resume>
static inline PyObject* step_resume(ZelMonitoredStep* self, Resume resume) {
    Ref held = Ref::borrow((PyObject*)self);
    Ref awaitable = Ref::borrow(self->awaitable);
    if (ZEL_UNLIKELY(!awaitable)) {
        return cleared_step(false);
    }
    if (ZEL_UNLIKELY(!step_begin(self))) {
        return resume(awaitable.get());
    }
    ZelStackGuard guard;
    if (ZEL_UNLIKELY(zelcstack_enter(&guard, as_generator(self->owner)->function_id) < 0)) {
        return nullptr;
    }
    ZelNesting nesting;
    step_under_way(as_generator(self->owner), &nesting);
    PyObject* result = resume(awaitable.get());
    zelaccounting_nesting_leave(&nesting);
    zelcstack_leave(&guard);
    if (ZEL_UNLIKELY(result == nullptr)) {
        step_end(self);
    }
    return result;
}

static PyObject* step_iternext(PyObject* obj) {
    return step_resume((ZelMonitoredStep*)obj, [](PyObject* awaitable) {
        return Py_TYPE(awaitable)->tp_iternext(awaitable);
    });
}

static PyObject* step_send(PyObject* obj, PyObject* value) {
    return step_resume((ZelMonitoredStep*)obj, [value](PyObject* awaitable) {
        return send_value(awaitable, value);
    });
}

static PyObject* step_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    return step_resume((ZelMonitoredStep*)obj, [args, nargs](PyObject* awaitable) {
        return call_method(awaitable, "throw", args, nargs);
    });
}

// Closing the awaitable abandons the step: its time so far is counted, and
// the generator goes on (or ends, which a later step or its collection tells).
static PyObject* step_close(PyObject* obj, PyObject*) {
    ZelMonitoredStep* self = (ZelMonitoredStep*)obj;
    Ref held = Ref::borrow(obj);
    Ref awaitable = Ref::borrow(self->awaitable);
    if (ZEL_UNLIKELY(!awaitable)) {
        return cleared_step(true);
    }
    if (self->begun && !self->done) {
        self->done = true;
        ZelMonitoredGenerator* owner = as_generator(self->owner);
        owner->total += elapsed_since(owner->clock, self->begin);
    }
    return call_method(awaitable.get(), "close", nullptr, 0);
}

#if ZEL_HAVE_AM_SEND
static PySendResult step_am_send(PyObject* obj, PyObject* arg, PyObject** presult) {
    ZelMonitoredStep* self = (ZelMonitoredStep*)obj;
    Ref held = Ref::borrow(obj);
    Ref awaitable = Ref::borrow(self->awaitable);
    if (ZEL_UNLIKELY(!awaitable)) {
        *presult = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (ZEL_UNLIKELY(!step_begin(self))) {
        return PyIter_Send(awaitable.get(), arg, presult);
    }
    ZelStackGuard guard;
    if (ZEL_UNLIKELY(zelcstack_enter(&guard, as_generator(self->owner)->function_id) < 0)) {
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    ZelNesting nesting;
    step_under_way(as_generator(self->owner), &nesting);
    PySendResult sent = PyIter_Send(awaitable.get(), arg, presult);
    zelaccounting_nesting_leave(&nesting);
    zelcstack_leave(&guard);
    if (sent == PYGEN_RETURN) {
        // A value handed out, as StopIteration would carry it.
        self->done = true;
        ZelMonitoredGenerator* owner = as_generator(self->owner);
        owner->total += elapsed_since(owner->clock, self->begin);
        if (self->closing) {
            generator_finish(owner, nullptr);
        }
    } else if (sent == PYGEN_ERROR) {
        step_end(self);
    }
    return sent;
}
#endif

// ---------------------------------------------------------------------------
// Making one

PyObject* zelgenerator_monitor(ZelNative_State* state, PyObject* made, PyObject* function_id,
                               PyObject* code_obj) {
    if (made == nullptr || zelstate_running_mode(state) == ZEL_DISABLED) {
        return made;
    }
    PyTypeObject* type = nullptr;
    if (PyGen_CheckExact(made)) {
        // A generator-based coroutine (types.coroutine) can be awaited.
        type = zelcompat_generator_code_flags(made) & CO_ITERABLE_COROUTINE
                   ? state->monitored_coroutine_generator_type
                   : state->monitored_generator_type;
    } else if (PyAsyncGen_CheckExact(made)) {
        type = state->monitored_async_generator_type;
    }
    if (ZEL_UNLIKELY(type == nullptr)) {
        return made;  // the code was replaced by one that is no generator's
    }
    Ref gen = Ref::steal(made);
    // The callers are those of the call that made the generator: the frame
    // running now is its first.
    ZelCallers captured = zelcallers_capture_here(state);
    Ref callers = Ref::steal(captured.callers);
    Ref caller_function_id = Ref::steal(captured.caller_function_id);
    if (ZEL_UNLIKELY(!callers || !caller_function_id)) {
        zel_clear_error();
        state->lost_calls++;
        return gen.release();
    }
    Ref flow_id = Ref::steal(zelflow_get_current(state));
    ZelMonitoredGenerator* self = (ZelMonitoredGenerator*)type->tp_alloc(type, 0);
    if (ZEL_UNLIKELY(self == nullptr)) {
        // The generator is handed out unmeasured rather than lost to the caller.
        zel_clear_error();
        state->lost_calls++;
        return gen.release();
    }
    self->gen = gen.release();
    self->clock = &state->clock;
    self->function_id = Py_NewRef(function_id);
    self->callers = callers.release();
    self->caller_function_id = caller_function_id.release();
    self->flow_id = flow_id.release();
    self->code_obj = Py_XNewRef(code_obj);
    return (PyObject*)self;
}

// ---------------------------------------------------------------------------
// The objects

// A generator collected before its end is filed then, with the time of the
// steps it took; what it runs as it is closed (its finally blocks, on the
// generator's own collection right after) is not timed.
static void generator_finalize(PyObject* obj) {
    ZelMonitoredGenerator* self = as_generator(obj);
    if (!self->finished) {
        PyObject* error = PyErr_GetRaisedException();
        generator_finish(self, nullptr);
        PyErr_SetRaisedException(error);
    }
}

static int generator_traverse(ZelMonitoredGenerator* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->gen);
    Py_VISIT(self->function_id);
    Py_VISIT(self->callers);
    Py_VISIT(self->caller_function_id);
    Py_VISIT(self->flow_id);
    Py_VISIT(self->code_obj);
    return 0;
}

static int generator_clear(ZelMonitoredGenerator* self) {
    self->finished = true;
    Py_CLEAR(self->gen);
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->callers);
    Py_CLEAR(self->caller_function_id);
    Py_CLEAR(self->flow_id);
    Py_CLEAR(self->code_obj);
    return 0;
}

static void generator_dealloc(ZelMonitoredGenerator* self) {
    if (PyObject_CallFinalizerFromDealloc((PyObject*)self) < 0) {
        return;  // resurrected
    }
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (self->weakreflist != nullptr) {
        PyObject_ClearWeakRefs((PyObject*)self);
    }
    (void)generator_clear(self);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

// A cleared proxy (the collector breaking a cycle through it) steps nothing.
static PyObject* generator_repr(ZelMonitoredGenerator* self) {
    if (self->gen == nullptr) {
        return PyUnicode_FromFormat("<cleared monitored generator at %p>", (void*)self);
    }
    return PyObject_Repr(self->gen);
}

// Attributes read (and for the names, written) on the generator itself.
static PyObject* delegated_get(ZelMonitoredGenerator* self, void* name) {
    if (self->gen == nullptr) {
        PyErr_SetString(PyExc_AttributeError, (const char*)name);
        return nullptr;
    }
    return PyObject_GetAttrString(self->gen, (const char*)name);
}

static int delegated_set(ZelMonitoredGenerator* self, PyObject* value, void* name) {
    if (self->gen == nullptr) {
        PyErr_SetString(PyExc_AttributeError, (const char*)name);
        return -1;
    }
    return PyObject_SetAttrString(self->gen, (const char*)name, value);
}

// isinstance() and inspect see the kind of generator the proxy stands for.
static PyObject* class_get(PyObject*, void* kind) {
    return Py_NewRef((PyObject*)kind);
}

// Made by monitored generator functions only.
static PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

#define ZEL_DELEGATED(name) \
    {name, (getter)delegated_get, nullptr, nullptr, (void*)name}
#define ZEL_DELEGATED_RW(name) \
    {name, (getter)delegated_get, (setter)delegated_set, nullptr, (void*)name}

static PyGetSetDef generator_getsets[] = {
    {"__class__", class_get, nullptr, nullptr, (void*)&PyGen_Type},
    ZEL_DELEGATED_RW("__name__"),
    ZEL_DELEGATED_RW("__qualname__"),
    ZEL_DELEGATED("gi_frame"),
    ZEL_DELEGATED("gi_running"),
    ZEL_DELEGATED("gi_code"),
    ZEL_DELEGATED("gi_yieldfrom"),
    ZEL_DELEGATED("gi_suspended"),
    ZEL_DELEGATED("gi_state"),  // 3.15's, which inspect.getgeneratorstate reads
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyGetSetDef async_generator_getsets[] = {
    {"__class__", class_get, nullptr, nullptr, (void*)&PyAsyncGen_Type},
    ZEL_DELEGATED_RW("__name__"),
    ZEL_DELEGATED_RW("__qualname__"),
    ZEL_DELEGATED("ag_frame"),
    ZEL_DELEGATED("ag_running"),
    ZEL_DELEGATED("ag_code"),
    ZEL_DELEGATED("ag_await"),
    ZEL_DELEGATED("ag_suspended"),
    ZEL_DELEGATED("ag_state"),  // 3.15's, which inspect.getasyncgenstate reads
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef generator_methods[] = {
    {"send", ZEL_FN(generator_send), METH_O, "send(value): resume the generator with value"},
    {"throw", ZEL_FN(generator_throw), METH_FASTCALL, "throw(exception): raise it in the generator"},
    {"close", ZEL_FN(generator_close), METH_NOARGS, "close(): raise GeneratorExit in the generator"},
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef async_generator_methods[] = {
    {"asend", ZEL_FN(async_generator_asend), METH_O, "asend(value): an awaitable step"},
    {"athrow", ZEL_FN(async_generator_athrow), METH_FASTCALL, "athrow(exception): an awaitable step"},
    {"aclose", ZEL_FN(async_generator_aclose), METH_NOARGS, "aclose(): an awaitable close"},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef generator_members[] = {
    {"function_id", Py_T_OBJECT_EX, offsetof(ZelMonitoredGenerator, function_id), Py_READONLY,
     "What the generator is filed under"},
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ZelMonitoredGenerator, weakreflist),
     Py_READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot generator_slots[] = {
    {Py_tp_new, (void*)refuse_new},
    {Py_tp_iter, (void*)self_iter},
    {Py_tp_iternext, (void*)generator_iternext},
    {Py_tp_repr, (void*)generator_repr},
    {Py_tp_finalize, (void*)generator_finalize},
#if ZEL_HAVE_AM_SEND
    {Py_am_send, (void*)generator_am_send},
#endif
    {0, nullptr},
};

static PyObject* self_await(PyObject* obj) {
    return Py_NewRef(obj);
}

static PyType_Slot coroutine_generator_slots[] = {
    {Py_tp_new, (void*)refuse_new},
    {Py_am_await, (void*)self_await},
    {Py_tp_iter, (void*)self_iter},
    {Py_tp_iternext, (void*)generator_iternext},
    {Py_tp_repr, (void*)generator_repr},
    {Py_tp_finalize, (void*)generator_finalize},
#if ZEL_HAVE_AM_SEND
    {Py_am_send, (void*)generator_am_send},
#endif
    {0, nullptr},
};

static PyType_Slot async_generator_slots[] = {
    {Py_tp_new, (void*)refuse_new},
    {Py_am_aiter, (void*)self_iter},
    {Py_am_anext, (void*)async_generator_anext},
    {Py_tp_repr, (void*)generator_repr},
    {Py_tp_finalize, (void*)generator_finalize},
    {0, nullptr},
};

// The step awaitable.

static int step_traverse(ZelMonitoredStep* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->owner);
    Py_VISIT(self->awaitable);
    return 0;
}

static int step_clear(ZelMonitoredStep* self) {
    self->done = true;
    Py_CLEAR(self->awaitable);
    Py_CLEAR(self->owner);
    return 0;
}

// An awaitable dropped in the middle of its step (its task gone) gives the
// generator the step's time so far.
static void step_dealloc(ZelMonitoredStep* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (self->begun && !self->done && self->owner != nullptr) {
        ZelMonitoredGenerator* owner = as_generator(self->owner);
        owner->total += elapsed_since(owner->clock, self->begin);
    }
    (void)step_clear(self);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

static PyObject* step_repr(ZelMonitoredStep* self) {
    if (self->awaitable == nullptr) {
        return PyUnicode_FromFormat("<cleared monitored step at %p>", (void*)self);
    }
    return PyObject_Repr(self->awaitable);
}

static PyMethodDef step_methods[] = {
    {"send", ZEL_FN(step_send), METH_O, "send(value): resume the step with value"},
    {"throw", ZEL_FN(step_throw), METH_FASTCALL, "throw(exception): raise it in the step"},
    {"close", ZEL_FN(step_close), METH_NOARGS, "close(): abandon the step"},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef step_members[] = {
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot step_slots[] = {
    {Py_tp_new, (void*)refuse_new},
    {Py_am_await, (void*)self_await},
    {Py_tp_iter, (void*)self_iter},
    {Py_tp_iternext, (void*)step_iternext},
    {Py_tp_repr, (void*)step_repr},
#if ZEL_HAVE_AM_SEND
    {Py_am_send, (void*)step_am_send},
#endif
    {0, nullptr},
};

static PyTypeObject* make_generator_type(PyObject* module, const char* fqname, const char* name,
                                         const char* doc, PyMethodDef* methods,
                                         PyType_Slot* slots, PyGetSetDef* getsets) {
    ZelTypeExtras extras = {slots, getsets, 0};
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, fqname, name, doc, nullptr, (destructor)generator_dealloc, methods,
        generator_members, sizeof(ZelMonitoredGenerator), (traverseproc)generator_traverse,
        (inquiry)generator_clear, &extras);
#if !ZEL_HEAP_TYPE_OFFSET_MEMBERS
    if (type != nullptr) {
        type->tp_weaklistoffset = offsetof(ZelMonitoredGenerator, weakreflist);
    }
#endif
    return type;
}

int zelgenerator_initialize_types(PyObject* module) {
    ZelNative_State* state = zelstate_from_module(module);
    PyTypeObject* types[4] = {
        make_generator_type(module, "zel_sdk.native.MonitoredGenerator", "MonitoredGenerator",
                            "A generator of a monitored generator function: its steps are "
                            "timed, and the generator is filed as one call when it ends",
                            generator_methods, generator_slots, generator_getsets),
        nullptr,
        nullptr,
        nullptr,
    };
    if (types[0] == nullptr) {
        return -1;
    }
    state->monitored_generator_type = types[0];
    types[1] = make_generator_type(
        module, "zel_sdk.native.MonitoredAsyncGenerator", "MonitoredAsyncGenerator",
        "An asynchronous generator of a monitored function: each awaited step is timed, and the "
        "generator is filed as one call when it ends",
        async_generator_methods, async_generator_slots, async_generator_getsets);
    if (types[1] == nullptr) {
        return -1;
    }
    state->monitored_async_generator_type = types[1];
    ZelTypeExtras extras = {step_slots, nullptr, 0};
    types[2] = zelmoduleutils_initialize_type(
        module, "zel_sdk.native.MonitoredStep", "MonitoredStep",
        "An awaitable step of a monitored asynchronous generator", nullptr,
        (destructor)step_dealloc, step_methods, step_members, sizeof(ZelMonitoredStep),
        (traverseproc)step_traverse, (inquiry)step_clear, &extras);
    if (types[2] == nullptr) {
        return -1;
    }
    state->monitored_step_type = types[2];
    types[3] = make_generator_type(
        module, "zel_sdk.native.MonitoredCoroutineGenerator", "MonitoredCoroutineGenerator",
        "A generator-based coroutine of a monitored function: awaitable, measured as a generator",
        generator_methods, coroutine_generator_slots, generator_getsets);
    if (types[3] == nullptr) {
        return -1;
    }
    state->monitored_coroutine_generator_type = types[3];
    return 0;
}
