// Aggregation: the statistics of one aggregation key, in one allocation.
//
// A record keeps the key it was filed under, its code object and its tally
// (tally.hpp): 112 bytes, 128 with the collector's header, two cache lines.
// What Python may ask for besides is made when it asks: the exceptions dict,
// the `SketchData` of the histogram (its counts then move there and are
// counted there from then on), and the values set from Python over the
// attributes the key gives, all in the tally's extras. The same verbs count
// into the tally of a record of the book, from which an Aggregation is made
// when the book moves into the dictionary handed out.
#pragma once

#include <stdint.h>
#include <string.h>

#include "sketch.hpp"
#include "state.hpp"
#include "tally.hpp"

struct ZelAggregation {
    PyObject_HEAD
    // The key the record was filed under (owned; never changed once filed).
    PyObject* function_id;
    PyObject* caller;
    PyObject* flow_id;
    PyObject* code_obj;  // owned, may be null
    ZelTally tally;
};

// A new record of the module's Aggregation type filed under the key of
// `kind` made of these objects (borrowed; caller is the caller's function id,
// the callers tuple or the overflow marker), its tally taken over from
// `tally` (which is left empty; null: nothing counted yet); tracked by the
// collector. Null with an error set on failure (the tally then as it was).
ZelAggregation* zelaggregation_new(ZelNative_State* state, ZelRecordKind kind,
                                   PyObject* function_id, PyObject* caller, PyObject* flow_id,
                                   PyObject* code_obj, ZelTally* tally = nullptr);

// Releases what a tally holds (its extras, its spilled counts); it counts
// nothing afterwards. A release can run code: the tally is emptied first.
void zelaggregation_release_tally(ZelTally* tally);

int zelaggregation_traverse_tally(const ZelTally* tally, visitproc visit, void* arg);

// Counts a duration of `ns` > 0 nanoseconds in the histogram. Runs no Python
// code. Returns -1 with an error set when it cannot be counted (memory for
// the counts outside the window); the histogram is then as it was.
int zelaggregation_count_slow(ZelNative_State* state, ZelTally* self, uint64_t ns);

static ZEL_ALWAYS_INLINE int zelaggregation_count(ZelNative_State* state, ZelTally* self,
                                                  uint64_t ns) {
    int64_t bucket = zelsketch_duration_bucket(ns);
    if (ZEL_LIKELY(self->place == ZEL_COUNTS_INLINE)) {
        uint64_t slot = (uint64_t)(bucket - self->base);
        if (ZEL_LIKELY(slot < ZEL_INLINE_BUCKETS && self->counts[slot] != UINT32_MAX)) {
            self->counts[slot]++;
            return 0;
        }
    } else if (self->place == ZEL_COUNTS_SPILLED) {
        ZelSpilled spilled = zeltally_spilled(self);
        uint64_t slot = (uint64_t)(bucket - spilled.low);
        if (ZEL_LIKELY(slot < (uint64_t)spilled.size)) {
            spilled.counts[slot]++;
            return 0;
        }
    }
    return zelaggregation_count_slow(state, self, ns);
}

// Whether the record can count an exception with nothing made first.
static inline bool zelaggregation_exceptions_ready(const ZelTally* self) {
    return self->extras != nullptr && self->extras->exceptions_set;
}

// Makes the record's exceptions dict if it has none yet: its allocation can
// run the collector, and with it Python code, so an accounting does it before
// it adds the call. Never raises.
void zelaggregation_prepare_exceptions(ZelTally* self);

// Adds a call of `ns` nanoseconds (the totals, the histogram) to the tally's
// nested figures, made on the first. Runs no Python code. -1 with an error
// set when they cannot be made or counted.
int zelaggregation_count_nested(ZelNative_State* state, ZelTally* self, uint64_t ns);

// Counts an exception under `name` (an exact str) in the record's exceptions
// dict, made if it has none yet; a dict replaced by anything else from
// Python counts nothing. Never raises; runs no Python code.
void zelaggregation_count_exception(ZelTally* self, PyObject* name);

// Adds the calls of `other` to `self`: totals, exceptions, and the counts of
// the histogram where both keep them natively.
void zelaggregation_merge(ZelTally* self, ZelTally* other);

// The key of `kind` made of these parts: (function_id, caller_function_id,
// flow_id), the overflow key, or the long key (function_id, flow_id, and the
// name, file name and first line of each caller); a new reference, or null
// with an error set (also for a record made from Python).
PyObject* zelaggregation_key(uint8_t kind, PyObject* function_id, PyObject* caller,
                             PyObject* flow_id);

// (key, total_calls, total_time, total_squared_time, exceptions, index_shift,
// counts, nested_calls, nested_time, nested_squared_time, nested_index_shift,
// nested_counts) of a record: exceptions a new dict of its str names and int
// counts, counts a tuple of the histogram's run (empty, with index_shift 0,
// when it holds nothing readable), and the same of the nested calls. Null
// without an error for a record that no call reached; null with an error set
// on failure.
PyObject* zelaggregation_row(ZelAggregation* self, PyObject* key);

int zelaggregation_initialize_type(PyObject* module);
