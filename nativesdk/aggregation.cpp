#include "aggregation.hpp"

#include "moduleutils.hpp"

int aggregation_init(ZelAggregation* self, PyObject* function_id, PyObject* callers,
                     PyObject* flow_id, PyObject* code_obj, PyObject* caller_function_id) {
    ZelNative_State* state = moduleutils_get_state_from_instance((PyObject*)self);
    self->function_id = Py_NewRef(function_id);
    self->total_time = 0;
    self->total_calls = 0;
    self->total_squared_time = 0.0;
    self->exceptions = PyDict_New();
    self->callers = Py_NewRef(callers);
    self->flow_id = Py_NewRef(flow_id);
    self->code_obj = Py_NewRef(code_obj);
    self->caller_function_id = Py_NewRef(caller_function_id);
    self->sketch_data = PyObject_New(ZelSketchData, state->sketchdata_type);
    if (self->sketch_data != nullptr) {
        sketch_init(self->sketch_data, 1.2);
        if (self->sketch_data->data == nullptr) {
            return -1;
        }
    }
    return self->exceptions != nullptr && self->sketch_data != nullptr ? 0 : -1;
}

static void ZelAggregation_dealloc(ZelAggregation* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(self->function_id);
    Py_CLEAR(self->exceptions);
    Py_CLEAR(self->callers);
    Py_CLEAR(self->caller_function_id);
    Py_CLEAR(self->flow_id);
    Py_CLEAR(self->code_obj);
    Py_CLEAR(self->sketch_data);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

#define ZEL_MEMBER(kind, field) \
    {#field, kind, offsetof(ZelAggregation, field), 0, #field}

static PyMemberDef ZelAggregation_members[] = {
    ZEL_MEMBER(Py_T_OBJECT_EX, function_id),
    ZEL_MEMBER(Py_T_ULONGLONG, total_time),
    ZEL_MEMBER(Py_T_ULONGLONG, total_calls),
    ZEL_MEMBER(Py_T_DOUBLE, total_squared_time),
    ZEL_MEMBER(Py_T_OBJECT_EX, exceptions),
    ZEL_MEMBER(Py_T_OBJECT_EX, callers),
    ZEL_MEMBER(Py_T_OBJECT_EX, caller_function_id),
    ZEL_MEMBER(Py_T_OBJECT_EX, flow_id),
    ZEL_MEMBER(Py_T_OBJECT_EX, code_obj),
    ZEL_MEMBER(ZEL_T_OBJECT, sketch_data),
    {nullptr, 0, 0, 0, nullptr},
};

int zelaggregation_initialize_type(PyObject* module) {
    PyTypeObject* type = moduleutils_initialize_type(
        module, "zel_sdk.native.Aggregation", "Aggregation", "Aggregation object", nullptr,
        (destructor)ZelAggregation_dealloc, nullptr, ZelAggregation_members,
        sizeof(ZelAggregation));
    if (type == nullptr) {
        return -1;
    }
    ((ZelNative_State*)PyModule_GetState(module))->aggregation_type = type;
    return 0;
}
