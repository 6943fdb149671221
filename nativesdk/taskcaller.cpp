#include "taskcaller.hpp"

#include <string.h>

#include "ref.hpp"

#define TASK_CALLER_VAR_NAME "zel_sdk.task_caller"

struct ZelTaskCaller {
    PyObject_HEAD
    PyObject* function_id;  // owned exact str, or null: no coroutine
};

// ---------------------------------------------------------------------------
// The cell

static void ZelTaskCaller_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(((ZelTaskCaller*)self)->function_id);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyObject* ZelTaskCaller_get_function_id(PyObject* self, void*) {
    PyObject* function_id = ((ZelTaskCaller*)self)->function_id;
    return Py_NewRef(function_id != nullptr ? function_id : Py_None);
}

static PyObject* ZelTaskCaller_repr(PyObject* self) {
    PyObject* function_id = ((ZelTaskCaller*)self)->function_id;
    return PyUnicode_FromFormat("<TaskCaller %R>", function_id != nullptr ? function_id : Py_None);
}

static PyGetSetDef ZelTaskCaller_getsets[] = {
    {"function_id", ZelTaskCaller_get_function_id, nullptr,
     "The function id of the monitored coroutine running in the context (None: none)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyType_Slot ZelTaskCaller_slots[] = {
    {Py_tp_dealloc, (void*)ZelTaskCaller_dealloc},
    {Py_tp_repr, (void*)ZelTaskCaller_repr},
    {Py_tp_getset, (void*)ZelTaskCaller_getsets},
    {Py_tp_doc, (void*)"The monitored coroutine running in a context, as the task caller variable "
                       "holds it"},
    {0, nullptr},
};

static PyObject* new_cell(ZelNative_State* state, PyObject* function_id) {
    PyTypeObject* type = state->task_caller_type;
    ZelTaskCaller* cell = (ZelTaskCaller*)type->tp_alloc(type, 0);
    if (cell != nullptr) {
        cell->function_id = Py_XNewRef(function_id);
    }
    return (PyObject*)cell;
}

static inline ZelTaskCaller* as_cell(ZelNative_State* state, PyObject* value) {
    return value != nullptr && Py_TYPE(value) == state->task_caller_type ? (ZelTaskCaller*)value
                                                                         : nullptr;
}

// ---------------------------------------------------------------------------
// Who sees a cell

// Whether `cell`, the variable's value in `context`, is seen by that context
// alone: the context is the only holder of its mapping, every node on the
// way from the mapping's root down to the variable has one holder, and so
// has the cell, but for the `extra` references the caller holds. Any copy
// of the context, iterator or other mapping that shares a part of the way
// holds a reference to it. The way is followed through bitmap nodes only;
// any other node answers no.
static bool seen_here_only(ZelNative_State* state, PyObject* context, ZelTaskCaller* cell,
                           Py_ssize_t extra) {
    if (!state->task_caller_in_place || context == nullptr) {
        return false;
    }
    PyObject* vars = zel_context_vars(context);
    if (vars == nullptr || Py_REFCNT(vars) != 1) {
        return false;
    }
    PyObject* node = ((ZelHamtLayout*)vars)->h_root;
    uint32_t hash = state->task_caller_hash;
    for (uint32_t shift = 0; shift < 32; shift += 5) {
        if (node == nullptr || Py_TYPE(node) != state->hamt_bitmap_type || Py_REFCNT(node) != 1) {
            return false;
        }
        ZelHamtBitmapLayout* bitmap = (ZelHamtBitmapLayout*)node;
        uint32_t bit = 1u << ((hash >> shift) & 0x1f);
        if ((bitmap->b_bitmap & bit) == 0) {
            return false;
        }
        Py_ssize_t index = 2 * (Py_ssize_t)__builtin_popcount(bitmap->b_bitmap & (bit - 1));
        if (index + 1 >= Py_SIZE(bitmap)) {
            return false;
        }
        PyObject* key = bitmap->b_array[index];
        PyObject* value = bitmap->b_array[index + 1];
        if (key != nullptr) {
            return key == state->task_caller_var && value == (PyObject*)cell &&
                   Py_REFCNT(cell) == 1 + extra;
        }
        node = value;  // a node further down
    }
    return false;
}

static int set_new_cell(ZelNative_State* state, PyObject* function_id) {
    Ref cell = Ref::steal(new_cell(state, function_id));
    if (!cell) {
        return -1;
    }
    Ref token = Ref::steal(PyContextVar_Set(state->task_caller_var, cell.get()));
    return token ? 0 : -1;
}

// The variable's value in the current context (a new reference; null with
// no error set when it has none, or with an error set).
static PyObject* current_value(ZelNative_State* state) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(state->task_caller_var, nullptr, &value) < 0) {
        return nullptr;
    }
    return value;
}

// The variable's value in the current context, held in `value`, and the
// cell it is (null: none, or a value of another kind); false, the error
// cleared, when the look-up failed.
static bool read_cell(ZelNative_State* state, Ref* value, ZelTaskCaller** cell) {
    *value = Ref::steal(current_value(state));
    if (!*value && PyErr_Occurred()) {
        zel_clear_error();
        return false;
    }
    *cell = as_cell(state, value->get());
    return true;
}

// ---------------------------------------------------------------------------
// Entering and leaving

void zeltaskcaller_enter(ZelNative_State* state, PyObject* function_id,
                         ZelTaskCallerFrame* frame) {
    frame->entered = false;
    if (state->task_callers_off || state->task_caller_var == nullptr ||
        !PyUnicode_CheckExact(function_id)) {
        return;
    }
    Ref value;
    ZelTaskCaller* cell;
    if (!read_cell(state, &value, &cell)) {
        return;
    }
    PyObject* previous = cell != nullptr ? cell->function_id : nullptr;
    PyObject* context = zel_current_context();
    if (previous != function_id) {
        if (cell != nullptr && seen_here_only(state, context, cell, 1)) {
            cell->function_id = Py_NewRef(function_id);  // takes the cell's reference to previous
            frame->previous = previous;
            frame->context = context;
            frame->entered = true;
            state->task_caller_var_used = true;
            return;
        }
        if (set_new_cell(state, function_id) < 0) {
            zel_clear_error();
            return;
        }
        state->task_caller_var_used = true;
    }
    frame->previous = Py_XNewRef(previous);
    frame->context = context;
    frame->entered = true;
}

void zeltaskcaller_leave(ZelNative_State* state, ZelTaskCallerFrame* frame) {
    if (!frame->entered) {
        return;
    }
    frame->entered = false;
    Ref previous = Ref::steal(frame->previous);
    frame->previous = nullptr;
    if (state->task_caller_var == nullptr || zel_current_context() != frame->context) {
        return;
    }
    Ref value;
    ZelTaskCaller* cell;
    if (!read_cell(state, &value, &cell)) {
        return;
    }
    PyObject* now = cell != nullptr ? cell->function_id : nullptr;
    if (now == previous.get() || (cell == nullptr && !previous)) {
        return;  // nothing to give back
    }
    if (cell != nullptr && seen_here_only(state, zel_current_context(), cell, 1)) {
        cell->function_id = previous.release();
        Py_XDECREF(now);
        return;
    }
    if (set_new_cell(state, previous.get()) < 0) {
        zel_clear_error();
    }
}

PyObject* zeltaskcaller_get(ZelNative_State* state) {
    if (state->task_caller_var == nullptr) {
        return nullptr;
    }
    Ref value = Ref::steal(current_value(state));
    if (!value) {
        zel_clear_error();
        return nullptr;
    }
    ZelTaskCaller* cell = as_cell(state, value.get());
    return cell != nullptr ? Py_XNewRef(cell->function_id) : nullptr;
}

// ---------------------------------------------------------------------------
// Module set-up

static bool type_named(PyObject* obj, const char* name) {
    return obj != nullptr && strcmp(Py_TYPE(obj)->tp_name, name) == 0;
}

// Whether the running interpreter lays out contexts and their mappings as
// seen_here_only reads them: a probe context that alone holds a cell must
// answer yes, and no once a copy of it exists. Leaves the bitmap node type
// in the state.
static bool probe_layout(ZelNative_State* state) {
    Ref context = Ref::steal(PyContext_New());
    if (!context || PyContext_Enter(context.get()) < 0) {
        return false;
    }
    bool holds = false;
    Ref probe = Ref::steal(PyUnicode_FromString("probe"));
    Ref cell = Ref::steal(probe ? new_cell(state, probe.get()) : nullptr);
    Ref token = Ref::steal(cell ? PyContextVar_Set(state->task_caller_var, cell.get()) : nullptr);
    if (token) {
        token = Ref();
        PyObject* current = zel_current_context();
        PyObject* vars = current == context.get() ? zel_context_vars(current) : nullptr;
        if (type_named(vars, "hamt") && type_named(((ZelHamtLayout*)vars)->h_root,
                                                   "hamt_bitmap_node")) {
            state->hamt_bitmap_type = Py_TYPE(((ZelHamtLayout*)vars)->h_root);
            state->task_caller_in_place = true;
            ZelTaskCaller* probed = (ZelTaskCaller*)cell.get();
            bool alone = seen_here_only(state, current, probed, 1);
            Ref copy = Ref::steal(PyContext_CopyCurrent());
            holds = alone && copy && !seen_here_only(state, current, probed, 1);
        }
    }
    state->task_caller_in_place = holds;
    if (PyContext_Exit(context.get()) < 0) {
        return false;
    }
    return holds;
}

int zeltaskcaller_module_init(PyObject* module, ZelNative_State* state) {
    PyType_Spec spec = {"zel_sdk.native.TaskCaller", (int)sizeof(ZelTaskCaller), 0,
                        Py_TPFLAGS_DEFAULT, ZelTaskCaller_slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        return -1;
    }
    ((PyTypeObject*)type)->tp_new = nullptr;  // made by the module only
    state->task_caller_type = (PyTypeObject*)type;
    PyObject* exported = Py_NewRef(type);
    if (PyModule_AddObject(module, "TaskCaller", exported) < 0) {
        Py_DECREF(exported);
        return -1;
    }
    state->task_caller_var = PyContextVar_New(TASK_CALLER_VAR_NAME, nullptr);
    if (state->task_caller_var == nullptr) {
        return -1;
    }
    Py_hash_t hash = PyObject_Hash(state->task_caller_var);
    if (hash == -1) {
        return -1;
    }
    state->task_caller_hash = zel_hamt_hash(hash);
    if (!probe_layout(state)) {
        // Cells are then always set anew: correct, only dearer.
        zel_clear_error();
        state->task_caller_in_place = false;
    }
    return 0;
}

void zeltaskcaller_module_deinit(ZelNative_State* state) {
    Py_CLEAR(state->task_caller_var);
    Py_CLEAR(state->task_caller_type);
    state->task_caller_var_used = false;
    state->task_caller_in_place = false;
    state->hamt_bitmap_type = nullptr;
}
