#include "callers.hpp"

#include <utility>

#include "marking.hpp"
#include "ref.hpp"

CallerResult zelnative_get_callers(ZelNative_State* state, PyFrameObject* frame, int amount) {
    int limit = amount > ZEL_MAX_CALLERS ? ZEL_MAX_CALLERS : amount;
    Ref codes[ZEL_MAX_CALLERS];
    int count = 0;
    Ref caller_function_id;
    Ref current = Ref::borrow((PyObject*)frame);
    for (int i = 0; i < limit; i++) {
        Ref next = Ref::steal((PyObject*)PyFrame_GetBack((PyFrameObject*)current.get()));
        if (!next) {
            // The end of the chain, or (3.11 and later, which make frame
            // objects on demand) no memory for the caller's: the walk ends.
            zel_clear_error();
            break;
        }
        current = std::move(next);
        Ref code = Ref::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)current.get()));
        PyObject* function_id = zelmarking_peek_function_id(state, code.get());
        if (function_id != nullptr) {
            caller_function_id = Ref::borrow(function_id);
            break;
        }
        codes[count++] = std::move(code);
    }

    CallerResult result;
    if (caller_function_id) {
        result.callers = PyTuple_New(0);
        result.caller_function_id = caller_function_id.release();
        return result;
    }
    PyObject* entries[ZEL_MAX_CALLERS];
    for (int i = 0; i < ZEL_MAX_CALLERS; i++) {
        entries[i] = i < count ? codes[i].get() : Py_None;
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
