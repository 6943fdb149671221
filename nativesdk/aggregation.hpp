// Aggregation: the statistics of one aggregation key, in one allocation.
//
// A record filed by the accounting keeps what every update touches in its
// first 64 bytes (the object header, the key it was filed under and the
// three totals) and the counts of a window of ZEL_INLINE_BUCKETS buckets of
// its histogram in the next 48 with its code object: 112 bytes, 128 with the
// collector's header, two cache lines. What Python may ask for besides is
// made when it asks: the exceptions dict, the `SketchData` of the histogram
// (its counts then move there and are counted there from then on), and the
// values set from Python over the attributes the key gives, all in the
// record's extras, made on first need. Counts that leave the window move to
// a native array of the whole run, found from the record itself.
#pragma once

#include <stdint.h>
#include <string.h>

#include "sketch.hpp"
#include "state.hpp"

// What the key of a record is, and so what its caller reads.
enum ZelRecordKind : uint8_t {
    ZEL_RECORD_EMPTY = 0,     // made from Python: no key
    ZEL_RECORD_SHORT = 1,     // caller: the caller's function id
    ZEL_RECORD_LONG = 2,      // caller: the callers tuple
    ZEL_RECORD_OVERFLOW = 3,  // caller and flow: the overflow marker
};

// Where the counts of a record's histogram are.
enum ZelCountsPlace : uint8_t {
    ZEL_COUNTS_OBJECT = 0,   // extras->sketch, whatever it holds (none: no histogram)
    ZEL_COUNTS_INLINE = 1,   // counts[], bucket base on
    ZEL_COUNTS_SPILLED = 2,  // extras->spill
};

enum {
    ZEL_INLINE_BUCKETS = 7,
    ZEL_NO_BASE = -30000,  // base before the first count: every bucket falls outside the window
};

// The attributes a record's key gives, which Python may set over it.
enum ZelShown { ZEL_SHOWN_FUNCTION_ID, ZEL_SHOWN_CALLERS, ZEL_SHOWN_CALLER_ID, ZEL_SHOWN_FLOW_ID };

struct ZelRecordExtras {
    PyObject* exceptions;  // owned; the dict, once made or set (null: deleted)
    PyObject* sketch;      // owned; sketch_data, once made or set (null: deleted)
    PyObject* shown[4];    // owned; the attributes of ZelShown as set from Python
    uint8_t shown_set;     // bit i: shown[i] is what attribute i reads (null: deleted)
    bool exceptions_set;   // exceptions is what the attribute reads (else made when asked)
};

struct ZelAggregation {
    PyObject_HEAD
    // The key the record was filed under (owned; never changed once filed).
    PyObject* function_id;
    PyObject* caller;
    PyObject* flow_id;
    uint64_t total_time;
    uint64_t total_calls;
    double total_squared_time;
    PyObject* code_obj;  // owned, may be null
    ZelRecordExtras* extras;
    int16_t base;        // the bucket of counts[0]
    uint8_t kind;        // ZelRecordKind
    uint8_t place;       // ZelCountsPlace
    // ZEL_COUNTS_INLINE: the counts of buckets base .. base + 6.
    // ZEL_COUNTS_SPILLED: counts[0] and [1] the first bucket and the size of
    // a native array of counts (uint64) of the whole run, whose address the
    // next two hold (zelaggregation_spilled).
    uint32_t counts[ZEL_INLINE_BUCKETS];
};

// A record's spilled counts, kept in the space of its inline ones.
struct ZelSpilled {
    uint64_t* counts;
    int32_t low;
    int32_t size;
};

static inline ZelSpilled zelaggregation_spilled(const ZelAggregation* self) {
    ZelSpilled spilled;
    memcpy(&spilled.counts, &self->counts[2], sizeof(spilled.counts));
    spilled.low = (int32_t)self->counts[0];
    spilled.size = (int32_t)self->counts[1];
    return spilled;
}

// A new record of the module's Aggregation type filed under the key of
// `kind` made of these objects (borrowed; caller is the caller's function id,
// the callers tuple or the overflow marker), its totals zero; tracked by the
// collector. Null with an error set on failure.
ZelAggregation* zelaggregation_new(ZelNative_State* state, ZelRecordKind kind,
                                   PyObject* function_id, PyObject* caller, PyObject* flow_id,
                                   PyObject* code_obj);

// Counts a duration of `ns` > 0 nanoseconds in the histogram. Runs no Python
// code. Returns -1 with an error set when it cannot be counted (memory for
// the counts outside the window); the histogram is then as it was.
int zelaggregation_count_slow(ZelNative_State* state, ZelAggregation* self, uint64_t ns);

static ZEL_ALWAYS_INLINE int zelaggregation_count(ZelNative_State* state, ZelAggregation* self,
                                                  uint64_t ns) {
    int64_t bucket = zelsketch_duration_bucket(ns);
    if (ZEL_LIKELY(self->place == ZEL_COUNTS_INLINE)) {
        uint64_t slot = (uint64_t)(bucket - self->base);
        if (ZEL_LIKELY(slot < ZEL_INLINE_BUCKETS && self->counts[slot] != UINT32_MAX)) {
            self->counts[slot]++;
            return 0;
        }
    } else if (self->place == ZEL_COUNTS_SPILLED) {
        ZelSpilled spilled = zelaggregation_spilled(self);
        uint64_t slot = (uint64_t)(bucket - spilled.low);
        if (ZEL_LIKELY(slot < (uint64_t)spilled.size)) {
            spilled.counts[slot]++;
            return 0;
        }
    }
    return zelaggregation_count_slow(state, self, ns);
}

// Whether the record can count an exception with nothing made first.
static inline bool zelaggregation_exceptions_ready(const ZelAggregation* self) {
    return self->extras != nullptr && self->extras->exceptions_set;
}

// Makes the record's exceptions dict if it has none yet: its allocation can
// run the collector, and with it Python code, so an accounting does it before
// it adds the call. Never raises.
void zelaggregation_prepare_exceptions(ZelAggregation* self);

// Counts an exception under `name` (an exact str) in the record's exceptions
// dict, made if it has none yet; a dict replaced by anything else from
// Python counts nothing. Never raises; runs no Python code.
void zelaggregation_count_exception(ZelAggregation* self, PyObject* name);

// Adds the calls of `other` to `self`: totals, exceptions, and the counts of
// the histogram where both keep them natively.
void zelaggregation_merge(ZelAggregation* self, ZelAggregation* other);

// The key a filed record is filed under: (function_id, caller_function_id,
// flow_id), the overflow key, or the long key (function_id, flow_id, and the
// name, file name and first line of each caller); a new reference, or null
// with an error set (also for a record made from Python).
PyObject* zelaggregation_key(ZelAggregation* self);

// (key, total_calls, total_time, total_squared_time, exceptions, index_shift,
// counts) of a record: exceptions a new dict of its str names and int counts,
// counts a tuple of the histogram's run (empty, with index_shift 0, when it
// holds nothing readable). Null without an error for a record that no call
// reached; null with an error set on failure.
PyObject* zelaggregation_row(ZelAggregation* self, PyObject* key);

int zelaggregation_initialize_type(PyObject* module);
