#include "cstack.hpp"

#include <pthread.h>

__thread ZelStackBounds zel_stack_bounds = {UINTPTR_MAX, 0, 63};

namespace {

// What a refused call leaves for raising its error and unwinding: an
// eighth of the stack, at least 16 KiB and at most 256 KiB (a thread made
// with threading.stack_size(32768) keeps half of its stack for that).
constexpr uintptr_t MARGIN_MIN = 16 * 1024;
constexpr uintptr_t MARGIN_MAX = 256 * 1024;

uintptr_t margin_for(uintptr_t size) {
    uintptr_t margin = size / 8;
    return margin < MARGIN_MIN ? MARGIN_MIN : margin > MARGIN_MAX ? MARGIN_MAX : margin;
}

// Reads the calling thread's stack once. For the main thread glibc works the
// bounds out from the stack's mapping and its size limit.
void read_bounds(ZelStackBounds* bounds) {
    bounds->limit = 0;  // unknown: nothing is checked
    bounds->low = 0;
    bounds->unit_shift = 63;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void* address = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    if (failed != 0 || address == nullptr || size < 2 * MARGIN_MIN) {
        return;
    }
    uintptr_t low = (uintptr_t)address;
    bounds->low = low;
    bounds->limit = low + margin_for(size);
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

int zel_cstack_refuse(PyObject* function_id) {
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
    return -1;
}

int zel_cstack_check(uintptr_t sp, PyObject* function_id) {
    ZelStackBounds* bounds = &zel_stack_bounds;
    if (bounds->limit == UINTPTR_MAX) {
        read_bounds(bounds);
        if (sp >= bounds->limit) {
            return 0;
        }
    }
    if (sp < bounds->low) {
        return 0;  // running on a stack of someone else's making
    }
    return zel_cstack_refuse(function_id);
}
