#include "aggregation.hpp"

#include "moduleutils.hpp"
#include "ref.hpp"

int zelaggregation_init(ZelAggregation* self, PyObject* function_id, PyObject* callers,
                        PyObject* flow_id, PyObject* code_obj, PyObject* caller_function_id) {
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    self->function_id = Py_NewRef(function_id);
    self->total_time = 0;
    self->total_calls = 0;
    self->total_squared_time = 0.0;
    self->exceptions = PyDict_New();
    self->callers = Py_NewRef(callers);
    self->flow_id = Py_NewRef(flow_id);
    self->code_obj = Py_NewRef(code_obj);
    self->caller_function_id = Py_NewRef(caller_function_id);
    self->nested_calls = 0;
    self->nested_time = 0;
    self->nested_squared_time = 0.0;
    self->nested_sketch = nullptr;
    self->sketch_data = self->exceptions != nullptr ? zelsketch_new(state, 1.2) : nullptr;
    return self->exceptions != nullptr && self->sketch_data != nullptr ? 0 : -1;
}

ZelAggregation* zelaggregation_new(ZelNative_State* state, PyObject* function_id,
                                   PyObject* callers, PyObject* flow_id, PyObject* code_obj,
                                   PyObject* caller_function_id) {
    ZelAggregation* self = PyObject_GC_New(ZelAggregation, state->aggregation_type);
    if (self == nullptr) {
        return nullptr;
    }
    // Every field is set before anything can fail, so a failed record can be
    // released like any other.
    if (zelaggregation_init(self, function_id, callers, flow_id, code_obj,
                            caller_function_id) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    PyObject_GC_Track(self);
    return self;
}

// The names and counts of an exceptions dict that a reader can rely on:
// str names with int counts (the dict can be changed from Python).
static PyObject* exception_counts(PyObject* exceptions) {
    Ref names = Ref::steal(PyDict_New());
    if (!names || exceptions == nullptr || !PyDict_Check(exceptions)) {
        return names.release();
    }
    Ref held = Ref::borrow(exceptions);
    Py_ssize_t pos = 0;
    PyObject *name, *count;
    while (PyDict_Next(exceptions, &pos, &name, &count)) {
        if (PyUnicode_CheckExact(name) && PyLong_CheckExact(count) &&
            PyDict_SetItem(names.get(), name, count) < 0) {
            return nullptr;
        }
    }
    return names.release();
}

// The (index_shift, counts) of a sketch's run as new references in `run`:
// (0, ()) when it holds nothing readable (not a sketch, empty, damaged).
// -1 with an error set on failure, nothing left in `run`.
static int sketch_run(ZelNative_State* state, PyObject* sketch, PyObject* run[2]) {
    long long shift = 0;
    Ref counts;
    if (sketch != nullptr && Py_TYPE(sketch) == state->sketchdata_type) {
        ZelSketchData* sk = (ZelSketchData*)sketch;
        if (zelsketch_flush(sk) < 0) {
            return -1;
        }
        Ref data = Ref::borrow(sk->data);
        if (data && PyList_Check(data.get()) && PyList_GET_SIZE(data.get()) > 0) {
            shift = (long long)sk->index_shift;
            counts = Ref::steal(PyList_AsTuple(data.get()));
            if (!counts) {
                return -1;
            }
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(counts.get()); i < n; i++) {
                if (!PyLong_Check(PyTuple_GET_ITEM(counts.get(), i))) {
                    counts = Ref();  // a damaged run is not handed out
                    shift = 0;
                    break;
                }
            }
        }
    }
    if (!counts) {
        counts = Ref::steal(PyTuple_New(0));
    }
    Ref shift_obj = Ref::steal(PyLong_FromLongLong(shift));
    if (!counts || !shift_obj) {
        return -1;
    }
    run[0] = shift_obj.release();
    run[1] = counts.release();
    return 0;
}

PyObject* zelaggregation_row(ZelAggregation* self, PyObject* key) {
    ZelNative_State* state = zelstate_from_instance((PyObject*)self);
    // The numbers are read before anything is allocated.
    uint64_t calls = self->total_calls;
    if (calls == 0) {
        return nullptr;
    }
    Ref calls_obj = Ref::steal(PyLong_FromUnsignedLongLong(calls));
    Ref time = Ref::steal(PyLong_FromUnsignedLongLong(self->total_time));
    Ref squared = Ref::steal(PyFloat_FromDouble(self->total_squared_time));
    Ref sketch = Ref::borrow((PyObject*)self->sketch_data);
    Ref exceptions = Ref::borrow(self->exceptions);
    uint64_t nested = self->nested_calls;
    Ref nested_calls = Ref::steal(PyLong_FromUnsignedLongLong(nested));
    Ref nested_time = Ref::steal(PyLong_FromUnsignedLongLong(self->nested_time));
    Ref nested_squared = Ref::steal(PyFloat_FromDouble(self->nested_squared_time));
    Ref nested_sketch = Ref::borrow((PyObject*)self->nested_sketch);
    if (!calls_obj || !time || !squared || !nested_calls || !nested_time || !nested_squared) {
        return nullptr;
    }
    PyObject* run[2] = {nullptr, nullptr};
    PyObject* nested_run[2] = {nullptr, nullptr};
    if (sketch_run(state, sketch.get(), run) < 0) {
        return nullptr;
    }
    Ref shift_obj = Ref::steal(run[0]);
    Ref counts = Ref::steal(run[1]);
    if (sketch_run(state, nested_sketch.get(), nested_run) < 0) {
        return nullptr;
    }
    Ref nested_shift = Ref::steal(nested_run[0]);
    Ref nested_counts = Ref::steal(nested_run[1]);
    Ref names = Ref::steal(exception_counts(exceptions.get()));
    if (!names) {
        return nullptr;
    }
    PyObject* row = PyTuple_New(12);
    if (row == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(row, 0, Py_NewRef(key));
    PyTuple_SET_ITEM(row, 1, calls_obj.release());
    PyTuple_SET_ITEM(row, 2, time.release());
    PyTuple_SET_ITEM(row, 3, squared.release());
    PyTuple_SET_ITEM(row, 4, names.release());
    PyTuple_SET_ITEM(row, 5, shift_obj.release());
    PyTuple_SET_ITEM(row, 6, counts.release());
    PyTuple_SET_ITEM(row, 7, nested_calls.release());
    PyTuple_SET_ITEM(row, 8, nested_time.release());
    PyTuple_SET_ITEM(row, 9, nested_squared.release());
    PyTuple_SET_ITEM(row, 10, nested_shift.release());
    PyTuple_SET_ITEM(row, 11, nested_counts.release());
    return row;
}

static int ZelAggregation_clear(ZelAggregation* self) {
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->exceptions);
    Py_CLEAR(self->callers);
    Py_CLEAR(self->caller_function_id);
    Py_CLEAR(self->flow_id);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->sketch_data);
    Py_CLEAR(self->nested_sketch);
    return 0;
}

static void ZelAggregation_dealloc(ZelAggregation* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)ZelAggregation_clear(self);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

// A flow id or function id that holds its own record, or members set from
// Python, can close a cycle through a record.
static int ZelAggregation_traverse(ZelAggregation* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->function_id);
    Py_VISIT(self->exceptions);
    Py_VISIT(self->callers);
    Py_VISIT(self->caller_function_id);
    Py_VISIT(self->flow_id);
    Py_VISIT(self->code_obj);
    Py_VISIT(self->sketch_data);
    Py_VISIT(self->nested_sketch);
    return 0;
}

#define ZEL_MEMBER(kind, field) \
    {#field, kind, offsetof(ZelAggregation, field), 0, #field}

static PyMemberDef ZelAggregation_members[] = {
    ZEL_MEMBER(Py_T_OBJECT_EX, function_id),
    ZEL_MEMBER(Py_T_OBJECT_EX, exceptions),
    ZEL_MEMBER(Py_T_OBJECT_EX, callers),
    ZEL_MEMBER(Py_T_OBJECT_EX, caller_function_id),
    ZEL_MEMBER(Py_T_OBJECT_EX, flow_id),
    ZEL_MEMBER(Py_T_OBJECT_EX, code_obj),
    {nullptr, 0, 0, 0, nullptr},
};

// sketch_data reads None once deleted; any object can be stored (the
// accounting counts into it only when it is a sketch).
static PyObject* ZelAggregation_get_sketch_data(PyObject* self, void*) {
    PyObject* sketch = (PyObject*)((ZelAggregation*)self)->sketch_data;
    return Py_NewRef(sketch != nullptr ? sketch : Py_None);
}

static int ZelAggregation_set_sketch_data(PyObject* self, PyObject* value, void*) {
    ZelAggregation* record = (ZelAggregation*)self;
    Ref old = Ref::steal((PyObject*)record->sketch_data);
    record->sketch_data = (ZelSketchData*)Py_XNewRef(value);
    return 0;
}

// nested_sketch reads None until the first nested call of a duration; it
// cannot be set (a nested call is counted into it only when it is a sketch).
static PyObject* ZelAggregation_get_nested_sketch(PyObject* self, void*) {
    PyObject* sketch = (PyObject*)((ZelAggregation*)self)->nested_sketch;
    return Py_NewRef(sketch != nullptr ? sketch : Py_None);
}

// The numbers refuse a value without storing anything.
static PyGetSetDef ZelAggregation_getsets[] = {
    {"sketch_data", ZelAggregation_get_sketch_data, ZelAggregation_set_sketch_data, "sketch_data",
     nullptr},
    ZEL_NUMERIC_ATTRIBUTE(ZelAggregation, total_time, uint64),
    ZEL_NUMERIC_ATTRIBUTE(ZelAggregation, total_calls, uint64),
    ZEL_NUMERIC_ATTRIBUTE(ZelAggregation, total_squared_time, double),
    {"nested_sketch", ZelAggregation_get_nested_sketch, nullptr, "nested_sketch", nullptr},
    ZEL_NUMERIC_ATTRIBUTE(ZelAggregation, nested_calls, uint64),
    ZEL_NUMERIC_ATTRIBUTE(ZelAggregation, nested_time, uint64),
    ZEL_NUMERIC_ATTRIBUTE(ZelAggregation, nested_squared_time, double),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int zelaggregation_initialize_type(PyObject* module) {
    ZelTypeExtras extras = {nullptr, ZelAggregation_getsets, 0};
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, "zel_sdk.native.Aggregation", "Aggregation", "Aggregation object", nullptr,
        (destructor)ZelAggregation_dealloc, nullptr, ZelAggregation_members,
        sizeof(ZelAggregation), (traverseproc)ZelAggregation_traverse,
        (inquiry)ZelAggregation_clear, &extras);
    if (type == nullptr) {
        return -1;
    }
    zelstate_from_module(module)->aggregation_type = type;
    return 0;
}
