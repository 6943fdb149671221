#include "callers.hpp"

#include <utility>

#include "marking.hpp"
#include "ref.hpp"
#include "taskcaller.hpp"

// The callers of a walk that found no marked caller among the `count`
// calling code objects of `codes` (borrowed, nearest first): the task
// caller of the context, or the four entries, as a tuple.
static CallerResult unmarked_callers(ZelNative_State* state, PyObject* const* codes, int count) {
    // No monitored caller that near: the monitored coroutine running in the
    // context, if any, started the task (or thread) the call is made in, or
    // awaits it further up.
    if (state->task_caller_var_used && !state->task_callers_off) {
        PyObject* task_caller = zeltaskcaller_get(state);
        if (task_caller != nullptr) {
            return CallerResult{PyTuple_New(0), task_caller};
        }
    }

    CallerResult result;
    PyObject* entries[ZEL_MAX_CALLERS];
    for (int i = 0; i < ZEL_MAX_CALLERS; i++) {
        entries[i] = i < count ? codes[i] : Py_None;
    }
    result.caller_function_id = Py_NewRef(Py_None);
    // Tuples are immutable, and the cache's reference keeps its entries
    // alive: a tuple of the very same entries is reused.
    PyObject** slot = zel_callers_cache_slot(&state->callers_cache, entries);
    PyObject* cached = zel_callers_cache_find(slot, entries);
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
    zel_callers_cache_store(slot, result.callers);
    return result;
}

static inline CallerResult marked_caller(PyObject* function_id) {
    return CallerResult{PyTuple_New(0), Py_NewRef(function_id)};
}

// The walk: `first` (null: none) is the first frame examined, then its
// callers, `limit` frames at most.
static CallerResult capture(ZelNative_State* state, Ref first, int limit) {
    Ref codes[ZEL_MAX_CALLERS];
    PyObject* borrowed[ZEL_MAX_CALLERS] = {};
    int count = 0;
    Ref current = std::move(first);
    for (int i = 0; i < limit && current; i++) {
        Ref code = Ref::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)current.get()));
        PyObject* function_id = zelmarking_peek_function_id(state, code.get());
        if (function_id != nullptr) {
            return marked_caller(function_id);
        }
        borrowed[count] = code.get();
        codes[count++] = std::move(code);
        if (i + 1 < limit) {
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

#if ZEL_HAVE_CODE_EVENTS
CallerResult zelnative_get_callers_of_frame(ZelNative_State* state, const ZelFrame* frame) {
    PyObject* codes[ZEL_MAX_CALLERS] = {};
    int count = 0;
    // The running frames and their code objects stay while this walks:
    // nothing here runs Python code.
    for (const ZelFrame* caller = zel_complete_frame(frame->previous);
         caller != nullptr && count < ZEL_MAX_CALLERS;
         caller = zel_complete_frame(caller->previous)) {
        PyObject* code = zel_frame_code(caller);
        PyObject* function_id = zelmarking_peek_function_id(state, code);
        if (function_id != nullptr) {
            return marked_caller(function_id);
        }
        codes[count++] = code;
    }
    return unmarked_callers(state, codes, count);
}
#endif

CallerResult zelnative_get_callers(ZelNative_State* state, PyFrameObject* frame, int amount) {
    int limit = amount > ZEL_MAX_CALLERS ? ZEL_MAX_CALLERS : amount;
    Ref first;
    if (limit > 0) {
        first = Ref::steal((PyObject*)PyFrame_GetBack(frame));
        if (!first) {
            zel_clear_error();
        }
    }
    return capture(state, std::move(first), limit);
}

CallerResult zelnative_get_callers_from(ZelNative_State* state, PyFrameObject* frame) {
    return capture(state, Ref::borrow((PyObject*)frame), ZEL_MAX_CALLERS);  // null: no caller
}
