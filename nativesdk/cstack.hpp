// Room on the C stack for calls that go through native code.
//
// A monitored call turns one Python-to-Python call into a C call: the
// wrapper's frame and a new run of the interpreter's loop. On 3.8 to 3.10
// every Python call costs C stack anyway, but the wrapper adds to it; from
// 3.11 on Python-to-Python calls take none, so a recursion through the
// wrapper is bounded by the C stack alone. zelcstack_enter refuses a call
// with RecursionError when the thread's stack (its real bounds, read once
// per thread with pthread_getattr_np) has less than a margin left.
//
// 3.12 and 3.13 also count C recursion in the thread state
// (c_recursion_remaining, Py_C_RECURSION_LIMIT units for the whole stack),
// and every run of the interpreter's loop costs two units. Left alone, that
// count would stop a monitored recursion long before the stack is used up
// (after about 750 calls on 3.12, below the default recursion limit). So a
// call gives back the units its loop will take, as far as the stack really
// left still holds them at the rate the count assumes: C code called at any
// depth finds no more units than the stack has room for, and the wrapper's
// own recursion ends with its own error. From 3.14 on the interpreter checks
// the stack pointer itself, and nothing is given back.
#pragma once

#include <stdint.h>

#include "common.hpp"

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
#define ZEL_COUNTS_C_RECURSION 1
// Units a run of the interpreter's loop takes from c_recursion_remaining, and
// the count a thread starts with (3.12 names it without the Py_ prefix).
enum { ZEL_LOOP_C_UNITS = 2 };
#if PY_VERSION_HEX < 0x030D0000
#define ZEL_C_RECURSION_LIMIT C_RECURSION_LIMIT
#else
#define ZEL_C_RECURSION_LIMIT Py_C_RECURSION_LIMIT
#endif
#if PY_VERSION_HEX < 0x030D0000
#define zelcstack_thread_state() _PyThreadState_UncheckedGet()
#else
#define zelcstack_thread_state() PyThreadState_GetUnchecked()
#endif
#else
#define ZEL_COUNTS_C_RECURSION 0
#endif

// Where a call may start on the stack of the thread that made the last
// checked call: from `limit` (the stack's lowest address plus the margin)
// to `limit` + `span` (its top). The stacks of two threads never overlap, so
// a stack pointer in that range is one of that thread, with room: the one
// test of the common case. Any other stack pointer takes the slow path,
// which finds its thread's bounds (read once per thread and kept in
// thread-local storage) and makes them the range. Written and read with the
// interpreter lock held.
struct ZelStackRange {
    uintptr_t limit;
    uintptr_t span;
    // Units of c_recursion_remaining are counted down to `units_floor` (the
    // middle of the margin, so that the count has units left when a call is
    // refused), one per 2^unit_shift bytes; unit_shift is 63 when the bounds
    // are unknown (no unit is given back).
    uintptr_t units_floor;
    unsigned unit_shift;
    // Calls above this address (the top 64 KiB of the stack, less on a small
    // one) give nothing back: the few units they take cannot matter, and
    // they skip reading the thread state.
    uintptr_t shallow_floor;
};

extern ZelStackRange zelcstack_range;

// What zelcstack_leave undoes.
struct ZelStackGuard {
#if ZEL_COUNTS_C_RECURSION
    PyThreadState* tstate;
    int given;
#endif
};

// The slow path of zelcstack_enter: makes the calling thread's bounds the
// range (reading them on its first call), and raises RecursionError naming
// `function_id` when `sp` is below the limit on this thread's stack.
// Returns 0, or -1 with the error set.
int zelcstack_check(uintptr_t sp, PyObject* function_id);
// Raises the RecursionError of a call refused for want of stack; returns -1.
int zelcstack_refuse(PyObject* function_id);

// Before a call that runs Python code from native code: 0 with the guard
// set (zelcstack_leave must follow the call), or -1 with RecursionError set
// and the call not to be made.
static inline int zelcstack_enter(ZelStackGuard* guard, PyObject* function_id) {
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    ZelStackRange* bounds = &zelcstack_range;
    if (ZEL_UNLIKELY(sp - bounds->limit > bounds->span) && zelcstack_check(sp, function_id) < 0) {
        return -1;
    }
#if ZEL_COUNTS_C_RECURSION
    guard->given = 0;
    if (ZEL_LIKELY(sp > bounds->shallow_floor)) {
        return 0;
    }
    PyThreadState* tstate = zelcstack_thread_state();
    int left = tstate->c_recursion_remaining;
    // The units the stack left holds, beyond the margin.
    uintptr_t room = sp > bounds->units_floor ? (sp - bounds->units_floor) >> bounds->unit_shift : 0;
    int target = left + ZEL_LOOP_C_UNITS;
    if ((uintptr_t)target > room) {
        target = (int)room;
    }
    int given = target > left ? target - left : 0;
    guard->tstate = tstate;
    guard->given = given;
    if (ZEL_UNLIKELY(left + given <= 1)) {
        // The interpreter's own check would refuse the loop's run.
        return zelcstack_refuse(function_id);
    }
    tstate->c_recursion_remaining = left + given;
#else
    (void)guard;
#endif
    return 0;
}

static inline void zelcstack_leave(ZelStackGuard* guard) {
#if ZEL_COUNTS_C_RECURSION
    if (guard->given != 0) {
        guard->tstate->c_recursion_remaining -= guard->given;
    }
#else
    (void)guard;
#endif
}
