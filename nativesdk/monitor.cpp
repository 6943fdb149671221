#include "monitor.hpp"

#include <string.h>

#include "accounting.hpp"
#include "callers.hpp"
#include "flow.hpp"
#include "marking.hpp"
#include "moduleutils.hpp"
#include "ref.hpp"

enum ZelMonitorState {
    CONTEXT_MANAGER_STATE_DISABLED = 0,
    CONTEXT_MANAGER_STATE_ENABLED = 1,
};

struct ZelMonitor {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // null in a monitor made by __new__ alone
    PyObject* function_id;
    ZelInstant begin;
    ZelInstant end;
    PyObject* callers;
    PyObject* frame;
    PyObject* code_obj;
    PyObject* flow_id;
    PyObject* caller_function_id;
    int cm_running_mode;
    // Whether __enter__ was looked up on the monitor since it was last
    // called: a call of the monitor itself with no argument is then its
    // entry, else its exit (see the methods below).
    bool enter_looked_up;
    // Whether the callers were captured when the monitor was made, in a
    // plain call's frame (whose callers stay the same while it runs): the
    // monitor then holds no frame, and its entries keep those callers.
    bool captured_when_made;
    // Where (a frame record, compared only) and before which mark the
    // callers were captured when the monitor was made: an entry after a
    // new mark takes them again from that frame if it still runs.
    const void* made_in;
    uint64_t captured_marks;
    // Whether the frame is a generator's or a coroutine's, which can suspend
    // inside the `with` block: the call is then not counted as under way in
    // the thread (see zelaccounting_nesting_peek).
    bool can_suspend;
    // The entry's count of the call as under way in its thread, and whether
    // another call of the same id was under way there then.
    bool nested;
    ZelNesting nesting;
};

// ---------------------------------------------------------------------------
// Construction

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
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    monitor_release_all(self);
    self->captured_when_made = false;
    self->cm_running_mode = CONTEXT_MANAGER_STATE_ENABLED;
    if (zelstate_running_mode(state) == ZEL_DISABLED) {
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        return;
    }
    // One or two positional arguments; anything else leaves a disabled
    // monitor rather than an error in the monitored code.
    if (ZEL_UNLIKELY(nargs < 1 || nargs > 2)) {
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        return;
    }
    // Stored with zelref_replace: the releases above may have run code that
    // re-initialised this monitor.
    zelref_replace(&self->function_id, Py_NewRef(args[0]));
    PyObject* frame;
    if (nargs == 1) {
        // Made in a plain call's frame, as `with Monitor(fid):` is: its
        // callers are those it will have at entry, taken now, with no frame
        // object made for it.
        PyObject* code = nullptr;
        ZelCallers callers;
        if (ZEL_LIKELY(zelcallers_capture_made_here(state, &code, &callers, &self->made_in))) {
            if (ZEL_UNLIKELY(callers.callers == nullptr)) {
                Py_XDECREF(callers.caller_function_id);
                Py_DECREF(code);
                zel_clear_error();
                self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
                return;
            }
            zelref_replace(&self->code_obj, code);
            zelref_replace(&self->callers, callers.callers);
            zelref_replace(&self->caller_function_id, callers.caller_function_id);
            self->captured_when_made = true;
            self->can_suspend = false;  // a plain call's frame
            zelmarking_set_code_with_function_id(state, self->code_obj, self->function_id);
            // Marking its own code marks none of its callers.
            self->captured_marks = state->marks_epoch;
            return;
        }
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
    zelref_replace(&self->frame, Py_NewRef(frame));
    zelref_replace(&self->code_obj, (PyObject*)PyFrame_GetCode((PyFrameObject*)frame));
    self->can_suspend = (((PyCodeObject*)self->code_obj)->co_flags &
                         (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR |
                          CO_ITERABLE_COROUTINE)) != 0;
    zelmarking_set_code_with_function_id(state, self->code_obj, self->function_id);
}

static PyObject* ZelMonitor_call(PyObject* self, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames);

// __init__, for re-initialisation and for construction where the type's
// vectorcall is not used. Keyword arguments are ignored.
static int ZelMonitor_init(ZelMonitor* self, PyObject* args, PyObject*) {
    self->vectorcall = ZelMonitor_call;
    monitor_setup(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
    return 0;
}

// ---------------------------------------------------------------------------
// The free list
//
// Most monitors live for one `with` block: their memory is kept for the
// next ones instead of going back to the allocator. A kept block holds no
// object (no reference to its type, not tracked by the collector); reuse
// makes a new, zero-filled object of it, as the type's allocation would.

#if ZEL_HAVE_TYPE_VECTORCALL
static ZelMonitor* reused_monitor(PyTypeObject* type) {
    ZelNative_State* state = zelstate_from_instance_type(type);
    if (state->monitor_free_count == 0 || state->monitor_type != type) {
        return nullptr;
    }
    void* memory = state->monitor_free_list[--state->monitor_free_count];
    memset(memory, 0, sizeof(ZelMonitor));
    PyObject* self = PyObject_Init((PyObject*)memory, type);
    PyObject_GC_Track(self);
    return (ZelMonitor*)self;
}
#endif

// Keeps the memory of a monitor being freed (its fields released, not
// tracked) when there is room; false when it must go back to the allocator.
static bool keep_monitor_memory(ZelMonitor* self) {
#if !ZEL_HAVE_TYPE_VECTORCALL
    // Monitors are made by the generic allocation alone: nothing reuses.
    (void)self;
    return false;
#else
    PyTypeObject* type = Py_TYPE(self);
    ZelNative_State* state = zelstate_from_instance_type(type);
    if (state->monitor_type != type || state->monitor_free_count >= ZEL_MONITOR_FREE_LIST) {
        return false;
    }
    state->monitor_free_list[state->monitor_free_count++] = self;
    return true;
#endif
}

void zelmonitor_release_free_list(ZelNative_State* state) {
    while (state->monitor_free_count > 0) {
        PyObject_GC_Del(state->monitor_free_list[--state->monitor_free_count]);
    }
}

#if ZEL_HAVE_TYPE_VECTORCALL
// Monitor(...) without building an argument tuple: allocation as the generic
// new does it, then the same set-up as __init__. Keyword names are ignored.
static PyObject* ZelMonitor_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                       PyObject*) {
    PyTypeObject* tp = (PyTypeObject*)type;
    ZelMonitor* self = reused_monitor(tp);
    if (self == nullptr) {
        self = (ZelMonitor*)tp->tp_alloc(tp, 0);
    }
    if (self != nullptr) {
        self->vectorcall = ZelMonitor_call;
        monitor_setup(self, args, PyVectorcall_NARGS(nargsf));
    }
    return (PyObject*)self;
}
#endif

// ---------------------------------------------------------------------------
// Entry

static PyObject* ZelMonitor_enter(ZelMonitor* self, PyObject*) {
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    if (self->cm_running_mode == CONTEXT_MANAGER_STATE_DISABLED ||
        zelstate_running_mode(state) == ZEL_DISABLED ||
        (self->frame == nullptr && !self->captured_when_made)) {
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        Py_RETURN_NONE;
    }
    if (self->captured_when_made) {
        self->begin = zelclock_read(&state->clock);
        ZelCallers again;
        if (ZEL_UNLIKELY(self->captured_marks != state->marks_epoch) &&
            zelcallers_capture_again(state, self->made_in, self->code_obj, &again)) {
            if (ZEL_UNLIKELY(again.callers == nullptr)) {
                Py_XDECREF(again.caller_function_id);
                zel_clear_error();
            } else {
                self->captured_marks = state->marks_epoch;
                Ref old_callers = Ref::steal(self->callers);
                Ref old_caller_function_id = Ref::steal(self->caller_function_id);
                self->callers = again.callers;
                self->caller_function_id = again.caller_function_id;
            }
        }
        zelref_replace(&self->flow_id, zelflow_get_current(state));
        // Entered again before its exit: the earlier entry no longer counts.
        zelaccounting_nesting_leave(&self->nesting);
        self->nested = zelaccounting_nesting_enter(&self->nesting, self->function_id);
        // The record the exit will update, asked for now to arrive while
        // the block runs.
        zelaccounting_prefetch_key(state, self->function_id, self->callers,
                                   self->caller_function_id, self->flow_id);
        Py_RETURN_NONE;
    }
    self->begin = zelclock_read(&state->clock);
    ZelCallers result = zelcallers_capture(state, (PyFrameObject*)self->frame);
    if (ZEL_UNLIKELY(result.callers == nullptr)) {
        // No callers tuple, no key: this call goes unmeasured.
        Py_XDECREF(result.caller_function_id);
        zel_clear_error();
        state->lost_calls++;
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        Py_RETURN_NONE;
    }
    PyObject* flow_id = zelflow_get_current(state);
    // Entered again before its exit: the earlier entry no longer counts.
    zelaccounting_nesting_leave(&self->nesting);
    self->nested = self->can_suspend ? zelaccounting_nesting_peek(self->function_id)
                                     : zelaccounting_nesting_enter(&self->nesting, self->function_id);
    // All three are stored before any of the replaced ones is released: a
    // release can run code (a finalizer, a weak-reference callback) that calls
    // this monitor's exit, which must find captures that belong together.
    Ref old_callers = Ref::steal(self->callers);
    Ref old_caller_function_id = Ref::steal(self->caller_function_id);
    Ref old_flow_id = Ref::steal(self->flow_id);
    self->callers = result.callers;
    self->caller_function_id = result.caller_function_id;
    self->flow_id = flow_id;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Exit

static PyObject* ZelMonitor_exit(ZelMonitor* self, PyObject* const* args, Py_ssize_t nargs) {
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    zelaccounting_nesting_leave(&self->nesting);
    if (self->cm_running_mode == CONTEXT_MANAGER_STATE_DISABLED ||
        zelstate_running_mode(state) == ZEL_DISABLED) {
        Py_RETURN_NONE;
    }
    // A monitor that was never entered has nothing to account.
    if (ZEL_UNLIKELY(self->callers == nullptr || self->caller_function_id == nullptr ||
                     self->flow_id == nullptr || self->function_id == nullptr)) {
        Py_RETURN_NONE;
    }
    // (type, value, traceback); any other count is a clean exit.
    PyObject* exception_type = nargs == 3 ? args[0] : nullptr;
    self->end = zelclock_read_end(&state->clock, self->begin);
    uint64_t duration = zelclock_duration(&state->clock, self->begin, self->end);

    // Held for the whole accounting: hashing and finalizers may run code
    // that re-enters or re-initialises this monitor.
    Ref function_id = Ref::borrow(self->function_id);
    Ref callers = Ref::borrow(self->callers);
    Ref flow_id = Ref::borrow(self->flow_id);
    Ref code_obj = Ref::borrow(self->code_obj != nullptr ? self->code_obj : Py_None);
    Ref caller_function_id = Ref::borrow(self->caller_function_id);
    Ref exception_name;
    if (exception_type != nullptr && exception_type != Py_None) {
        exception_name = Ref::steal(zelaccounting_exception_name(exception_type, args[1]));
    }
    ZelCall call = {function_id.get(), callers.get(),  caller_function_id.get(),
                    flow_id.get(),     code_obj.get(), exception_name.get(),
                    duration,          self->nested};
    zelaccounting_account_call(state, &call);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Entry and exit without bound methods
//
// A `with` statement looks __enter__ and __exit__ up on the monitor, binds
// each (a new object per look-up for a plain method), and calls them. Here
// both are descriptors that hand back the monitor itself, whose own
// vectorcall then enters or exits it: three arguments are an exit's; no
// argument is an entry when __enter__ was looked up since the monitor was
// last called, else an exit (`m.__exit__()`, which counts as a clean
// exit). A call through the descriptor with the monitor first (what
// `m.__enter__()` and `Monitor.__exit__(m, ...)` make, with no binding
// either) names the method itself.

static PyObject* monitor_enter_or_exit(ZelMonitor* self, bool enter, PyObject* const* args,
                                       Py_ssize_t nargs) {
    self->enter_looked_up = false;
    return enter ? ZelMonitor_enter(self, nullptr) : ZelMonitor_exit(self, args, nargs);
}

static PyObject* refuse_keywords(const char* name, PyObject* kwnames) {
    PyErr_Format(PyExc_TypeError, "Monitor.%s() takes no keyword arguments", name);
    (void)kwnames;
    return nullptr;
}

static PyObject* ZelMonitor_call(PyObject* self, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
    ZelMonitor* monitor = (ZelMonitor*)self;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (ZEL_UNLIKELY(kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        return refuse_keywords(nargs == 0 && monitor->enter_looked_up ? "__enter__" : "__exit__",
                               kwnames);
    }
    return monitor_enter_or_exit(monitor, nargs == 0 && monitor->enter_looked_up, args, nargs);
}

// The same, for a call through tp_call (a monitor made by __new__ alone has
// no vectorcall of its own).
static PyObject* ZelMonitor_tp_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    ZelMonitor* monitor = (ZelMonitor*)self;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    bool enter = nargs == 0 && monitor->enter_looked_up;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        return refuse_keywords(enter ? "__enter__" : "__exit__", kwargs);
    }
    return monitor_enter_or_exit(monitor, enter, &PyTuple_GET_ITEM(args, 0), nargs);
}

struct ZelMonitorMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyTypeObject* monitor_type;  // owned
    bool is_exit;
};

static const char* method_name(const ZelMonitorMethod* method) {
    return method->is_exit ? "__exit__" : "__enter__";
}

// Looked up on a monitor: the monitor itself; on the type: the descriptor.
static PyObject* ZelMonitorMethod_get(PyObject* self, PyObject* obj, PyObject*) {
    ZelMonitorMethod* method = (ZelMonitorMethod*)self;
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    if (ZEL_UNLIKELY(Py_TYPE(obj) != method->monitor_type)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for 'Monitor' objects doesn't apply to a '%s' object",
                     method_name(method), Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (!method->is_exit) {
        ((ZelMonitor*)obj)->enter_looked_up = true;
    }
    return Py_NewRef(obj);
}

// Monitor.__enter__(m) and Monitor.__exit__(m, type, value, traceback).
static PyObject* ZelMonitorMethod_call(PyObject* self, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) {
    ZelMonitorMethod* method = (ZelMonitorMethod*)self;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (ZEL_UNLIKELY(nargs < 1 || Py_TYPE(args[0]) != method->monitor_type)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' of 'Monitor' object needs a Monitor",
                     method_name(method));
        return nullptr;
    }
    if (ZEL_UNLIKELY(kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        return refuse_keywords(method_name(method), kwnames);
    }
    if (ZEL_UNLIKELY(!method->is_exit && nargs != 1)) {
        PyErr_Format(PyExc_TypeError, "Monitor.__enter__() takes no arguments (%zd given)",
                     nargs - 1);
        return nullptr;
    }
    return monitor_enter_or_exit((ZelMonitor*)args[0], !method->is_exit, args + 1, nargs - 1);
}

static PyObject* ZelMonitorMethod_doc(ZelMonitorMethod* self, void*) {
    return PyUnicode_FromString(self->is_exit ? "Exit the context manager."
                                              : "Enter the context manager.");
}

static PyObject* ZelMonitorMethod_name(ZelMonitorMethod* self, void*) {
    return PyUnicode_FromString(method_name(self));
}

static int ZelMonitorMethod_traverse(ZelMonitorMethod* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->monitor_type);
    return 0;
}

static int ZelMonitorMethod_clear(ZelMonitorMethod* self) {
    Py_CLEAR(self->monitor_type);
    return 0;
}

static void ZelMonitorMethod_dealloc(ZelMonitorMethod* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(self->monitor_type);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

static PyGetSetDef ZelMonitorMethod_getsets[] = {
    {"__doc__", (getter)ZelMonitorMethod_doc, nullptr, nullptr, nullptr},
    {"__name__", (getter)ZelMonitorMethod_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMemberDef ZelMonitorMethod_members[] = {
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ZelMonitorMethod, vectorcall), Py_READONLY,
     nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot ZelMonitorMethod_slots[] = {
    {Py_tp_dealloc, (void*)ZelMonitorMethod_dealloc},
    {Py_tp_traverse, (void*)ZelMonitorMethod_traverse},
    {Py_tp_clear, (void*)ZelMonitorMethod_clear},
    {Py_tp_descr_get, (void*)ZelMonitorMethod_get},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_getset, (void*)ZelMonitorMethod_getsets},
    {Py_tp_members, (void*)ZelMonitorMethod_members},
    {0, nullptr},
};

// The two descriptors, the first for __enter__: new references, or null
// with an error set.
static bool make_monitor_methods(PyTypeObject* monitor_type, PyObject* made[2]) {
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    PyType_Spec spec = {"zel_sdk.native.MonitorMethod", (int)sizeof(ZelMonitorMethod), 0, flags,
                        ZelMonitorMethod_slots};
    Ref type_ref = Ref::steal(PyType_FromSpec(&spec));
    if (!type_ref) {
        return false;
    }
    PyTypeObject* type = (PyTypeObject*)type_ref.get();
    type->tp_new = nullptr;  // made here only
#if !ZEL_HEAP_TYPE_OFFSET_MEMBERS
    type->tp_vectorcall_offset = offsetof(ZelMonitorMethod, vectorcall);
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    for (int i = 0; i < 2; i++) {
        ZelMonitorMethod* method = PyObject_GC_New(ZelMonitorMethod, type);
        if (method == nullptr) {
            Py_CLEAR(made[0]);
            return false;
        }
        method->vectorcall = ZelMonitorMethod_call;
        method->monitor_type = (PyTypeObject*)Py_NewRef((PyObject*)monitor_type);
        method->is_exit = i == 1;
        PyObject_GC_Track(method);
        made[i] = (PyObject*)method;
    }
    return true;
}

// Puts the descriptors (true) or plain methods (false) in the type's
// __enter__ and __exit__; the type's attribute cache learns of it.
int zelmonitor_use_bound_methods(ZelNative_State* state, bool bound) {
    PyTypeObject* type = state->monitor_type;
    PyObject** pair = state->monitor_methods + (bound ? 2 : 0);
    if (type == nullptr || pair[0] == nullptr || pair[1] == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Module state is not initialized");
        return -1;
    }
    PyObject* dict = type->tp_dict;
    if (PyDict_SetItemString(dict, "__enter__", pair[0]) < 0 ||
        PyDict_SetItemString(dict, "__exit__", pair[1]) < 0) {
        return -1;
    }
    PyType_Modified(type);
    return 0;
}

// ---------------------------------------------------------------------------
// Destruction and the type

static void ZelMonitor_dealloc(ZelMonitor* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    zelaccounting_nesting_leave(&self->nesting);  // entered, never exited
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->callers);
    Py_CLEAR(self->frame);
    Py_CLEAR(self->flow_id);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->caller_function_id);
    if (!keep_monitor_memory(self)) {
        type->tp_free((PyObject*)self);
    }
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
    zelaccounting_nesting_leave(&self->nesting);
    self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
    monitor_release_all(self);
    return 0;
}

static PyMethodDef ZelMonitor_methods[] = {
    {"__enter__", ZEL_FN(ZelMonitor_enter), METH_NOARGS, "Enter the context manager."},
    {"__exit__", ZEL_FN(ZelMonitor_exit), METH_FASTCALL, "Exit the context manager."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef ZelMonitor_members[] = {
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ZelMonitor, vectorcall), Py_READONLY,
     nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot ZelMonitor_slots[] = {
    {Py_tp_call, (void*)ZelMonitor_tp_call},
    {0, nullptr},
};

int zelmonitor_initialize_type(PyObject* module) {
    ZelTypeExtras extras = {ZelMonitor_slots, nullptr, (unsigned int)ZEL_TPFLAGS_IMMUTABLETYPE};
#if ZEL_HEAP_TYPE_OFFSET_MEMBERS
    extras.flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, "zel_sdk.native.Monitor", "Monitor", "Monitor", (initproc)ZelMonitor_init,
        (destructor)ZelMonitor_dealloc, ZelMonitor_methods, ZelMonitor_members,
        sizeof(ZelMonitor), (traverseproc)ZelMonitor_traverse, (inquiry)ZelMonitor_clear,
        &extras);
    if (type == nullptr) {
        return -1;
    }
#if !ZEL_HEAP_TYPE_OFFSET_MEMBERS
    type->tp_vectorcall_offset = offsetof(ZelMonitor, vectorcall);
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
#if ZEL_HAVE_TYPE_VECTORCALL
    type->tp_vectorcall = ZelMonitor_vectorcall;
#endif
    ZelNative_State* state = zelstate_from_module(module);
    state->monitor_type = type;
    // The plain methods the type was made with are kept for
    // zelmonitor_use_bound_methods.
    PyObject* dict = type->tp_dict;
    state->monitor_methods[2] = Py_XNewRef(PyDict_GetItemString(dict, "__enter__"));
    state->monitor_methods[3] = Py_XNewRef(PyDict_GetItemString(dict, "__exit__"));
    if (!make_monitor_methods(type, state->monitor_methods)) {
        return -1;
    }
    // From 3.14 on `with` looks method descriptors up without binding them
    // and calls the plain methods straight, which is quicker than a call of
    // the descriptors that hand back the monitor.
    return zelmonitor_use_bound_methods(state, ZEL_WITH_BINDS_METHODS == 0);
}
