// Identity caches of the hot path.
//
// A monitored call is filed under a key tuple, and caller capture describes
// the callers with a tuple of four code objects (or None); both are made of
// objects that recur call after call. Each cache maps the identity (the
// addresses) of those objects to the tuple last made of them, so that a call
// whose objects recur reuses that tuple (and, for a key whose hash no user
// code computes, its remembered hash) instead of building a new one.
//
// An entry holds its tuple, and with it every object the identity tests
// compare against, so a test never meets a dead object. Both caches are
// emptied whenever the aggregation dictionaries change hands (swap, take,
// fork reset, module clear): no measured object outlives the collection that
// took its record.
#pragma once

#include <stdint.h>

#include "common.hpp"
#include "ref.hpp"

enum { ZEL_KEY_CACHE_SIZE = 64, ZEL_CALLERS_CACHE_SIZE = 64 };

// The slot of up to three object addresses in a cache of 2^k entries.
// Objects are 16-byte aligned, so the low four bits of an address carry
// nothing and are shifted out. Each address is multiplied by its own odd
// constant (the 32-bit golden ratio, a murmur3 constant, 1), which moves its
// bits upward differently; folding the high half onto the low one before
// the mask lets addresses that differ only in high bits land apart.
static inline size_t zelcache_mix(const void* a, const void* b, const void* c) {
    uintptr_t h = ((uintptr_t)a >> 4) * 0x9E3779B1u ^ ((uintptr_t)b >> 4) * 0x85EBCA77u ^
                  ((uintptr_t)c >> 4);
    return (size_t)(h ^ (h >> 16));
}

// -- the key cache -------------------------------------------------------------

struct ZelKeyCacheEntry {
    PyObject* key;      // owned
    PyObject* callers;  // owned; the callers tuple a long key was built from, null for a short key
    Py_hash_t hash;     // the key's hash where no element's hash is user code, else -1
};

struct ZelKeyCache {
    ZelKeyCacheEntry entries[ZEL_KEY_CACHE_SIZE];
};

// A short key's `other` is the caller's function id, a long key's the
// nearest caller's code.
static inline ZelKeyCacheEntry* zelcache_key_slot(ZelKeyCache* cache, PyObject* function_id,
                                                  PyObject* other, PyObject* flow_id) {
    return &cache->entries[zelcache_mix(function_id, other, flow_id) & (ZEL_KEY_CACHE_SIZE - 1)];
}

// Whether the entry holds the short key (function_id, caller_function_id, flow_id).
static inline bool zelcache_key_holds_short(const ZelKeyCacheEntry* entry, PyObject* function_id,
                                            PyObject* caller_function_id, PyObject* flow_id) {
    PyObject* key = entry->key;
    return key != nullptr && entry->callers == nullptr && PyTuple_GET_ITEM(key, 0) == function_id &&
           PyTuple_GET_ITEM(key, 1) == caller_function_id && PyTuple_GET_ITEM(key, 2) == flow_id;
}

// Whether the entry holds the long key of these objects and four callers.
static inline bool zelcache_key_holds_long(const ZelKeyCacheEntry* entry, PyObject* function_id,
                                           PyObject* callers, PyObject* flow_id) {
    PyObject* key = entry->key;
    PyObject* cached = entry->callers;
    if (key == nullptr || cached == nullptr || PyTuple_GET_ITEM(key, 0) != function_id ||
        PyTuple_GET_ITEM(key, 1) != flow_id) {
        return false;
    }
    if (cached == callers) {
        return true;
    }
    for (Py_ssize_t i = 0; i < ZEL_MAX_CALLERS; i++) {
        if (PyTuple_GET_ITEM(cached, i) != PyTuple_GET_ITEM(callers, i)) {
            return false;
        }
    }
    return true;
}

// Replaces the entry; callers is null for a short key. What the entry held
// is released once it is whole again.
static inline void zelcache_key_store(ZelKeyCacheEntry* entry, PyObject* key, PyObject* callers,
                                      Py_hash_t hash) {
    Ref old_key = Ref::steal(entry->key);
    Ref old_callers = Ref::steal(entry->callers);
    entry->key = Py_NewRef(key);
    entry->callers = Py_XNewRef(callers);
    entry->hash = hash;
}

static inline void zelcache_key_clear(ZelKeyCache* cache) {
    for (ZelKeyCacheEntry& entry : cache->entries) {
        Ref key = Ref::steal(entry.key);
        Ref callers = Ref::steal(entry.callers);
        entry.key = nullptr;
        entry.callers = nullptr;
    }
}

static inline int zelcache_key_traverse(const ZelKeyCache* cache, visitproc visit, void* arg) {
    for (const ZelKeyCacheEntry& entry : cache->entries) {
        Py_VISIT(entry.key);
        Py_VISIT(entry.callers);
    }
    return 0;
}

// -- the callers cache ---------------------------------------------------------

struct ZelCallersCache {
    PyObject* tuples[ZEL_CALLERS_CACHE_SIZE];  // owned tuples of ZEL_MAX_CALLERS entries
};

static inline PyObject** zelcache_callers_slot(ZelCallersCache* cache,
                                               PyObject* const codes[ZEL_MAX_CALLERS]) {
    return &cache->tuples[zelcache_mix(codes[0], codes[1], codes[2]) &
                          (ZEL_CALLERS_CACHE_SIZE - 1)];
}

// The cached tuple of exactly these entries (borrowed), or null.
static inline PyObject* zelcache_callers_find(PyObject* const* slot,
                                              PyObject* const codes[ZEL_MAX_CALLERS]) {
    PyObject* cached = *slot;
    if (cached == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < ZEL_MAX_CALLERS; i++) {
        if (PyTuple_GET_ITEM(cached, i) != codes[i]) {
            return nullptr;
        }
    }
    return cached;
}

// Caches the tuple (a reference of the cache's own) in the slot.
static inline void zelcache_callers_store(PyObject** slot, PyObject* tuple) {
    zelref_replace(slot, Py_NewRef(tuple));
}

static inline void zelcache_callers_clear(ZelCallersCache* cache) {
    for (PyObject*& tuple : cache->tuples) {
        Py_CLEAR(tuple);
    }
}

static inline int zelcache_callers_traverse(const ZelCallersCache* cache, visitproc visit,
                                            void* arg) {
    for (PyObject* tuple : cache->tuples) {
        Py_VISIT(tuple);
    }
    return 0;
}
