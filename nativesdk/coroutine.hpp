// MonitoredCoroutine: the awaitable a monitored `async def` function hands
// back. It forwards every step (send, throw, close, and the fast send of
// `await`) to the coroutine that the wrapped function made, and measures
// the coroutine as one call: the callers are captured when it is made (a
// task runs it from the event loop, far from the call that made it); the
// clock starts, and the flow id is captured, at its first step (when it is
// first awaited or sent to); the call ends when the coroutine returns or
// raises, or is closed (counted as GeneratorExit), time spent suspended
// included. From its first step to its end it is the task caller of the
// context it runs in (taskcaller.hpp).
#pragma once

#include "accounting.hpp"
#include "state.hpp"

// A new awaitable around `coro` (a new reference, or null with an error
// set) made by a call of the monitored function `owner`, filed under
// `function_id`, with `code_obj` as the code that runs, and accounted
// through `remembered`, the owner's remembered record (memory inside the
// owner, which the awaitable holds). Borrows its arguments.
PyObject* zelcoroutine_new(ZelNative_State* state, PyObject* coro, PyObject* owner,
                           ZelRemembered* remembered, PyObject* function_id,
                           PyObject* code_obj);

int zelcoroutine_initialize_type(PyObject* module);
