// Caller capture: who called the frame of a monitored call.
#pragma once

#include "state.hpp"

// Either ZEL_MAX_CALLERS calling code objects (or None), nearest first, with
// None as caller_function_id; or the empty tuple with the function id of the
// nearest marked caller. Both are new references; callers is null only when
// the tuple could not be built (with the error set).
struct ZelCallers {
    PyObject* callers;
    PyObject* caller_function_id;
};

// Walks at most ZEL_MAX_CALLERS frames above `frame`, whose own code is not
// examined, and stops at the first marked caller. A tuple of the very same
// entries as a cached one is that cached tuple.
ZelCallers zelcallers_capture(ZelNative_State* state, PyFrameObject* frame);

// The same, for a call that has no frame of its own: `frame` is the first
// caller examined (null: there is none).
ZelCallers zelcallers_capture_from(ZelNative_State* state, PyFrameObject* frame);

// The same, for a call that has no frame of its own made from the frame
// running now (PyEval_GetFrame's), the first caller examined; from 3.11 on
// without making frame objects.
ZelCallers zelcallers_capture_here(ZelNative_State* state);

// For a monitor made in the frame running now: when that frame is a plain
// call's (its callers stay what they are until it ends, where a generator's
// or a coroutine's change at every step), its code (a new reference) and
// its callers, captured now with no frame object made, and true. False,
// with nothing made, where that cannot be done (before 3.11, a generator's
// or a coroutine's frame, no frame).
bool zelcallers_capture_made_here(ZelNative_State* state, PyObject** code, ZelCallers* callers,
                                  const void** made_in);

// The callers of the frame a monitor was made in, taken anew, when that
// frame (`made_in`, running `code`) still runs on this thread, within a few
// frames of the one running now; false, with nothing taken, otherwise.
bool zelcallers_capture_again(ZelNative_State* state, const void* made_in, PyObject* code,
                              ZelCallers* callers);
#if ZEL_HAVE_CODE_EVENTS
// The same, from the interpreter's frames: the callers of `frame`, a frame
// running on the calling thread.
ZelCallers zelcallers_capture_of_frame(ZelNative_State* state, const ZelFrame* frame);
#endif
