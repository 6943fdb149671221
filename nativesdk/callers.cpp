#include "callers.hpp"

#include <utility>

#include "marking.hpp"
#include "ref.hpp"
#include "taskcaller.hpp"

static inline ZelCallers marked_caller(PyObject* function_id) {
    return ZelCallers{PyTuple_New(0), Py_NewRef(function_id)};
}

// The callers of a walk that met no marked caller among the `count` calling
// code objects of `codes` (borrowed, nearest first, alive while this runs):
// the task caller of the context, or the four entries as a tuple.
static ZEL_ALWAYS_INLINE ZelCallers unmarked_callers(ZelNative_State* state, PyObject* const* codes,
                                                     int count) {
    // No monitored caller that near: the monitored coroutine running in the
    // context, if any, started the task (or thread) the call is made in, or
    // awaits it further up.
    if (state->task_caller_var_used && !state->task_callers_off) {
        PyObject* task_caller = zeltaskcaller_get(state);
        if (task_caller != nullptr) {
            return ZelCallers{PyTuple_New(0), task_caller};
        }
    }

    ZelCallers result;
    PyObject* entries[ZEL_MAX_CALLERS];
    for (int i = 0; i < ZEL_MAX_CALLERS; i++) {
        entries[i] = i < count ? codes[i] : Py_None;
    }
    result.caller_function_id = Py_NewRef(Py_None);
    // Tuples are immutable, and the cache's reference keeps its entries
    // alive: a tuple of the very same entries is reused.
    PyObject** slot = zelcache_callers_slot(&state->callers_cache, entries);
    PyObject* cached = zelcache_callers_find(slot, entries);
    if (cached != nullptr) {
        result.callers = Py_NewRef(cached);
        return result;
    }
    result.callers = PyTuple_New(ZEL_MAX_CALLERS);
    if (result.callers == nullptr) {
        return result;
    }
    for (int i = 0; i < ZEL_MAX_CALLERS; i++) {
        PyTuple_SET_ITEM(result.callers, i, Py_NewRef(entries[i]));
    }
    zelcache_callers_store(slot, result.callers);
    return result;
}

// The walk: `first` (null: none) is the first frame examined, then its
// callers, ZEL_MAX_CALLERS frames at most.
static ZEL_ALWAYS_INLINE ZelCallers capture(ZelNative_State* state, Ref first) {
    Ref codes[ZEL_MAX_CALLERS];
    PyObject* borrowed[ZEL_MAX_CALLERS] = {};
    int count = 0;
    Ref current = std::move(first);
    for (int i = 0; i < ZEL_MAX_CALLERS && current; i++) {
        Ref code = Ref::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)current.get()));
        PyObject* function_id = zelmarking_peek_function_id(state, code.get());
        if (function_id != nullptr) {
            return marked_caller(function_id);
        }
        borrowed[count] = code.get();
        codes[count++] = std::move(code);
        if (i + 1 < ZEL_MAX_CALLERS) {
            // Null at the end of the chain, or (3.11 and later, which make
            // frame objects on demand) when there is no memory for the
            // caller's: the walk ends.
            current = Ref::steal((PyObject*)PyFrame_GetBack((PyFrameObject*)current.get()));
            if (!current) {
                zel_clear_error();
            }
        }
    }
    return unmarked_callers(state, borrowed, count);
}

ZelCallers zelcallers_capture(ZelNative_State* state, PyFrameObject* frame) {
    Ref first = Ref::steal((PyObject*)PyFrame_GetBack(frame));
    if (!first) {
        zel_clear_error();
    }
    return capture(state, std::move(first));
}

ZelCallers zelcallers_capture_from(ZelNative_State* state, PyFrameObject* frame) {
    return capture(state, Ref::borrow((PyObject*)frame));  // null: no caller
}

#if ZEL_HAVE_CODE_EVENTS
ZelCallers zelcallers_capture_of_frame(ZelNative_State* state, const ZelFrame* frame) {
    PyObject* codes[ZEL_MAX_CALLERS] = {};
    int count = 0;
    // The running frames and their code objects stay while this walks:
    // nothing here runs Python code.
    for (const ZelFrame* caller = zelcompat_complete_frame(frame->previous);
         caller != nullptr && count < ZEL_MAX_CALLERS;
         caller = zelcompat_complete_frame(caller->previous)) {
        PyObject* code = zelcompat_frame_code(caller);
        PyObject* function_id = zelmarking_peek_function_id(state, code);
        if (function_id != nullptr) {
            return marked_caller(function_id);
        }
        codes[count++] = code;
    }
    return unmarked_callers(state, codes, count);
}
#endif
