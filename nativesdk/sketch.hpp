// SketchData: counts of positive values in logarithmic buckets of one ratio,
// the bin width, held as a Python list of ints.
#pragma once

#include <stdint.h>

#include "state.hpp"

struct ZelSketchData {
    PyObject_HEAD
    double bin_width;
    double log_bin_width;
    int64_t index_shift;  // the bucket that position 0 of data stands for
    PyObject* data;       // list of ints, owned; may be null
};

// The largest run of buckets a sketch will hold.
enum { SKETCH_MAX_BUCKETS = 65536 };

// Sets every field; reads none. data is null (with the error set) when the
// list cannot be made.
void sketch_init(ZelSketchData* sketch, double bin_width);
// A new, empty sketch of the module's SketchData type, tracked by the
// collector; null with an error set on failure.
ZelSketchData* sketch_new(ZelNative_State* state, double bin_width);
// Counts one value > 0. Returns 0, or -1 with an error set when the value
// cannot be counted (not finite, outside the range a sketch holds, data not
// a list of ints, memory exhausted); the sketch is then unchanged. Runs no
// Python code before the count is stored, so that an accounting can rely on
// nothing having changed hands meanwhile.
int sketch_add(ZelSketchData* sketch, double value);

int zelsketchdata_initialize_type(PyObject* module);
