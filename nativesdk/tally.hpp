// The tally: the statistics of one key as a record keeps them (a record of
// the book, or an Aggregation), in 64 bytes: the three totals, the counts of
// a window of ZEL_INLINE_BUCKETS buckets of its histogram (or where its
// counts went), and what is made when needed (the extras).
#pragma once

#include <stdint.h>
#include <string.h>

#include "common.hpp"

// What the key of a record is, and so what its caller reads.
enum ZelRecordKind : uint8_t {
    ZEL_RECORD_EMPTY = 0,     // made from Python: no key
    ZEL_RECORD_SHORT = 1,     // caller: the caller's function id
    ZEL_RECORD_LONG = 2,      // caller: the callers tuple
    ZEL_RECORD_OVERFLOW = 3,  // caller and flow: the overflow marker
};

// Where the counts of a histogram are.
enum ZelCountsPlace : uint8_t {
    ZEL_COUNTS_OBJECT = 0,   // extras->sketch, whatever it holds (none: no histogram)
    ZEL_COUNTS_INLINE = 1,   // counts[], bucket base on
    ZEL_COUNTS_SPILLED = 2,  // a native array of the whole run (zeltally_spilled)
};

enum {
    ZEL_INLINE_BUCKETS = 7,
    ZEL_NO_BASE = -30000,  // base before the first count: every bucket falls outside the window
};

// The attributes a record's key gives, which Python may set over it.
enum ZelShown { ZEL_SHOWN_FUNCTION_ID, ZEL_SHOWN_CALLERS, ZEL_SHOWN_CALLER_ID, ZEL_SHOWN_FLOW_ID };

struct ZelTally;

// What a tally makes when first needed.
struct ZelRecordExtras {
    PyObject* exceptions;  // owned; the dict, once made or set (null: deleted)
    PyObject* sketch;      // owned; sketch_data, once made or set (null: deleted)
    PyObject* shown[4];    // owned; the attributes of ZelShown as set from Python
    // Owned (from PyMem): the tally of the calls that started while a call
    // of the same function was under way in their thread, made on the first.
    ZelTally* nested;
    uint8_t shown_set;     // bit i: shown[i] is what attribute i reads (null: deleted)
    bool exceptions_set;   // exceptions is what the attribute reads (else made when asked)
};

struct ZelTally {
    uint64_t total_time;
    uint64_t total_calls;
    double total_squared_time;
    ZelRecordExtras* extras;
    int16_t base;   // the bucket of counts[0]
    uint8_t kind;   // ZelRecordKind
    uint8_t place;  // ZelCountsPlace
    // ZEL_COUNTS_INLINE: the counts of buckets base .. base + 6.
    // ZEL_COUNTS_SPILLED: counts[0] and [1] the first bucket and the size of
    // a native array of counts (uint64) of the whole run, whose address the
    // next two hold.
    uint32_t counts[ZEL_INLINE_BUCKETS];
};

// A tally's spilled counts, kept in the space of its inline ones.
struct ZelSpilled {
    uint64_t* counts;
    int32_t low;
    int32_t size;
};

static inline ZelSpilled zeltally_spilled(const ZelTally* tally) {
    ZelSpilled spilled;
    memcpy(&spilled.counts, &tally->counts[2], sizeof(spilled.counts));
    spilled.low = (int32_t)tally->counts[0];
    spilled.size = (int32_t)tally->counts[1];
    return spilled;
}

// A tally with nothing counted, for a key of `kind`.
static inline void zeltally_start(ZelTally* tally, uint8_t kind) {
    memset(tally, 0, sizeof(*tally));
    tally->base = ZEL_NO_BASE;
    tally->kind = kind;
    tally->place = ZEL_COUNTS_INLINE;
}
