// The project's own small helpers, shared by every unit: branch hints, the
// shape of the callers a call is filed under, and how an error met while
// measuring is put away.
#pragma once

#include <stdint.h>

#include "compat.hpp"

#define ZEL_LIKELY(x) __builtin_expect(!!(x), 1)
#define ZEL_UNLIKELY(x) __builtin_expect(!!(x), 0)
// For a hot function that several entry points share, each keeping its own
// copy of it.
#define ZEL_ALWAYS_INLINE inline __attribute__((always_inline))
#define ZEL_NOINLINE __attribute__((noinline))
// A thread-local variable of the extension reached with one instruction (its
// few bytes come from the room the loader keeps for libraries loaded late).
#define ZEL_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))

// A method table entry's function, whatever its calling convention.
#define ZEL_FN(fn) ((PyCFunction)(void (*)(void))(fn))

// Caller capture describes at most this many callers, and a long key holds
// the function id, the flow id and a (name, file, first line) triple of each.
enum { ZEL_MAX_CALLERS = 4, ZEL_LONG_KEY_LENGTH = 2 + 3 * ZEL_MAX_CALLERS };

// Raises again, on the thread that runs pending calls, an exception put away
// by zel_clear_error; it arrives as the argument's reference.
static inline int zel_raise_pending(void* exception) {
    PyErr_SetRaisedException((PyObject*)exception);
    return -1;
}

// Clears the error set, if any, on the measuring path, where nothing may be
// raised into the monitored code. An exception that is not an Exception
// (KeyboardInterrupt, SystemExit: what signal handlers raise while the
// accounting runs Python code) is raised again, the same object, once the
// application runs on: pending calls run on the main thread, where signal
// handlers run. Elsewhere, or with the queue of pending calls full, a
// KeyboardInterrupt runs the interrupt handler again.
static inline void zel_clear_error(void) {
    if (ZEL_LIKELY(PyErr_Occurred() == nullptr)) {
        return;
    }
    if (ZEL_LIKELY(PyErr_ExceptionMatches(PyExc_Exception))) {
        PyErr_Clear();
        return;
    }
    bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyObject* exception = PyErr_GetRaisedException();
    if (exception != nullptr && _PyOS_IsMainThread() &&
        Py_AddPendingCall(zel_raise_pending, exception) == 0) {
        return;
    }
    Py_XDECREF(exception);
    if (interrupt) {
        PyErr_SetInterrupt();
    }
}
