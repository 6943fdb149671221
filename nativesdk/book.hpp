// The book: the records filed since the active dictionary was last handed
// out, while no one but the module holds that dictionary.
//
// A call then goes to its record by its key's parts (the function id, the
// caller's function id or callers tuple, the flow id): their hashes and a
// probe of this table, whose slots keep each record's hash, with no key
// tuple made, hashed and freed per call. The dictionary is filled from the
// book, key tuples and all, when it is handed out (swap, take); Python never
// sees the book. The accounting owns the probing and the filling; this unit
// holds the table.
#pragma once

#include <stdint.h>

#include "common.hpp"

struct ZelBookSlot {
    Py_hash_t hash;
    PyObject* record;  // borrowed from `order`; null: empty
};

struct ZelBook {
    ZelBookSlot* slots;  // from PyMem, at most ZEL_BOOK_LOAD full; null while empty
    size_t mask;         // slots - 1
    PyObject** order;    // owned: the records in the order they were filed, from PyMem
    Py_ssize_t count;    // records
    Py_ssize_t capacity; // of order
};

// The most a table is filled before it doubles, in tenths: the slots keep
// the records' hashes, so a probe past other keys reads no record.
enum { ZEL_BOOK_LOAD_TENTHS = 8 };

// Takes every record out of the book, which is empty afterwards; the
// records' references pass to `taken` (to be released with
// zelbook_release).
static inline ZelBook zelbook_take(ZelBook* book) {
    ZelBook taken = *book;
    *book = ZelBook{nullptr, 0, nullptr, 0, 0};
    return taken;
}

// Releases a book taken out of the state (null entries of `order` were
// taken out one by one).
static inline void zelbook_release(ZelBook* taken) {
    ZelBook book = zelbook_take(taken);
    PyMem_Free(book.slots);
    for (Py_ssize_t i = 0; i < book.count; i++) {
        Py_XDECREF(book.order[i]);
    }
    PyMem_Free(book.order);
}

static inline int zelbook_traverse(const ZelBook* book, visitproc visit, void* arg) {
    for (Py_ssize_t i = 0; i < book->count; i++) {
        Py_VISIT(book->order[i]);
    }
    return 0;
}
