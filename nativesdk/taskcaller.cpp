#include "taskcaller.hpp"

#include <string.h>

#include <utility>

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
// Finding the cell, and who sees it

enum ZelFound { FOUND_NONE, FOUND_VALUE, FOUND_UNKNOWN };

// The number of bits set, inline (the builtin calls a library routine where
// the baseline instruction set has no population count).
static inline uint32_t bits_set(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    return (((x + (x >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// The variable's value in `context`, found by following the mapping's bitmap
// nodes by the variable's hash: FOUND_VALUE with the value borrowed, and
// `alone` telling whether that context alone sees it (the context is the
// only holder of its mapping, and every node on the way from the root down
// to the value, and the value, has one holder: any copy of the context,
// iterator or other mapping that shares a part of the way holds a reference
// to it); FOUND_NONE when it has none; FOUND_UNKNOWN when the way passes
// another kind of node, or the layouts were not confirmed.
static inline ZelFound find_value(const ZelNative_State* state, PyObject* context,
                                  PyObject** value, bool* alone) {
    if (!state->task_caller_in_place || context == nullptr) {
        return FOUND_UNKNOWN;
    }
    PyObject* vars = zelcompat_context_vars(context);
    if (vars == nullptr) {
        return FOUND_UNKNOWN;
    }
    bool single = Py_REFCNT(vars) == 1;
    PyObject* node = ((ZelHamtLayout*)vars)->h_root;
    uint32_t hash = state->task_caller_hash;
    for (uint32_t shift = 0; shift < 32; shift += 5) {
        if (node == nullptr || Py_TYPE(node) != state->hamt_bitmap_type) {
            return FOUND_UNKNOWN;
        }
        single = single && Py_REFCNT(node) == 1;
        ZelHamtBitmapLayout* bitmap = (ZelHamtBitmapLayout*)node;
        uint32_t bit = 1u << ((hash >> shift) & 0x1f);
        if ((bitmap->b_bitmap & bit) == 0) {
            return FOUND_NONE;
        }
        Py_ssize_t index = 2 * (Py_ssize_t)bits_set(bitmap->b_bitmap & (bit - 1));
        if (index + 1 >= Py_SIZE(bitmap)) {
            return FOUND_UNKNOWN;
        }
        PyObject* key = bitmap->b_array[index];
        PyObject* found = bitmap->b_array[index + 1];
        if (key == nullptr) {
            node = found;  // a node further down
            continue;
        }
        if (key != state->task_caller_var) {
            return FOUND_NONE;  // the slot is another key's
        }
        *value = found;
        *alone = single && Py_REFCNT(found) == 1;
        return FOUND_VALUE;
    }
    return FOUND_UNKNOWN;
}

static int set_new_cell(ZelNative_State* state, PyObject* function_id) {
    Ref cell = Ref::steal(new_cell(state, function_id));
    if (!cell) {
        return -1;
    }
    Ref token = Ref::steal(PyContextVar_Set(state->task_caller_var, cell.get()));
    return token ? 0 : -1;
}

// The cell the variable holds in the current context (null: none, or a
// value of another kind), with `alone` telling whether only this context
// sees it; `held` keeps it when it came from the variable's own look-up.
// False, the error cleared, when that look-up failed. Nothing here runs
// Python code, so a cell found in place stays valid until the caller does.
static inline bool read_cell(ZelNative_State* state, PyObject* context, Ref* held,
                             ZelTaskCaller** cell, bool* alone) {
    PyObject* value = nullptr;  // set only when found
    *alone = false;
    if (find_value(state, context, &value, alone) == FOUND_UNKNOWN) {
        if (PyContextVar_Get(state->task_caller_var, nullptr, &value) < 0) {
            zel_clear_error();
            return false;
        }
        *held = Ref::steal(value);
    }
    *cell = as_cell(state, value);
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
    PyObject* context = zelcompat_current_context();
    Ref held;
    ZelTaskCaller* cell;
    bool alone;
    if (!read_cell(state, context, &held, &cell, &alone)) {
        return;
    }
    if (context == nullptr) {
        context = zelcompat_current_context();  // the variable's own look-up made it
    }
    PyObject* previous = cell != nullptr ? cell->function_id : nullptr;
    frame->function_id = function_id;
    if (previous != function_id && cell != nullptr && alone) {
        cell->function_id = Py_NewRef(function_id);  // takes the cell's reference to previous
        frame->previous = previous;
        zelref_replace(&frame->context, Py_XNewRef(context));
        frame->entered = true;
        return;  // a cell exists: the variable is in use already
    }
    // Held before a new cell replaces this one, which may release it.
    frame->previous = Py_XNewRef(previous);
    if (previous != function_id) {
        if (set_new_cell(state, function_id) < 0) {
            zel_clear_error();
            Py_CLEAR(frame->previous);
            return;
        }
        state->task_caller_var_used = true;
        // Setting the variable makes the thread's context where it had none
        // (a new thread, a program that drives coroutines itself).
        context = zelcompat_current_context();
    }
    zelref_replace(&frame->context, Py_XNewRef(context));
    frame->entered = true;
}

// The coroutine ended away from the context it started in: that context's
// cell, where it alone sees it and it still names the coroutine, names what
// it named before. Runs no Python code.
static void leave_from_afar(ZelNative_State* state, ZelTaskCallerFrame* frame, Ref previous) {
    PyObject* value = nullptr;
    bool alone = false;
    if (frame->context == nullptr ||
        find_value(state, frame->context, &value, &alone) != FOUND_VALUE || !alone) {
        return;
    }
    ZelTaskCaller* cell = as_cell(state, value);
    if (cell == nullptr || cell->function_id != frame->function_id) {
        return;
    }
    PyObject* now = cell->function_id;
    cell->function_id = previous.release();
    Py_XDECREF(now);
}

void zeltaskcaller_leave(ZelNative_State* state, ZelTaskCallerFrame* frame) {
    if (!frame->entered) {
        return;
    }
    frame->entered = false;
    Ref previous = Ref::steal(frame->previous);
    frame->previous = nullptr;
    // Held until the end here: the start context may hold the last
    // reference to what is given back.
    Ref started_in = Ref::steal(frame->context);
    frame->context = started_in.get();
    PyObject* context = zelcompat_current_context();
    if (state->task_caller_var == nullptr) {
        frame->context = nullptr;
        return;
    }
    if (context != frame->context) {
        leave_from_afar(state, frame, std::move(previous));
        frame->context = nullptr;
        return;
    }
    frame->context = nullptr;
    Ref held;
    ZelTaskCaller* cell;
    bool alone;
    if (!read_cell(state, context, &held, &cell, &alone)) {
        return;
    }
    PyObject* now = cell != nullptr ? cell->function_id : nullptr;
    if (now == previous.get() || (cell == nullptr && !previous)) {
        return;  // nothing to give back
    }
    if (cell != nullptr && alone) {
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
    Ref held;
    ZelTaskCaller* cell;
    bool alone;
    if (!read_cell(state, zelcompat_current_context(), &held, &cell, &alone)) {
        return nullptr;
    }
    return cell != nullptr ? Py_XNewRef(cell->function_id) : nullptr;
}

// ---------------------------------------------------------------------------
// Module set-up

static bool type_named(PyObject* obj, const char* name) {
    return obj != nullptr && strcmp(Py_TYPE(obj)->tp_name, name) == 0;
}

// Whether the running interpreter lays out contexts and their mappings as
// find_value reads them: in a probe context, a cell it finds must be seen
// there alone once nothing else holds it, and no longer once a copy of the
// context exists. Leaves the bitmap node type in the state.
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
        PyObject* current = zelcompat_current_context();
        PyObject* vars = current == context.get() ? zelcompat_context_vars(current) : nullptr;
        if (type_named(vars, "hamt") && type_named(((ZelHamtLayout*)vars)->h_root,
                                                   "hamt_bitmap_node")) {
            state->hamt_bitmap_type = Py_TYPE(((ZelHamtLayout*)vars)->h_root);
            state->task_caller_in_place = true;
            // Held here too: alone once this reference is dropped.
            PyObject* value = nullptr;
            bool alone = false;
            bool found = find_value(state, current, &value, &alone) == FOUND_VALUE &&
                         value == cell.get() && !alone;
            PyObject* probed = cell.release();
            Py_DECREF(probed);
            found = found && find_value(state, current, &value, &alone) == FOUND_VALUE &&
                    value == probed && alone;
            Ref copy = Ref::steal(PyContext_CopyCurrent());
            holds = found && copy &&
                    find_value(state, current, &value, &alone) == FOUND_VALUE && !alone;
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
    state->task_caller_hash = zelcompat_hamt_hash(hash);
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
