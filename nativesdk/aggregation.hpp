// Aggregation: the statistics of one aggregation key.
#pragma once

#include <stdint.h>

#include "state.hpp"
#include "sketch.hpp"

struct ZelAggregation {
    PyObject_HEAD
    PyObject* function_id;
    uint64_t total_time;
    uint64_t total_calls;
    double total_squared_time;
    PyObject* exceptions;  // dict: exception name -> count
    PyObject* callers;
    PyObject* caller_function_id;
    PyObject* flow_id;
    PyObject* code_obj;
    ZelSketchData* sketch_data;  // bin width 1.2, durations in ns
    // The calls among these that started while a call of the same function
    // was under way in their thread (the others are the outermost ones):
    // their count, time, squared time and sketch (bin width 1.2, made on the
    // first nested call of a duration; null until then).
    uint64_t nested_calls;
    uint64_t nested_time;
    double nested_squared_time;
    ZelSketchData* nested_sketch;
};

// Sets up a record fresh from PyObject_GC_New: references to the five
// identity objects (borrowed, all present), zero totals, a new exceptions
// dict and a new sketch. Returns -1 with an error set when the dict, the
// sketch or its list cannot be made; the record is then still safe to release.
int zelaggregation_init(ZelAggregation* self, PyObject* function_id, PyObject* callers,
                        PyObject* flow_id, PyObject* code_obj, PyObject* caller_function_id);

// A new record of the module's Aggregation type, set up as zelaggregation_init
// does and tracked by the collector; null with an error set on failure.
ZelAggregation* zelaggregation_new(ZelNative_State* state, PyObject* function_id,
                                   PyObject* callers, PyObject* flow_id, PyObject* code_obj,
                                   PyObject* caller_function_id);

// (key, total_calls, total_time, total_squared_time, exceptions, index_shift,
// counts, nested_calls, nested_time, nested_squared_time, nested_index_shift,
// nested_counts) of a record: exceptions a new dict of its str names and int
// counts, counts a tuple of the sketch's run (empty, with index_shift 0, when
// the sketch holds nothing readable), and the same of the nested calls. Null without an error for a record that no
// call reached; null with an error set on failure.
PyObject* zelaggregation_row(ZelAggregation* self, PyObject* key);

int zelaggregation_initialize_type(PyObject* module);
