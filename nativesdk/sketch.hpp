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
    // Counts not yet in data. While nothing but the sketch holds its list,
    // no one can read the list's ints, so an add counts here instead of
    // replacing an int object; whatever hands the list out or reads it first
    // moves these counts into it (sketch_flush). Entry i belongs to position
    // i of data, which had pending_size items when the array was made.
    uint32_t* pending;  // from PyMem_Calloc, or null: data is up to date
    Py_ssize_t pending_size;
};

// The largest run of buckets a sketch will hold.
enum { SKETCH_MAX_BUCKETS = 65536 };

// Sets every field; reads none (a sketch re-initialised must have dropped
// its pending counts first). data is null (with the error set) when the list
// cannot be made.
void sketch_init(ZelSketchData* sketch, double bin_width);
// Moves the pending counts into data. Returns 0, or -1 with MemoryError set
// (the counts not moved stay pending). Runs no Python code.
int sketch_flush(ZelSketchData* sketch);
// A new, empty sketch of the module's SketchData type, tracked by the
// collector; null with an error set on failure.
ZelSketchData* sketch_new(ZelNative_State* state, double bin_width);
// Counts one value > 0. Returns 0, or -1 with an error set when the value
// cannot be counted (not finite, outside the range a sketch holds, data not
// a list of ints, memory exhausted); the sketch is then unchanged. Runs no
// Python code before the count is stored, so that an accounting can rely on
// nothing having changed hands meanwhile.
//
// What reads data sees every count added: the `data` attribute and the
// native readers flush first, and while anything else holds the list the
// adds go straight into it.
int sketch_add(ZelSketchData* sketch, double value);

int zelsketchdata_initialize_type(PyObject* module);
