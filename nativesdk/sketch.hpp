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
    // moves these counts into it (zelsketch_flush). Entry i belongs to position
    // i of data, which had pending_size items when the array was made.
    //
    // Meanwhile the list is kept out of every other hand: it holds exact
    // ints alone, with room for every count the array can add (checked when
    // the array is made), so it can be in no reference cycle, and the
    // collector stops tracking it (gc.get_objects() does not list it) and the
    // sketch's traverse leaves it out (nor does gc.get_referents(sketch)).
    // The flush gives it back to the collector.
    uint32_t* pending;  // from PyMem_Calloc, or null: data is up to date
    Py_ssize_t pending_size;
    bool list_untracked;  // the list was tracked when the counts began to wait
    // Where the last add counted, for callers that ask for the memory of
    // their next add ahead of it; may be stale, never read through here.
    const void* last_slot;
};

// The largest run of buckets a sketch will hold.
enum { ZEL_SKETCH_MAX_BUCKETS = 65536 };

// Sets every field; reads none (a sketch re-initialised must have dropped
// its pending counts first). data is null (with the error set) when the list
// cannot be made.
void zelsketch_init(ZelSketchData* sketch, double bin_width);
// Moves the pending counts into data. Returns 0 with no error set, or -1
// with MemoryError set (the counts not moved stay pending, the list out of
// reach). Runs no Python code.
int zelsketch_flush(ZelSketchData* sketch);
// A new, empty sketch of the module's SketchData type, tracked by the
// collector; null with an error set on failure.
ZelSketchData* zelsketch_new(ZelNative_State* state, double bin_width);
// Counts one value > 0. Returns 0, or -1 with an error set when the value
// cannot be counted (not finite, outside the range a sketch holds, data not
// a list of ints, memory exhausted); the sketch is then unchanged. Runs no
// Python code before the count is stored, so that an accounting can rely on
// nothing having changed hands meanwhile.
//
// What reads data sees every count added: the `data` attribute and the
// native readers flush first, and while anything else holds the list the
// adds go straight into it.
int zelsketch_add(ZelSketchData* sketch, double value);

int zelsketch_initialize_type(PyObject* module);
