// The task caller: the monitored coroutine running in a context, kept in a
// private context variable, so that the calls at the top of a task (or of
// a thread that runs a copy of the context, as asyncio.to_thread does) that
// the coroutine started are filed under it, as a call it made directly is.
//
// The variable holds a TaskCaller cell with the coroutine's function id. A
// context copies its variables when a task is made, so a task sees the id
// of the coroutine that made it. While no other context can see the cell (the
// context alone holds its mapping, and every node down to the cell has one
// holder), a coroutine changes the cell in place when it starts and ends;
// otherwise it sets a new cell, as setting any variable would.
#pragma once

#include "state.hpp"

// What a coroutine's start changed, for its end to restore.
struct ZelTaskCallerFrame {
    PyObject* previous;     // owned: the id the context had before (null: none)
    PyObject* context;      // owned: the context the coroutine started in
    PyObject* function_id;  // borrowed from the coroutine: the id it set
    bool entered;
};

int zeltaskcaller_module_init(PyObject* module, ZelNative_State* state);
void zeltaskcaller_module_deinit(ZelNative_State* state);

// The coroutine filed under `function_id` starts: the current context's cell
// names it. Never raises; on failure the frame is left not entered.
void zeltaskcaller_enter(ZelNative_State* state, PyObject* function_id,
                         ZelTaskCallerFrame* frame);

// The coroutine ends: the context it started in gets its previous id back.
// Ended in another context or thread (a coroutine driven by hand, closed by
// the collector), the context it started in gets it back where that context
// alone sees the cell that names the coroutine (a copy made meanwhile, a
// task's, keeps it: the coroutine made that task). Never raises.
void zeltaskcaller_leave(ZelNative_State* state, ZelTaskCallerFrame* frame);

// Forgets what the frame holds, restoring nothing.
static inline void zeltaskcaller_drop(ZelTaskCallerFrame* frame) {
    frame->entered = false;
    Py_CLEAR(frame->previous);
    Py_CLEAR(frame->context);
}

// The owned references of the frame, for the holder's traverse.
static inline int zeltaskcaller_traverse(const ZelTaskCallerFrame* frame, visitproc visit,
                                         void* arg) {
    Py_VISIT(frame->previous);
    Py_VISIT(frame->context);
    return 0;
}

// The function id the current context's cell names, as a new reference, or
// null (no error set) when there is none.
PyObject* zeltaskcaller_get(ZelNative_State* state);
