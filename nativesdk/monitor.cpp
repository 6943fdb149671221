#include "monitor.hpp"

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
    PyObject* function_id;
    ZelInstant begin;
    ZelInstant end;
    PyObject* callers;
    PyObject* frame;
    PyObject* code_obj;
    PyObject* flow_id;
    PyObject* caller_function_id;
    int cm_running_mode;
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

// ---------------------------------------------------------------------------
// Entry

static PyObject* ZelMonitor_enter(ZelMonitor* self, PyObject*) {
    ZelNative_State* state = moduleutils_get_state_from_instance((PyObject*)self);
    if (self->cm_running_mode == CONTEXT_MANAGER_STATE_DISABLED ||
        zelnative_get_running_mode(state) == ZEL_DISABLED || self->frame == nullptr) {
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        Py_RETURN_NONE;
    }
    self->begin = zel_clock_read(&state->clock);
    CallerResult result =
        zelnative_get_callers(state, (PyFrameObject*)self->frame, ZEL_MAX_CALLERS);
    if (ZEL_UNLIKELY(result.callers == nullptr)) {
        // No callers tuple, no key: this call goes unmeasured.
        Py_XDECREF(result.caller_function_id);
        zel_clear_error();
        state->lost_calls++;
        self->cm_running_mode = CONTEXT_MANAGER_STATE_DISABLED;
        Py_RETURN_NONE;
    }
    PyObject* flow_id = zelflowid_get_current(state);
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
    PyObject* exception_type = nargs == 3 ? args[0] : nullptr;
    self->end = zel_clock_read_end(&state->clock, self->begin);
    uint64_t duration = zel_clock_duration(&state->clock, self->begin, self->end);

    // Held for the whole accounting: hashing and finalizers may run code
    // that re-enters or re-initialises this monitor.
    Ref function_id = Ref::borrow(self->function_id);
    Ref callers = Ref::borrow(self->callers);
    Ref flow_id = Ref::borrow(self->flow_id);
    Ref code_obj = Ref::borrow(self->code_obj != nullptr ? self->code_obj : Py_None);
    Ref caller_function_id = Ref::borrow(self->caller_function_id);
    Ref exception_name;
    if (exception_type != nullptr && exception_type != Py_None) {
        exception_name = Ref::steal(zelmonitor_exception_name(exception_type));
    }
    ZelCall call = {function_id.get(), callers.get(),  caller_function_id.get(),
                    flow_id.get(),     code_obj.get(), exception_name.get(),
                    duration};
    zelmonitor_account_call(state, &call);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Destruction and the type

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

static PyMethodDef ZelMonitor_methods[] = {
    {"__enter__", ZEL_FN(ZelMonitor_enter), METH_NOARGS, "Enter the context manager."},
    {"__exit__", ZEL_FN(ZelMonitor_exit), METH_FASTCALL, "Exit the context manager."},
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
    zelnative_module_state(module)->monitor_type = type;
    return 0;
}
