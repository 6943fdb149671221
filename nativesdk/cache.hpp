// Identity caches of the hot path.
//
// A monitored call is filed under its function id, its callers and its flow
// id; both caches here map the identity (the addresses) of those objects to
// what was made of them before, so that a call whose objects recur reuses it:
// - the key cache maps them to the record the call was filed in (an entry
//   of the book, or an Aggregation; while a dictionary takes the calls, the
//   key tuple and its remembered hash);
// - the callers cache interns the callers tuple of each chain of four
//   calling code objects (or None), so that a call past the key cache finds
//   its chain's one tuple, and with it its record, by pointer comparisons.
//
// An entry holds what its identity tests compare against, so a test never
// meets a dead object. Both caches are emptied whenever the aggregation
// dictionaries change hands (swap, take, fork reset, module clear), the key
// cache also when the key limit changes: no measured object outlives the
// collection that took its record, and no record is reached after it left.
#pragma once

#include <stdint.h>

#include "common.hpp"
#include "ref.hpp"

enum {
    ZEL_KEY_CACHE_SIZE = 64,
    // Chains interned between two changes of hands at most; past it, a new
    // chain gets a tuple of its own per call.
    ZEL_CALLERS_LIMIT = 1 << 16,
};

// The slot of up to four object addresses in a cache of 2^k entries.
// Objects are 16-byte aligned, so the low four bits of an address carry
// nothing and are shifted out. Each address is multiplied by its own odd
// constant, which moves its bits upward differently; folding the high half
// onto the low one before the mask lets addresses that differ only in high
// bits land apart.
static inline size_t zelcache_mix(const void* a, const void* b, const void* c,
                                  const void* d = nullptr) {
    uintptr_t h = ((uintptr_t)a >> 4) * 0x9E3779B1u ^ ((uintptr_t)b >> 4) * 0x85EBCA77u ^
                  ((uintptr_t)c >> 4) ^ ((uintptr_t)d >> 4) * 0xC2B2AE3Du;
    return (size_t)(h ^ (h >> 16) ^ (h >> 32));
}

// -- the key cache -------------------------------------------------------------

struct ZelKeyCacheEntry {
    PyObject* function_id;  // owned; null: empty
    PyObject* other;        // owned: the caller's function id, or the callers tuple
    PyObject* flow_id;      // owned
    PyObject* key;          // owned or null: the key tuple, while a dictionary takes the calls
    PyObject* record;       // owned or null: the record the call was filed in
    Py_ssize_t entry;       // or the index + 1 of its entry in the book (0: none)
    Py_hash_t hash;         // the key's hash where no element's hash is user code, else -1
};

struct ZelKeyCache {
    ZelKeyCacheEntry entries[ZEL_KEY_CACHE_SIZE];
};

// A short key's slot is chosen by its caller's function id, a long key's by
// the nearest caller's code.
static inline ZelKeyCacheEntry* zelcache_key_slot(ZelKeyCache* cache, PyObject* function_id,
                                                  PyObject* other, PyObject* flow_id) {
    return &cache->entries[zelcache_mix(function_id, other, flow_id) & (ZEL_KEY_CACHE_SIZE - 1)];
}

// Whether two callers tuples name the same four callers (interned tuples of
// one chain are one object; others are compared item by item).
static inline bool zelcache_same_callers(PyObject* a, PyObject* b) {
    if (a == b) {
        return true;
    }
    for (Py_ssize_t i = 0; i < ZEL_MAX_CALLERS; i++) {
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) {
            return false;
        }
    }
    return true;
}

// Whether the entry holds these objects: `other` is the caller's function id
// (short) or the callers tuple (long).
static inline bool zelcache_key_holds(const ZelKeyCacheEntry* entry, PyObject* function_id,
                                      PyObject* other, PyObject* flow_id, bool is_short) {
    if (entry->function_id != function_id || entry->flow_id != flow_id) {
        return false;
    }
    if (is_short) {
        return entry->other == other;
    }
    return entry->other != nullptr && PyTuple_Check(entry->other) &&
           zelcache_same_callers(entry->other, other);
}

// Replaces the entry (key and record may be null). What the entry held is
// released once it is whole again.
static inline void zelcache_key_store(ZelKeyCacheEntry* entry, PyObject* function_id,
                                      PyObject* other, PyObject* flow_id, PyObject* key,
                                      PyObject* record, Py_ssize_t book_entry, Py_hash_t hash) {
    Ref old[5] = {Ref::steal(entry->function_id), Ref::steal(entry->other),
                  Ref::steal(entry->flow_id), Ref::steal(entry->key), Ref::steal(entry->record)};
    entry->function_id = Py_NewRef(function_id);
    entry->other = Py_NewRef(other);
    entry->flow_id = Py_NewRef(flow_id);
    entry->key = Py_XNewRef(key);
    entry->record = Py_XNewRef(record);
    entry->entry = book_entry;
    entry->hash = hash;
}

// Empties every entry before releasing anything (a release can run code
// that files a call, and with it looks the cache up).
static inline void zelcache_key_clear(ZelKeyCache* cache) {
    ZelKeyCache old = *cache;
    for (ZelKeyCacheEntry& entry : cache->entries) {
        entry = ZelKeyCacheEntry{nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1};
    }
    for (ZelKeyCacheEntry& entry : old.entries) {
        Py_XDECREF(entry.function_id);
        Py_XDECREF(entry.other);
        Py_XDECREF(entry.flow_id);
        Py_XDECREF(entry.key);
        Py_XDECREF(entry.record);
    }
}

static inline int zelcache_key_traverse(const ZelKeyCache* cache, visitproc visit, void* arg) {
    for (const ZelKeyCacheEntry& entry : cache->entries) {
        Py_VISIT(entry.function_id);
        Py_VISIT(entry.other);
        Py_VISIT(entry.flow_id);
        Py_VISIT(entry.key);
        Py_VISIT(entry.record);
    }
    return 0;
}

// -- the callers cache ---------------------------------------------------------

// An open-addressing set of callers tuples (owned), found by their items.
struct ZelCallersCache {
    PyObject** tuples;  // from PyMem, null slots empty; null: no table yet
    size_t mask;        // slots - 1
    size_t count;
};

// The interned tuple of exactly these entries (borrowed), or null.
static inline PyObject* zelcache_callers_find(const ZelCallersCache* cache,
                                              PyObject* const codes[ZEL_MAX_CALLERS]) {
    if (cache->tuples == nullptr) {
        return nullptr;
    }
    for (size_t i = zelcache_mix(codes[0], codes[1], codes[2], codes[3]);; i++) {
        PyObject* tuple = cache->tuples[i & cache->mask];
        if (tuple == nullptr) {
            return nullptr;
        }
        bool same = true;
        for (Py_ssize_t k = 0; k < ZEL_MAX_CALLERS && same; k++) {
            same = PyTuple_GET_ITEM(tuple, k) == codes[k];
        }
        if (same) {
            return tuple;
        }
    }
}

// Interns the tuple (a reference of the cache's own), not found before;
// false, with nothing stored, when the cache is full or has no memory.
static inline bool zelcache_callers_store(ZelCallersCache* cache, PyObject* tuple) {
    if (cache->count >= ZEL_CALLERS_LIMIT) {
        return false;
    }
    size_t slots = cache->tuples == nullptr ? 0 : cache->mask + 1;
    if (3 * (cache->count + 1) > 2 * slots) {
        size_t grown = slots == 0 ? 64 : 2 * slots;
        PyObject** table = (PyObject**)PyMem_Calloc(grown, sizeof(PyObject*));
        if (table == nullptr) {
            return false;
        }
        for (size_t i = 0; i < slots; i++) {
            PyObject* kept = cache->tuples[i];
            if (kept == nullptr) {
                continue;
            }
            size_t j = zelcache_mix(PyTuple_GET_ITEM(kept, 0), PyTuple_GET_ITEM(kept, 1),
                                    PyTuple_GET_ITEM(kept, 2), PyTuple_GET_ITEM(kept, 3));
            while (table[j & (grown - 1)] != nullptr) {
                j++;
            }
            table[j & (grown - 1)] = kept;
        }
        PyMem_Free(cache->tuples);
        cache->tuples = table;
        cache->mask = grown - 1;
    }
    size_t i = zelcache_mix(PyTuple_GET_ITEM(tuple, 0), PyTuple_GET_ITEM(tuple, 1),
                            PyTuple_GET_ITEM(tuple, 2), PyTuple_GET_ITEM(tuple, 3));
    while (cache->tuples[i & cache->mask] != nullptr) {
        i++;
    }
    cache->tuples[i & cache->mask] = Py_NewRef(tuple);
    cache->count++;
    return true;
}

// Empties the cache before releasing the tuples (a release can run code that
// captures callers, and with it looks the cache up).
static inline void zelcache_callers_clear(ZelCallersCache* cache) {
    PyObject** tuples = cache->tuples;
    size_t slots = tuples == nullptr ? 0 : cache->mask + 1;
    *cache = ZelCallersCache{nullptr, 0, 0};
    for (size_t i = 0; i < slots; i++) {
        Py_XDECREF(tuples[i]);
    }
    PyMem_Free(tuples);
}

static inline int zelcache_callers_traverse(const ZelCallersCache* cache, visitproc visit,
                                            void* arg) {
    for (size_t i = 0; cache->tuples != nullptr && i <= cache->mask; i++) {
        Py_VISIT(cache->tuples[i]);
    }
    return 0;
}
