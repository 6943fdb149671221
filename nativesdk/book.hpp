// The book: the records filed since the active dictionary was last handed
// out, while no one but the module holds that dictionary.
//
// A call then goes to its record by its key's parts (the function id, the
// caller's function id or callers tuple, the flow id): their hashes and a
// probe of a small index, whose slots keep a part of each record's hash and
// its place in the entries; no key tuple is made, hashed and freed per call.
// A record of the book is an entry, not an object: its key's parts and its
// tally in two cache lines, in the order the records were filed. The
// dictionary is filled from the book, an Aggregation and a key tuple made
// for each entry, when it is handed out (swap, take); Python never sees the
// book. The accounting owns the probing and the filling; this unit holds
// the table.
#pragma once

#include <stdint.h>

#include "common.hpp"
#include "tally.hpp"

struct ZelBookEntry {
    PyObject* function_id;  // owned: the key's parts
    PyObject* caller;       // the caller's function id, the callers tuple, or the overflow marker
    PyObject* flow_id;
    PyObject* code_obj;  // owned, may be null
    Py_hash_t hash;
    ZelTally tally;
    char spare[24];  // to 128 bytes: two cache lines
};

struct ZelBookSlot {
    uint32_t hash;   // the low bits of the entry's hash
    uint32_t entry;  // its index + 1; 0: empty
};

struct ZelBook {
    ZelBookSlot* slots;     // from PyMem, at most 2/3 full; null while empty
    size_t mask;            // slots - 1
    ZelBookEntry* entries;  // in `block`, on a cache line: in filing order
    void* block;            // from PyMem
    Py_ssize_t count;       // entries
    Py_ssize_t capacity;
};

// Takes every record out of the book, which is empty afterwards; what the
// entries hold passes to `taken` (to be released with zelbook_release).
static inline ZelBook zelbook_take(ZelBook* book) {
    ZelBook taken = *book;
    *book = ZelBook{nullptr, 0, nullptr, nullptr, 0, 0};
    return taken;
}

static inline int zelbook_traverse(const ZelBook* book, visitproc visit, void* arg) {
    for (Py_ssize_t i = 0; i < book->count; i++) {
        const ZelBookEntry* entry = &book->entries[i];
        Py_VISIT(entry->function_id);
        Py_VISIT(entry->caller);
        Py_VISIT(entry->flow_id);
        Py_VISIT(entry->code_obj);
        const ZelRecordExtras* extras = entry->tally.extras;
        if (extras != nullptr) {
            Py_VISIT(extras->exceptions);
            Py_VISIT(extras->sketch);
        }
    }
    return 0;
}
