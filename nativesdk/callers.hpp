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

#if ZEL_HAVE_CODE_EVENTS
// The same, from the interpreter's frames: the callers of `frame`, a frame
// running on the calling thread.
ZelCallers zelcallers_capture_of_frame(ZelNative_State* state, const ZelFrame* frame);
#endif
