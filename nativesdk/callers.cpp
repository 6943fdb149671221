#include "callers.hpp"

#include <utility>

#include "marking.hpp"
#include "ref.hpp"
#include "taskcaller.hpp"

static inline ZelCallers marked_caller(PyObject* function_id) {
    return ZelCallers{PyTuple_New(0), Py_NewRef(function_id)};
}

// No marked caller among the `count` codes walked (borrowed; held by their
// frames or by the caller): the monitored coroutine running in the context
// if any, else the chain's callers tuple.
static ZelCallers no_marked_caller(ZelNative_State* state, PyObject* const* codes, int count) {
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
    // alive: the chain's one tuple is reused.
    PyObject* cached = zelcache_callers_find(&state->callers_cache, entries);
    if (ZEL_LIKELY(cached != nullptr)) {
        result.callers = Py_NewRef(cached);
        return result;
    }
    // The entries are held before anything is allocated: an allocation can
    // run the collector, and with it code.
    result.callers = PyTuple_New(ZEL_MAX_CALLERS);
    if (result.callers == nullptr) {
        return result;
    }
    for (int i = 0; i < ZEL_MAX_CALLERS; i++) {
        PyTuple_SET_ITEM(result.callers, i, Py_NewRef(entries[i]));
    }
    (void)zelcache_callers_store(&state->callers_cache, result.callers);
    return result;
}

// The walk through frame objects: `first` (null: none) is the first frame
// examined, then its callers, ZEL_MAX_CALLERS frames at most.
static ZelCallers capture_objects(ZelNative_State* state, Ref first) {
    Ref codes[ZEL_MAX_CALLERS];
    PyObject* walked[ZEL_MAX_CALLERS];
    int count = 0;
    Ref current = std::move(first);
    for (int i = 0; i < ZEL_MAX_CALLERS && current; i++) {
        Ref code = Ref::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)current.get()));
        PyObject* function_id = zelmarking_peek_function_id(state, code.get());
        if (function_id != nullptr) {
            return marked_caller(function_id);
        }
        walked[count] = code.get();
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
    return no_marked_caller(state, walked, count);
}

#if ZEL_HAVE_FRAME_RECORDS
// The walk through the thread's frame records from `first` (null: none):
// no frame object made, the codes borrowed from the frames running them
// (which run on until the capture is done).
static ZEL_ALWAYS_INLINE ZelCallers capture_records(ZelNative_State* state, ZelFrameRecord* first) {
    PyObject* codes[ZEL_MAX_CALLERS];
    int count = 0;
    for (ZelFrameRecord* record = first; record != nullptr && count < ZEL_MAX_CALLERS;
         record = zelcompat_first_shown(record->previous)) {
        PyObject* code = zelcompat_record_code(record);
        PyObject* function_id = zelmarking_peek_function_id(state, code);
        if (function_id != nullptr) {
            return marked_caller(function_id);
        }
        codes[count++] = code;
    }
    return no_marked_caller(state, codes, count);
}

// Whether walking the records names the codes that the frame objects do,
// frame by frame, from the current frame down: checked once, on the first
// capture (a frame then runs).
static bool records_agree(void) {
    ZelFrameRecord* record = zelcompat_current_record();
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame == nullptr || record == nullptr || zelcompat_frame_record(frame) != record) {
        return false;
    }
    Ref current = Ref::borrow((PyObject*)frame);
    for (int depth = 0; depth < 16 && current; depth++) {
        Ref code = Ref::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)current.get()));
        if (record == nullptr || zelcompat_record_code(record) != code.get()) {
            return false;
        }
        current = Ref::steal((PyObject*)PyFrame_GetBack((PyFrameObject*)current.get()));
        record = zelcompat_first_shown(record->previous);
    }
    zel_clear_error();
    return (bool)current == (record != nullptr);
}

static inline bool walk_records(ZelNative_State* state) {
    if (ZEL_UNLIKELY(state->frame_walk == ZEL_FRAME_WALK_UNCHECKED)) {
        state->frame_walk = records_agree() ? ZEL_FRAME_WALK_RECORDS : ZEL_FRAME_WALK_OBJECTS;
    }
    return state->frame_walk == ZEL_FRAME_WALK_RECORDS && !state->frame_records_off;
}
#endif

ZelCallers zelcallers_capture(ZelNative_State* state, PyFrameObject* frame) {
#if ZEL_HAVE_FRAME_RECORDS
    // A frame that has ended keeps its caller as an object of its own.
    ZelFrameRecord* record = zelcompat_frame_record(frame);
    if (record != nullptr && walk_records(state)) {
        return capture_records(state, zelcompat_first_shown(record->previous));
    }
#endif
    Ref first = Ref::steal((PyObject*)PyFrame_GetBack(frame));
    if (!first) {
        zel_clear_error();
    }
    return capture_objects(state, std::move(first));
}

ZelCallers zelcallers_capture_here(ZelNative_State* state) {
#if ZEL_HAVE_FRAME_RECORDS
    if (ZEL_LIKELY(walk_records(state))) {
        return capture_records(state, zelcompat_current_record());
    }
#endif
    // No Python frame runs when C code calls (an exit function, a callback
    // from a thread the interpreter did not start): the call then has no
    // caller.
    return capture_objects(state, Ref::borrow((PyObject*)PyEval_GetFrame()));
}

ZelCallers zelcallers_capture_from(ZelNative_State* state, PyFrameObject* frame) {
    return capture_objects(state, Ref::borrow((PyObject*)frame));  // null: no caller
}

bool zelcallers_capture_made_here(ZelNative_State* state, PyObject** code, ZelCallers* callers,
                                  const void** made_in) {
#if ZEL_HAVE_FRAME_RECORDS
    if (ZEL_LIKELY(walk_records(state))) {
        ZelFrameRecord* record = zelcompat_current_record();
        if (record != nullptr && record->owner == ZEL_RECORD_OWNED_BY_THREAD) {
            *code = Py_NewRef(zelcompat_record_code(record));
            *callers = capture_records(state, zelcompat_first_shown(record->previous));
            *made_in = record;
            return true;
        }
    }
#else
    (void)state;
    (void)code;
    (void)callers;
    (void)made_in;
#endif
    return false;
}

// How far down from the frame running now a monitor's frame is looked for.
enum { ZEL_MADE_IN_DEPTH = 32 };

bool zelcallers_capture_again(ZelNative_State* state, const void* made_in, PyObject* code,
                              ZelCallers* callers) {
#if ZEL_HAVE_FRAME_RECORDS
    if (!walk_records(state)) {
        return false;
    }
    ZelFrameRecord* record = zelcompat_current_record();
    for (int depth = 0; record != nullptr && depth < ZEL_MADE_IN_DEPTH; depth++) {
        if (record == made_in) {
            if (zelcompat_record_code(record) != code) {
                return false;
            }
            *callers = capture_records(state, zelcompat_first_shown(record->previous));
            return true;
        }
        record = zelcompat_first_shown(record->previous);
    }
#else
    (void)state;
    (void)made_in;
    (void)code;
    (void)callers;
#endif
    return false;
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
    return no_marked_caller(state, codes, count);
}
#endif
