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
// The buckets a duration in whole nanoseconds can fall in (0 to 243).
enum { ZEL_SKETCH_DURATION_BUCKETS = 244 };
// Fills a new, empty sketch with `size` counts from bucket `index_shift` on
// (the first and last of them not 0). Allocates ints alone and runs no Python
// code. -1 with an error set on failure, the sketch left empty.
int zelsketch_set_counts(ZelSketchData* sketch, int64_t index_shift, const uint64_t* counts,
                         Py_ssize_t size);
// Buckets of whole numbers of nanoseconds at bin width 1.2, the same as the
// formula's, found with tables (see sketch.cpp): below 64 by the value,
// above by its bit length and the four bits after its leading one (a slice
// of its power of two that meets at most one bucket start), up to 2^44.
enum { ZEL_WHOLE_BITS = 44, ZEL_SLICE_BITS = 4, ZEL_DIRECT_LIMIT = 64 };

struct ZelDurationBuckets {
    double log_bin_width;
    int count;                          // buckets that start below 2^44
    int64_t start[ZEL_WHOLE_BITS * 4 + 8];  // start[k]: the smallest whole number in bucket k
    uint8_t low[ZEL_DIRECT_LIMIT];          // the bucket of each number below 64
    uint8_t slice[(ZEL_WHOLE_BITS + 1) << ZEL_SLICE_BITS];  // the bucket a slice starts in
};

extern const ZelDurationBuckets zelsketch_durations;

// The formula, for durations of 2^44 ns and more.
int64_t zelsketch_duration_bucket_far(uint64_t ns);

// The bucket of a duration of `ns` > 0 nanoseconds at bin width 1.2, as
// zelsketch_add files the value.
static inline int64_t zelsketch_duration_bucket(uint64_t ns) {
    const ZelDurationBuckets& table = zelsketch_durations;
    if (ns < ZEL_DIRECT_LIMIT) {
        return table.low[ns];
    }
    if (ZEL_UNLIKELY(ns >= ((uint64_t)1 << ZEL_WHOLE_BITS))) {
        return zelsketch_duration_bucket_far(ns);
    }
    int bits = 64 - __builtin_clzll((unsigned long long)ns);
    int part = (int)(ns >> (bits - 1 - ZEL_SLICE_BITS)) & ((1 << ZEL_SLICE_BITS) - 1);
    int k = table.slice[(bits << ZEL_SLICE_BITS) | part];
    return k + (table.start[k + 1] <= (int64_t)ns);
}
// zelsketch_add of a whole number of nanoseconds > 0, without a logarithm at
// bin width 1.2.
int zelsketch_add_duration(ZelSketchData* sketch, uint64_t ns);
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
