#include "cstack.hpp"

#include <pthread.h>

ZelStackRange zelcstack_range = {UINTPTR_MAX, 0, UINTPTR_MAX, 63, UINTPTR_MAX};

namespace {

// A thread's own stack. `limit` is UINTPTR_MAX until the bounds are read,
// 0 when they cannot be (nothing is checked then).
struct ThreadStack {
    uintptr_t limit;
    uintptr_t low;
    uintptr_t high;
    uintptr_t units_floor;
    unsigned unit_shift;
    uintptr_t shallow_floor;
};

__thread ThreadStack thread_stack = {UINTPTR_MAX, 0, 0, UINTPTR_MAX, 63, UINTPTR_MAX};

// What a refused call leaves for raising its error and unwinding: an
// eighth of the stack, at least 16 KiB and at most 256 KiB, and never more
// than three quarters of it (a thread made with threading.stack_size(32768)
// keeps half of its stack for that). Beyond what the interpreter keeps for
// itself at the bottom (see compat.hpp), so that the wrapper's own refusal,
// which says why, comes first.
constexpr uintptr_t MARGIN_MIN = 16 * 1024 + ZEL_INTERPRETER_STACK_RESERVE;
constexpr uintptr_t MARGIN_MAX = 256 * 1024;
// The top of the stack where calls give no unit of the interpreter's count
// of C recursion back (3.12, 3.13): a sixteenth of it, at most 64 KiB. The
// calls there take at most a few hundred units of 1500 (3.12) or 10000.
constexpr uintptr_t SHALLOW_MAX = 64 * 1024;

uintptr_t margin_for(uintptr_t size) {
    uintptr_t margin = size / 8;
    margin = margin < MARGIN_MIN ? MARGIN_MIN : margin > MARGIN_MAX ? MARGIN_MAX : margin;
    return margin > size / 4 * 3 ? size / 4 * 3 : margin;
}

// Reads the calling thread's stack once. For the main thread glibc works the
// bounds out from the stack's mapping and its size limit.
void read_bounds(ThreadStack* bounds) {
    bounds->limit = 0;  // unknown: nothing is checked
    bounds->low = 0;
    bounds->high = UINTPTR_MAX;
    bounds->units_floor = UINTPTR_MAX;
    bounds->unit_shift = 63;
    bounds->shallow_floor = UINTPTR_MAX;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void* address = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    if (failed != 0 || address == nullptr || size < 16 * 1024) {
        return;
    }
    uintptr_t low = (uintptr_t)address;
    bounds->low = low;
    bounds->high = low + size;
    bounds->limit = low + margin_for(size);
    bounds->units_floor = low + margin_for(size) / 2;
    uintptr_t shallow = size / 16 < SHALLOW_MAX ? size / 16 : SHALLOW_MAX;
    bounds->shallow_floor = bounds->high - shallow;
#if ZEL_COUNTS_C_RECURSION
    // The interpreter's count gives the whole stack ZEL_C_RECURSION_LIMIT
    // units; a unit stands for at least that share of this one.
    unsigned shift = 0;
    while (shift < 40 && ((uintptr_t)1 << shift) * (uintptr_t)ZEL_C_RECURSION_LIMIT < size) {
        shift++;
    }
    bounds->unit_shift = shift;
#endif
}

}  // namespace

static void raise_refusal(PyObject* function_id) {
    if (PyUnicode_Check(function_id)) {
        PyErr_Format(PyExc_RecursionError,
                     "maximum recursion depth exceeded in monitored function '%U': its native "
                     "wrapper left too little of this thread's C stack",
                     function_id);
    } else {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded in a monitored function: its native "
                        "wrapper left too little of this thread's C stack");
    }
}

int zelcstack_refuse(PyObject* function_id) {
#if ZEL_COUNTS_C_RECURSION
    // Making the error calls the exception type, which needs a unit or two
    // of the count; the margin of stack left holds them.
    enum { HEADROOM = 50 };
    PyThreadState* tstate = zelcstack_thread_state();
    tstate->c_recursion_remaining += HEADROOM;
#endif
    raise_refusal(function_id);
#if ZEL_COUNTS_C_RECURSION
    tstate->c_recursion_remaining -= HEADROOM;
#endif
    return -1;
}

int zelcstack_check(uintptr_t sp, PyObject* function_id) {
    ThreadStack* bounds = &thread_stack;
    if (bounds->limit == UINTPTR_MAX) {
        read_bounds(bounds);
    }
    if (sp < bounds->low || sp > bounds->high) {
        // Running on a stack of someone else's making: nothing to check.
        return 0;
    }
    if (sp < bounds->limit) {
        return zelcstack_refuse(function_id);
    }
    zelcstack_range = {bounds->limit, bounds->high - bounds->limit, bounds->units_floor,
                       bounds->unit_shift, bounds->shallow_floor};
    return 0;
}
