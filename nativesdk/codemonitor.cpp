#include "codemonitor.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "accounting.hpp"
#include "callers.hpp"
#include "flow.hpp"
#include "marking.hpp"
#include "moduleutils.hpp"
#include "ref.hpp"
#include "taskcaller.hpp"

#if ZEL_HAVE_CODE_EVENTS

#if PY_VERSION_HEX < 0x030E0000
static_assert(offsetof(ZelGeneratorLayout, iframe) == offsetof(PyGenObject, gi_iframe),
              "the generator's frame is where its public struct puts it");
#endif

// ---------------------------------------------------------------------------
// The plain calls under way on a thread

struct ZelCodeCall {
    const ZelFrame* frame;   // identity: the call's frame
    PyObject* code;          // identity
    ZelNative_State* state;  // identity: the state measuring it
    ZelInstant begin;
    PyObject* function_id;  // owned, as the rest
    PyObject* callers;
    PyObject* caller_function_id;
    PyObject* flow_id;
    // The call counted as under way in the thread (taken back before the
    // function id goes: the count knows the id by its address), and whether
    // another call of the id was under way when it started.
    ZelNesting nesting;
    bool nested;
};

enum { ZEL_FIRST_CALLS_CHECK = 64 };

struct ZelCodeCalls {
    ZelCodeCall* calls;
    uint32_t count;
    uint32_t capacity;
    // When the stack reaches this depth, the calls on it whose frames have
    // gone are dropped (see prune_calls).
    uint32_t check_at;
};

// Each thread's stack, made when it first measures a call. A plain pointer
// (one read of thread-local storage); the key's destructor frees the stack
// when the thread ends. A call still on it then is one whose end was never
// seen: its references stay, as no interpreter lock is held there, and its
// count of calls under way is not taken back (the thread's counts go with
// the thread, whose table may already serve another one).
ZEL_TLS_INITIAL_EXEC static __thread ZelCodeCalls* thread_calls;
static pthread_key_t thread_calls_key;
static bool thread_calls_keyed;

static void free_thread_calls(void* memory) {
    ZelCodeCalls* calls = (ZelCodeCalls*)memory;
    free(calls->calls);
    free(calls);
}

// The calling thread's stack; null when it has none and none could be made.
static ZelCodeCalls* own_calls(void) {
    ZelCodeCalls* calls = thread_calls;
    if (ZEL_LIKELY(calls != nullptr)) {
        return calls;
    }
    calls = (ZelCodeCalls*)calloc(1, sizeof(ZelCodeCalls));
    if (calls == nullptr) {
        return nullptr;
    }
    calls->check_at = ZEL_FIRST_CALLS_CHECK;
    if (thread_calls_keyed) {
        (void)pthread_setspecific(thread_calls_key, calls);
    }
    thread_calls = calls;
    return calls;
}

// The calling thread's stack as it is (null: it has never measured).
static inline ZelCodeCalls* thread_calls_if_any(void) {
    return thread_calls;
}

// A call off the stack that is not filed: no longer under way, its
// references released.
static void release_call(ZelCodeCall* call) {
    zelaccounting_nesting_leave(&call->nesting);
    Py_XDECREF(call->function_id);
    Py_XDECREF(call->callers);
    Py_XDECREF(call->caller_function_id);
    Py_XDECREF(call->flow_id);
}

// Drops the calls above index `keep` (exclusive: the calls [0, keep) stay),
// each a call lost. Each is off the stack before its references go: their
// release can run code.
static void drop_calls_from(ZelCodeCalls* calls, ZelNative_State* state, uint32_t keep) {
    while (calls->count > keep) {
        ZelCodeCall call = calls->calls[--calls->count];
        state->lost_calls++;
        release_call(&call);
    }
}

// Drops the calls whose frames, running their code, are no longer on the
// thread's chain of frames at and above `frame`: calls whose end no event told (measuring turned off
// in the middle of them, the tool id taken away). The calls on the stack are
// in the order of their frames on the chain, so one walk down the chain
// finds the ones still running.
static void prune_calls(ZelCodeCalls* calls, ZelNative_State* state, const ZelFrame* frame) {
    uint32_t count = calls->count;
    bool* live = (bool*)calloc(count, sizeof(bool));
    if (live == nullptr) {
        return;
    }
    const ZelFrame* cursor = frame;
    for (uint32_t i = count; i-- > 0;) {
        // The frame of a call that has gone may hold another call now.
        const ZelCodeCall* call = &calls->calls[i];
        const ZelFrame* found = cursor;
        while (found != nullptr && (found != call->frame || zelcompat_frame_code(found) != call->code)) {
            found = found->previous;
        }
        if (found != nullptr) {
            live[i] = true;
            cursor = found->previous;
        }
    }
    uint32_t kept = 0, dropped = 0;
    ZelCodeCall* gone = (ZelCodeCall*)malloc(count * sizeof(ZelCodeCall));
    if (gone == nullptr) {
        free(live);
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (live[i]) {
            calls->calls[kept++] = calls->calls[i];
        } else {
            gone[dropped++] = calls->calls[i];
        }
    }
    calls->count = kept;
    free(live);
    state->lost_calls += dropped;
    for (uint32_t i = 0; i < dropped; i++) {
        release_call(&gone[i]);
    }
    free(gone);
}

// Whether `frame` (running `code`) is on the chain of frames from `from` down.
static bool on_chain(const ZelFrame* from, const ZelFrame* frame, PyObject* code) {
    for (const ZelFrame* cursor = from; cursor != nullptr; cursor = cursor->previous) {
        if (cursor == frame && zelcompat_frame_code(cursor) == code) {
            return true;
        }
    }
    return false;
}

// A call of `function_id` starting in `frame` is counted as under way in the
// thread (into *nesting); whether it is nested in another call of the id
// under way in the thread. A count this stack raised for a call whose end no
// event told would take the call for nested: when the nearest call of the
// id on the stack is not running below `frame`, the calls that are not are
// dropped (their counts taken back) and the count is read again. (A count
// with no call of the id on the stack is another way of measuring's.)
static bool enter_call(ZelCodeCalls* calls, ZelNative_State* state, const ZelFrame* frame,
                       PyObject* function_id, ZelNesting* nesting) {
    if (ZEL_LIKELY(!zelaccounting_nesting_enter(nesting, function_id))) {
        return false;
    }
    for (uint32_t i = calls->count; i-- > 0;) {
        const ZelCodeCall* call = &calls->calls[i];
        if (call->function_id == function_id) {
            if (ZEL_LIKELY(on_chain(frame->previous, call->frame, call->code))) {
                return true;
            }
            prune_calls(calls, state, frame->previous);
            zelaccounting_nesting_leave(nesting);
            return zelaccounting_nesting_enter(nesting, function_id);
        }
    }
    return true;
}

static ZelCodeCall* push_call(ZelCodeCalls* calls) {
    if (ZEL_UNLIKELY(calls->count == calls->capacity)) {
        uint32_t capacity = calls->capacity != 0 ? 2 * calls->capacity : 16;
        void* grown = realloc(calls->calls, capacity * sizeof(ZelCodeCall));
        if (grown == nullptr) {
            return nullptr;
        }
        calls->calls = (ZelCodeCall*)grown;
        calls->capacity = capacity;
    }
    return &calls->calls[calls->count++];
}

// Takes the call of `frame` off the stack into *out: the top one, as a rule;
// calls above it are calls whose end was not seen, and are dropped. False
// when no call of the frame is under way (it started before its code was
// measured).
static bool take_call(ZelCodeCalls* calls, ZelNative_State* state, const ZelFrame* frame,
                      PyObject* code, ZelCodeCall* out) {
    uint32_t count = calls->count;
    if (ZEL_UNLIKELY(count == 0)) {
        return false;
    }
    ZelCodeCall* top = &calls->calls[count - 1];
    if (ZEL_LIKELY(top->frame == frame && top->code == code && top->state == state)) {
        *out = *top;
        calls->count = count - 1;
        return true;
    }
    for (uint32_t i = count - 1; i-- > 0;) {
        ZelCodeCall* call = &calls->calls[i];
        if (call->frame == frame && call->code == code && call->state == state) {
            *out = *call;
            drop_calls_from(calls, state, i + 1);
            calls->count = i;  // the call's references are the caller's now
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// What is remembered of a code object between its calls: the record its last
// call was filed in (see ZelRemembered), which the next calls of the same
// callers and flow update directly.
//
// The records hold references the collector cannot see from the code object
// (the memo lives in its marks), and a record can hold the code object back
// (a long key's callers can be code that holds it): every memo holding a
// record is on a list, and the list is emptied whenever the dictionaries
// change hands, as the identity caches are, so that nothing outlives the
// collection that took its record. The module's traverse visits what they
// hold.

struct ZelCodeMemo {
    ZelRemembered remembered;
    ZelNative_State* state;  // whose record it remembers
    ZelCodeMemo* next;       // on the list while it holds a record
    ZelCodeMemo** link;      // what points at it on the list (null: off the list)
};

static ZelCodeMemo* memos_holding;

static void memo_unlink(ZelCodeMemo* memo) {
    if (memo->link != nullptr) {
        *memo->link = memo->next;
        if (memo->next != nullptr) {
            memo->next->link = memo->link;
        }
        memo->next = nullptr;
        memo->link = nullptr;
    }
}

static void memo_link(ZelCodeMemo* memo) {
    if (memo->link == nullptr) {
        memo->next = memos_holding;
        if (memos_holding != nullptr) {
            memos_holding->link = &memo->next;
        }
        memos_holding = memo;
        memo->link = &memos_holding;
    }
}

static void memo_free(void* memory) {
    ZelCodeMemo* memo = (ZelCodeMemo*)memory;
    memo_unlink(memo);
    ZelRemembered remembered = memo->remembered;
    free(memo);
    zelaccounting_forget(&remembered);
}

// The code's memo, made on its first call (null: no memory for it).
static inline ZelCodeMemo* memo_of(ZelCodeMarking* data) {
    ZelCodeMemo* memo = (ZelCodeMemo*)data->measured_memo;
    if (ZEL_UNLIKELY(memo == nullptr)) {
        memo = (ZelCodeMemo*)calloc(1, sizeof(ZelCodeMemo));
        data->measured_memo = memo;
    }
    return memo;
}

// Accounts a plain call of the code, through its memo where there is one.
static void account_plain(ZelNative_State* state, ZelCodeMarking* data, const ZelCall* call) {
    ZelCodeMemo* memo = memo_of(data);
    if (ZEL_UNLIKELY(memo == nullptr)) {
        zelaccounting_account_call(state, call);
        return;
    }
    if (ZEL_UNLIKELY(memo->state != state)) {
        // Another module object's record (tests make their own): forgotten.
        memo_unlink(memo);
        zelaccounting_forget(&memo->remembered);
        memo->state = state;
    }
    zelaccounting_account_remembered(state, &memo->remembered, call);
    if (memo->remembered.record != nullptr) {
        memo_link(memo);
    }
}

void zelcodemonitor_forget_remembered(ZelNative_State* state) {
    // The records are taken off their memos first, with no code run, and
    // released afterwards: a release can run code that files calls (and
    // remembers records again) or frees a code object, and its memo.
    size_t count = 0;
    for (ZelCodeMemo* memo = memos_holding; memo != nullptr; memo = memo->next) {
        count += memo->state == state;
    }
    if (count == 0) {
        return;
    }
    ZelRemembered* held = (ZelRemembered*)malloc(count * sizeof(ZelRemembered));
    size_t taken = 0;
    for (ZelCodeMemo* memo = memos_holding; memo != nullptr && taken < count;) {
        ZelCodeMemo* next = memo->next;
        if (memo->state == state) {
            memo_unlink(memo);
            if (held != nullptr) {
                held[taken++] = memo->remembered;
                memset(&memo->remembered, 0, sizeof(ZelRemembered));
            } else {
                // No memory to hold them: each released as it comes off,
                // the walk starting over after it.
                ZelRemembered remembered = memo->remembered;
                memset(&memo->remembered, 0, sizeof(ZelRemembered));
                zelaccounting_forget(&remembered);
                next = memos_holding;
            }
        }
        memo = next;
    }
    for (size_t i = 0; i < taken; i++) {
        zelaccounting_forget(&held[i]);
    }
    free(held);
}

// ---------------------------------------------------------------------------
// The runs of generators and coroutines

struct ZelCodeRun {
    PyObject_HEAD
    PyObject* weakref;  // owned: to the generator, with this record as its callback
    PyObject* function_id;  // owned, as the next ones
    PyObject* code;
    PyObject* callers;
    PyObject* caller_function_id;
    PyObject* flow_id;
    ZelTaskCallerFrame task_caller;  // a coroutine's
    // Owned: a weak reference to the context the coroutine started in, which
    // task_caller then does not hold (see hold_start_context_weakly).
    PyObject* start_context;
    const void* gen;                 // identity: the generator, the run's key
    ZelInstant begin;  // a coroutine's start; a generator's step under way
    uint64_t total;    // a generator's steps so far, ns
    // While its frame runs (from each start, resumption or throw to the
    // next yield or its end, an await's suspension included), the run is
    // counted as under way in the thread it runs on; whether its first step
    // ran while another call of the id was under way in that thread.
    ZelNesting nesting;
    bool nested;
    uint8_t kind;  // a ZelCodeKind
    bool in_step;  // a generator's step under way (an await inside one included)
    bool finished;
};

static PyObject* const RUN_TOMBSTONE = (PyObject*)(uintptr_t)1;

static inline size_t run_slot(const void* gen, size_t mask) {
    uint64_t x = (uint64_t)(uintptr_t)gen >> 4;
    return (size_t)((x * 0x9E3779B97F4A7C15ull) >> 29) & mask;
}

static inline ZelCodeRun* as_run(PyObject* slot) {
    return slot != nullptr && slot != RUN_TOMBSTONE ? (ZelCodeRun*)slot : nullptr;
}

static ZelCodeRun* runs_find(const ZelCodeRuns* runs, const void* gen) {
    if (runs->used == 0) {
        return nullptr;
    }
    size_t mask = runs->capacity - 1;
    for (size_t i = run_slot(gen, mask);; i = (i + 1) & mask) {
        PyObject* slot = runs->slots[i];
        if (slot == nullptr) {
            return nullptr;
        }
        ZelCodeRun* run = as_run(slot);
        if (run != nullptr && run->gen == gen) {
            return run;
        }
    }
}

// Files every record of `slots` anew in a table of `capacity` slots.
static int runs_rehash(ZelCodeRuns* runs, size_t capacity) {
    PyObject** slots = (PyObject**)calloc(capacity, sizeof(PyObject*));
    if (slots == nullptr) {
        return -1;
    }
    size_t mask = capacity - 1;
    for (size_t i = 0; i < runs->capacity; i++) {
        ZelCodeRun* run = as_run(runs->slots[i]);
        if (run == nullptr) {
            continue;
        }
        size_t j = run_slot(run->gen, mask);
        while (slots[j] != nullptr) {
            j = (j + 1) & mask;
        }
        slots[j] = (PyObject*)run;
    }
    free(runs->slots);
    runs->slots = slots;
    runs->capacity = capacity;
    runs->filled = runs->used;
    return 0;
}

// Files the run (taking the reference); -1 when there is no room.
static int runs_insert(ZelCodeRuns* runs, ZelCodeRun* run) {
    if ((runs->filled + 1) * 4 > runs->capacity * 3) {
        size_t capacity = runs->capacity == 0 ? 16 : runs->capacity;
        while ((runs->used + 1) * 2 > capacity) {
            capacity *= 2;
        }
        if (runs_rehash(runs, capacity) < 0) {
            return -1;
        }
    }
    size_t mask = runs->capacity - 1;
    size_t i = run_slot(run->gen, mask);
    while (as_run(runs->slots[i]) != nullptr) {
        i = (i + 1) & mask;
    }
    if (runs->slots[i] == nullptr) {
        runs->filled++;
    }
    runs->slots[i] = (PyObject*)run;
    runs->used++;
    return 0;
}

// Takes the run out of the table: the table's reference, or null when the
// run is not in it.
static PyObject* runs_remove(ZelCodeRuns* runs, ZelCodeRun* run) {
    if (runs->used == 0) {
        return nullptr;
    }
    size_t mask = runs->capacity - 1;
    for (size_t i = run_slot(run->gen, mask);; i = (i + 1) & mask) {
        PyObject* slot = runs->slots[i];
        if (slot == nullptr) {
            return nullptr;
        }
        if (slot == (PyObject*)run) {
            runs->slots[i] = RUN_TOMBSTONE;
            runs->used--;
            return slot;
        }
    }
}

// The run's frame runs (again) in this thread: counted as under way; a count
// left from a suspension that no event told is taken back first.
static inline bool run_enter(ZelCodeRun* run) {
    zelaccounting_nesting_leave(&run->nesting);
    return zelaccounting_nesting_enter(&run->nesting, run->function_id);
}

static inline void run_leave(ZelCodeRun* run) {
    zelaccounting_nesting_leave(&run->nesting);
}

// The count goes before the function id, which it knows by its address.
static void run_release_captures(ZelCodeRun* run) {
    run_leave(run);
    Py_CLEAR(run->weakref);
    Py_CLEAR(run->function_id);
    Py_CLEAR(run->code);
    Py_CLEAR(run->callers);
    Py_CLEAR(run->caller_function_id);
    Py_CLEAR(run->flow_id);
    Py_CLEAR(run->start_context);
    zeltaskcaller_drop(&run->task_caller);
}

// The context a coroutine started in, which its end gives the task caller
// back in, is kept through a weak reference: the run lives in the module's
// table, beyond the collector's reach, so a context holding the coroutine
// (a variable's value that refers to it) would keep both alive for good. A
// context that has gone has no cell to give back. (Kept as it is, and
// visited, when no weak reference can be made.)
static void hold_start_context_weakly(ZelCodeRun* run) {
    PyObject* context = run->task_caller.context;
    if (context == nullptr) {
        return;
    }
    run->start_context = PyWeakref_NewRef(context, nullptr);
    if (run->start_context == nullptr) {
        zel_clear_error();
        return;
    }
    Py_CLEAR(run->task_caller.context);  // the thread's current one: alive
}

// The coroutine ends: the task caller given back where it started, if that
// context is still there.
static void leave_task_caller(ZelNative_State* state, ZelCodeRun* run) {
    if (run->start_context != nullptr) {
        Ref ref = Ref::steal(run->start_context);
        run->start_context = nullptr;
        PyObject* context = zelcompat_weakref_get(ref.get());
        if (context == nullptr) {
            zel_clear_error();
            zeltaskcaller_drop(&run->task_caller);
            return;
        }
        zelref_replace(&run->task_caller.context, context);
    }
    zeltaskcaller_leave(state, &run->task_caller);
}

// The run's step under way, if any, ends at `end`.
static inline void end_step(ZelNative_State* state, ZelCodeRun* run) {
    if (run->in_step) {
        run->in_step = false;
        run->total += zelclock_duration(&state->clock, run->begin,
                                         zelclock_read_end(&state->clock, run->begin));
    }
}

// The run ends: filed as one call with the name of `exception_type` (null:
// no error; GeneratorExit is none for a generator; `exception` itself, where
// at hand, tells a clean SystemExit), once. Leaves the table.
static void finish_run(ZelNative_State* state, ZelCodeRun* run, PyObject* exception_type,
                       PyObject* exception = nullptr) {
    // Out of the table first, even finished (a record the collector
    // cleared): another generator may have the address now.
    Ref held = Ref::borrow((PyObject*)run);
    Ref from_table = Ref::steal(runs_remove(&state->code_runs, run));
    run_leave(run);
    if (run->finished) {
        return;
    }
    run->finished = true;
    uint64_t duration;
    if (run->kind == ZEL_CODE_COROUTINE) {
        duration = zelclock_duration(&state->clock, run->begin,
                                      zelclock_read_end(&state->clock, run->begin));
        leave_task_caller(state, run);
    } else {
        end_step(state, run);
        duration = run->total;
        if (exception_type != nullptr &&
            PyErr_GivenExceptionMatches(exception_type, PyExc_GeneratorExit)) {
            exception_type = nullptr;
        }
    }
    // Held for the accounting, which can run code that clears the record.
    Ref weakref = Ref::steal(run->weakref);
    run->weakref = nullptr;
    Ref function_id = Ref::borrow(run->function_id);
    Ref code = Ref::borrow(run->code);
    Ref callers = Ref::borrow(run->callers);
    Ref caller_function_id = Ref::borrow(run->caller_function_id);
    Ref flow_id = Ref::borrow(run->flow_id);
    if (zelstate_running_mode(state) == ZEL_DISABLED || !function_id || !callers ||
        !caller_function_id || !flow_id) {
        return;
    }
    Ref exception_name;
    if (exception_type != nullptr) {
        exception_name = Ref::steal(zelaccounting_exception_name(exception_type, exception));
    }
    ZelCall call = {function_id.get(), callers.get(),  caller_function_id.get(),
                    flow_id.get(),     code.get(),      exception_name.get(),
                    duration,          run->nested};
    zelaccounting_account_call(state, &call);
}

// The generator went before its end (collected unfinished, or closed with
// no event to tell): its weak reference calls its run. A coroutine ends
// with GeneratorExit, as closing it would; a generator with the steps it
// took.
static PyObject* run_call(PyObject* self, PyObject*, PyObject*) {
    ZelCodeRun* run = (ZelCodeRun*)self;
    ZelNative_State* state = zelstate_from_instance(self);
    PyObject* error = PyErr_GetRaisedException();
    finish_run(state, run, run->kind == ZEL_CODE_COROUTINE ? PyExc_GeneratorExit : nullptr);
    zel_clear_error();
    PyErr_SetRaisedException(error);
    Py_RETURN_NONE;
}

static int run_traverse(ZelCodeRun* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    Py_VISIT(self->weakref);
    Py_VISIT(self->function_id);
    Py_VISIT(self->code);
    Py_VISIT(self->callers);
    Py_VISIT(self->caller_function_id);
    Py_VISIT(self->flow_id);
    Py_VISIT(self->start_context);
    return zeltaskcaller_traverse(&self->task_caller, visit, arg);
}

static int run_clear(ZelCodeRun* self) {
    self->finished = true;
    run_release_captures(self);
    return 0;
}

static void run_dealloc(ZelCodeRun* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)run_clear(self);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

static PyMemberDef run_members[] = {
    {"function_id", Py_T_OBJECT_EX, offsetof(ZelCodeRun, function_id), Py_READONLY,
     "What the run is filed under"},
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot run_slots[] = {
    {Py_tp_call, (void*)run_call},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// The events

// The marks of a measured code object, or null.
static inline ZelCodeMarking* measured(ZelNative_State* state, PyObject* code) {
    if (ZEL_UNLIKELY(!PyCode_Check(code))) {
        return nullptr;
    }
    ZelCodeMarking* data = zelmarking_peek(state, code);
    return data != nullptr && data->measured_id != nullptr ? data : nullptr;
}

// The frame of the event's code on the calling thread, or null (counted as
// a lost call) where the frames do not show it.
static inline const ZelFrame* event_frame(ZelNative_State* state, PyThreadState* tstate,
                                          PyObject* code) {
    const ZelFrame* frame = zelcompat_current_frame(tstate);
    if (ZEL_UNLIKELY(frame == nullptr || zelcompat_frame_code(frame) != code)) {
        state->lost_calls++;
        return nullptr;
    }
    return frame;
}

static void start_call(ZelNative_State* state, ZelCodeMarking* data, const ZelFrame* frame,
                       PyObject* code) {
    ZelCodeCalls* calls = own_calls();
    if (ZEL_UNLIKELY(calls == nullptr)) {
        state->lost_calls++;
        return;
    }
    // A call starting in the frame of the one on top: that one has ended
    // with no event to tell.
    while (calls->count > 0 && calls->calls[calls->count - 1].frame == frame) {
        drop_calls_from(calls, state, calls->count - 1);
    }
    if (ZEL_UNLIKELY(calls->count >= calls->check_at)) {
        prune_calls(calls, state, frame->previous);
        uint32_t next = calls->count * 2;
        calls->check_at = next > (uint32_t)ZEL_FIRST_CALLS_CHECK ? next : (uint32_t)ZEL_FIRST_CALLS_CHECK;
    }
    if (ZEL_UNLIKELY(data->measured_id == nullptr)) {
        // What the dropped calls held ran code (a finalizer) that stopped
        // measuring this code: its call is not measured.
        return;
    }
    ZelCodeMemo* memo = (ZelCodeMemo*)data->measured_memo;
    if (ZEL_LIKELY(memo != nullptr)) {
        zelaccounting_prefetch(&memo->remembered);
    }
    ZelInstant begin = zelclock_read(&state->clock);
    ZelCallers captured = zelcallers_capture_of_frame(state, frame);
    if (ZEL_UNLIKELY(captured.callers == nullptr)) {
        Py_XDECREF(captured.caller_function_id);
        zel_clear_error();
        state->lost_calls++;
        return;
    }
    PyObject* flow_id = zelflow_get_current(state);
    // Held first: dropping calls can run code.
    PyObject* function_id = Py_NewRef(data->measured_id);
    ZelNesting nesting;
    bool nested = enter_call(calls, state, frame, function_id, &nesting);
    ZelCodeCall* call = push_call(calls);
    if (ZEL_UNLIKELY(call == nullptr)) {
        zelaccounting_nesting_leave(&nesting);
        state->lost_calls++;
        Py_DECREF(function_id);
        Py_DECREF(captured.callers);
        Py_DECREF(captured.caller_function_id);
        Py_DECREF(flow_id);
        return;
    }
    *call = ZelCodeCall{frame,
                        code,
                        state,
                        begin,
                        function_id,
                        captured.callers,
                        captured.caller_function_id,
                        flow_id,
                        nesting,
                        nested};
}

// A result whose work runs after the call that made it, out of its measure:
// told once per code object, as the decorator's result check tells it.
static void tell_result(ZelNative_State* state, ZelCodeMarking* data, PyObject* code,
                        PyObject* result) {
    if (ZEL_LIKELY(data->result_told || state->code_result_notice == nullptr ||
                   !(PyGen_CheckExact(result) || PyCoro_CheckExact(result) ||
                     PyAsyncGen_CheckExact(result)))) {
        return;
    }
    // The package's own calls are told nothing of (see check_result).
    if (zelstate_in_own_work(state)) {
        return;
    }
    data->result_told = true;
    Ref notice = Ref::borrow(state->code_result_notice);
    Ref function_id = Ref::borrow(data->measured_id);
    Ref told = Ref::steal(PyObject_CallFunctionObjArgs(notice.get(), function_id.get(), code,
                                                       result, nullptr));
    zel_clear_error();
}

// The plain call of `frame` ends, by `exception` (null: a return).
static void end_call(ZelNative_State* state, ZelCodeMarking* data, const ZelFrame* frame,
                     PyObject* code, PyObject* exception) {
    ZelCodeCall taken;
    ZelCodeCalls* calls = thread_calls_if_any();
    if (calls == nullptr || !take_call(calls, state, frame, code, &taken)) {
        return;
    }
    zelaccounting_nesting_leave(&taken.nesting);
    ZelInstant end = zelclock_read_end(&state->clock, taken.begin);
    Ref function_id = Ref::steal(taken.function_id);
    Ref callers = Ref::steal(taken.callers);
    Ref caller_function_id = Ref::steal(taken.caller_function_id);
    Ref flow_id = Ref::steal(taken.flow_id);
    if (ZEL_UNLIKELY(zelstate_running_mode(state) == ZEL_DISABLED)) {
        return;
    }
    Ref exception_name;
    if (exception != nullptr) {
        exception_name =
            Ref::steal(zelaccounting_exception_name((PyObject*)Py_TYPE(exception), exception));
    }
    ZelCall call = {function_id.get(),
                    callers.get(),
                    caller_function_id.get(),
                    flow_id.get(),
                    code,
                    exception_name.get(),
                    zelclock_duration(&state->clock, taken.begin, end),
                    taken.nested};
    account_plain(state, data, &call);
}

static void start_run(ZelNative_State* state, ZelCodeMarking* data, const ZelFrame* frame,
                      PyObject* code) {
    if (ZEL_UNLIKELY(frame->owner != ZEL_FRAME_OWNED_BY_GENERATOR)) {
        state->lost_calls++;  // a generator's code run with no generator
        return;
    }
    PyObject* gen = zelcompat_frame_generator(frame);
    ZelInstant begin = zelclock_read(&state->clock);
    ZelCodeRun* stale = runs_find(&state->code_runs, gen);
    if (ZEL_UNLIKELY(stale != nullptr)) {
        finish_run(state, stale, nullptr);
    }
    ZelCallers captured = zelcallers_capture_of_frame(state, frame);
    Ref callers = Ref::steal(captured.callers);
    Ref caller_function_id = Ref::steal(captured.caller_function_id);
    if (ZEL_UNLIKELY(!callers)) {
        zel_clear_error();
        state->lost_calls++;
        return;
    }
    Ref flow_id = Ref::steal(zelflow_get_current(state));
    PyTypeObject* type = state->code_run_type;
    Ref made = Ref::steal(type != nullptr ? type->tp_alloc(type, 0) : nullptr);
    if (ZEL_UNLIKELY(!made)) {
        zel_clear_error();
        state->lost_calls++;
        return;
    }
    ZelCodeRun* run = (ZelCodeRun*)made.get();
    run->weakref = PyWeakref_NewRef(gen, made.get());
    if (ZEL_UNLIKELY(run->weakref == nullptr)) {
        zel_clear_error();
        state->lost_calls++;
        return;
    }
    if (ZEL_UNLIKELY(data->measured_id == nullptr)) {
        // The stale run's end or the allocations above ran code (a
        // finalizer) that stopped measuring this code: not a run of it.
        run->finished = true;
        Py_CLEAR(run->weakref);  // which holds the record as its callback
        return;
    }
    run->gen = gen;
    run->kind = data->measured_kind;
    run->function_id = Py_NewRef(data->measured_id);
    run->code = Py_NewRef(code);
    run->callers = callers.release();
    run->caller_function_id = caller_function_id.release();
    run->flow_id = flow_id.release();
    run->begin = begin;
    if (runs_insert(&state->code_runs, run) < 0) {
        state->lost_calls++;
        run->finished = true;
        Py_CLEAR(run->weakref);  // which holds the record as its callback
        return;
    }
    made.release();  // the table's now
    run->nested = run_enter(run);
    if (run->kind == ZEL_CODE_COROUTINE) {
        zeltaskcaller_enter(state, run->function_id, &run->task_caller);
        hold_start_context_weakly(run);
    } else {
        run->in_step = true;
    }
}

// The run's frame runs again (resumed, or thrown into); for a generator or
// an asynchronous generator that is not inside a step, a step starts.
static void resume_run(ZelNative_State* state, const ZelFrame* frame) {
    if (frame->owner != ZEL_FRAME_OWNED_BY_GENERATOR) {
        return;
    }
    ZelCodeRun* run = runs_find(&state->code_runs, zelcompat_frame_generator(frame));
    if (run == nullptr) {
        return;
    }
    (void)run_enter(run);
    if (run->kind != ZEL_CODE_COROUTINE && !run->in_step) {
        run->in_step = true;
        run->begin = zelclock_read(&state->clock);
    }
}

// What an asynchronous generator yields as an item (not what an await in it
// passes up), as the interpreter wraps it.
static inline bool is_async_item(ZelNative_State* state, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (ZEL_LIKELY(type == state->async_gen_item_type)) {
        return true;
    }
    if (state->async_gen_item_type == nullptr &&
        strcmp(type->tp_name, "async_generator_wrapped_value") == 0) {
        state->async_gen_item_type = type;
        return true;
    }
    return false;
}

// The run's frame suspends: no longer under way in the thread; a
// generator's step ends, and an asynchronous generator's when it yields an
// item (not when an await inside the step passes a value up).
static void yield_run(ZelNative_State* state, ZelCodeMarking* data, const ZelFrame* frame,
                      PyObject* value) {
    if (frame->owner != ZEL_FRAME_OWNED_BY_GENERATOR) {
        return;
    }
    ZelCodeRun* run = runs_find(&state->code_runs, zelcompat_frame_generator(frame));
    if (run == nullptr) {
        return;
    }
    run_leave(run);
    if (data->measured_kind == ZEL_CODE_COROUTINE ||
        (data->measured_kind == ZEL_CODE_ASYNC_GENERATOR &&
         (value == nullptr || !is_async_item(state, value)))) {
        return;
    }
    end_step(state, run);
}

static void end_run(ZelNative_State* state, const ZelFrame* frame, PyObject* exception) {
    if (frame->owner != ZEL_FRAME_OWNED_BY_GENERATOR) {
        return;
    }
    ZelCodeRun* run = runs_find(&state->code_runs, zelcompat_frame_generator(frame));
    if (run != nullptr) {
        finish_run(state, run, exception != nullptr ? (PyObject*)Py_TYPE(exception) : nullptr, exception);
    }
}

enum ZelCodeEvent { EVENT_START, EVENT_RESUME, EVENT_THROW, EVENT_YIELD, EVENT_RETURN, EVENT_UNWIND };

// One event of a code object: (code, offset[, value or exception]). Never
// raises into the code: what goes wrong counts a lost call at most.
template <ZelCodeEvent event>
static PyObject* on_event(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (ZEL_UNLIKELY(nargs < 1)) {
        Py_RETURN_NONE;
    }
    ZelNative_State* state = zelstate_from_module(module);
    PyObject* code = args[0];
    ZelCodeMarking* data = measured(state, code);
    if (data == nullptr || ZEL_UNLIKELY(!state->code_frames_confirmed)) {
        Py_RETURN_NONE;
    }
    if (event == EVENT_START && zelstate_running_mode(state) == ZEL_DISABLED) {
        Py_RETURN_NONE;
    }
    PyThreadState* tstate = zelcompat_thread_state_unchecked();
    const ZelFrame* frame = event_frame(state, tstate, code);
    if (frame == nullptr) {
        Py_RETURN_NONE;
    }
    PyObject* value = nargs >= 3 ? args[2] : nullptr;
    bool plain = data->measured_kind == ZEL_CODE_PLAIN;
    switch (event) {
        case EVENT_START:
            if (plain) {
                start_call(state, data, frame, code);
            } else {
                start_run(state, data, frame, code);
            }
            break;
        case EVENT_RESUME:
        case EVENT_THROW:
            if (!plain) {
                resume_run(state, frame);
            }
            break;
        case EVENT_YIELD:
            if (!plain) {
                yield_run(state, data, frame, value);
            }
            break;
        case EVENT_RETURN:
        case EVENT_UNWIND: {
            PyObject* exception = event == EVENT_UNWIND ? value : nullptr;
            if (plain) {
                end_call(state, data, frame, code, exception);
                if (event == EVENT_RETURN && value != nullptr) {
                    tell_result(state, data, code, value);
                }
            } else {
                end_run(state, frame, exception);
            }
            break;
        }
    }
    if (ZEL_UNLIKELY(tstate->current_exception != nullptr)) {
        zel_clear_error();
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Module functions

// What the code's memo remembers, forgotten: the record it leads to is no
// longer the one its calls belong in (measured under another id, or not).
static void forget_memo(ZelCodeMarking* data) {
    ZelCodeMemo* memo = data != nullptr ? (ZelCodeMemo*)data->measured_memo : nullptr;
    if (memo != nullptr) {
        memo_unlink(memo);
        ZelRemembered remembered = memo->remembered;
        memset(&memo->remembered, 0, sizeof(ZelRemembered));
        zelaccounting_forget(&remembered);
    }
}

// _code_measure(code, function_id): the code's calls are measured under the
// id (an exact str) once its events are on; returns its kind (0 plain, 1
// generator, 2 coroutine, 3 asynchronous generator).
static PyObject* code_measure(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyCode_Check(args[0]) || !PyUnicode_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_code_measure takes a code object and a str");
        return nullptr;
    }
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    int kind = zelmarking_measure(state, args[0], args[1]);
    if (kind < 0) {
        return nullptr;
    }
    forget_memo(zelmarking_peek(state, args[0]));  // perhaps another id's record
    return PyLong_FromLong(kind);
}

// _code_unmeasure(code): the code's calls are no longer measured, and what
// was remembered of it is forgotten.
static PyObject* code_unmeasure(PyObject* module, PyObject* code) {
    if (!PyCode_Check(code)) {
        PyErr_SetString(PyExc_TypeError, "Expected a code object");
        return nullptr;
    }
    ZelNative_State* state = zelstate_from_module(module);
    zelmarking_unmeasure(state, code);
    // No event of the code is seen from now on: a run of it whose frame is
    // running is no longer counted as under way, as its suspension or end
    // would not take the count back. (A plain call's count goes when the
    // stack finds its frame gone.)
    ZelCodeRuns* runs = &state->code_runs;
    for (size_t i = 0; runs->used != 0 && i < runs->capacity; i++) {
        ZelCodeRun* run = as_run(runs->slots[i]);
        if (run != nullptr && run->code == code) {
            run_leave(run);
        }
    }
    forget_memo(zelmarking_peek(state, code));
    Py_RETURN_NONE;
}

static PyObject* code_measured_id(PyObject* module, PyObject* code) {
    if (!PyCode_Check(code)) {
        PyErr_SetString(PyExc_TypeError, "Expected a code object");
        return nullptr;
    }
    ZelCodeMarking* data = measured(zelstate_from_module(module), code);
    return Py_NewRef(data != nullptr ? data->measured_id : Py_None);
}

// _code_frames_probe(gen), called from inside the running generator `gen`:
// whether the interpreter's frames are where this unit reads them (the
// generator's own frame running, in the generator, with its code; then the
// same code objects, frame by frame, as the frame objects give the
// callers). Measuring by code works only once the answer was true.
static PyObject* code_frames_probe(PyObject* module, PyObject* gen) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    if (!PyGen_CheckExact(gen)) {
        PyErr_SetString(PyExc_TypeError, "_code_frames_probe takes the running generator");
        return nullptr;
    }
    const ZelFrame* frame = zelcompat_current_frame(zelcompat_thread_state_unchecked());
    bool ok = frame != nullptr && frame == zelcompat_generator_frame(gen) &&
              frame->owner == ZEL_FRAME_OWNED_BY_GENERATOR;
    if (ok) {
        Ref code = Ref::steal((PyObject*)PyGen_GetCode((PyGenObject*)gen));
        ok = zelcompat_frame_code(frame) == code.get();
    }
    Ref current = Ref::borrow((PyObject*)PyEval_GetFrame());
    const ZelFrame* walk = frame;
    for (int depth = 0; ok && current && depth < 512; depth++) {
        walk = zelcompat_complete_frame(walk);
        Ref code = Ref::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)current.get()));
        ok = walk != nullptr && zelcompat_frame_code(walk) == code.get();
        current = Ref::steal((PyObject*)PyFrame_GetBack((PyFrameObject*)current.get()));
        walk = walk != nullptr ? walk->previous : nullptr;
    }
    if (ok && !current) {
        ok = zelcompat_complete_frame(walk) == nullptr;  // both chains end together
    }
    zel_clear_error();
    state->code_frames_confirmed = ok;
    return PyBool_FromLong(ok);
}

// _code_result_notice(notice): what is called the first time a measured
// plain function returns a generator or a coroutine (None: nothing).
static PyObject* code_result_notice(PyObject* module, PyObject* notice) {
    ZelNative_State* state = zelstate_from_module(module);
    if (!zelstate_is_live(state)) {
        return nullptr;
    }
    if (notice != Py_None && !PyCallable_Check(notice)) {
        PyErr_SetString(PyExc_TypeError, "the notice must be callable or None");
        return nullptr;
    }
    zelref_replace(&state->code_result_notice, notice != Py_None ? Py_NewRef(notice) : nullptr);
    Py_RETURN_NONE;
}

// The plain calls under way on this thread (for tests).
static PyObject* code_calls_under_way(PyObject*, PyObject*) {
    ZelCodeCalls* calls = thread_calls_if_any();
    return PyLong_FromUnsignedLong(calls != nullptr ? calls->count : 0);
}

// The generator and coroutine runs under way (for tests).
static PyObject* code_runs_under_way(PyObject* module, PyObject*) {
    return PyLong_FromSize_t(zelstate_from_module(module)->code_runs.used);
}

static PyMethodDef zelcodemonitor_methods[] = {
    {"_code_start", ZEL_FN(on_event<EVENT_START>), METH_FASTCALL,
     "The PY_START callback of measuring by code"},
    {"_code_resume", ZEL_FN(on_event<EVENT_RESUME>), METH_FASTCALL,
     "The PY_RESUME callback of measuring by code"},
    {"_code_throw", ZEL_FN(on_event<EVENT_THROW>), METH_FASTCALL,
     "The PY_THROW callback of measuring by code"},
    {"_code_yield", ZEL_FN(on_event<EVENT_YIELD>), METH_FASTCALL,
     "The PY_YIELD callback of measuring by code"},
    {"_code_return", ZEL_FN(on_event<EVENT_RETURN>), METH_FASTCALL,
     "The PY_RETURN callback of measuring by code"},
    {"_code_unwind", ZEL_FN(on_event<EVENT_UNWIND>), METH_FASTCALL,
     "The PY_UNWIND callback of measuring by code"},
    {"_code_measure", ZEL_FN(code_measure), METH_FASTCALL,
     "Measure the calls of a code object under a function id; returns its kind"},
    {"_code_unmeasure", ZEL_FN(code_unmeasure), METH_O, "Stop measuring a code object"},
    {"_code_measured_id", ZEL_FN(code_measured_id), METH_O,
     "The function id a code object is measured under, or None"},
    {"_code_frames_probe", ZEL_FN(code_frames_probe), METH_O,
     "Check the interpreter's frames from inside the running generator given"},
    {"_code_result_notice", ZEL_FN(code_result_notice), METH_O,
     "Set what is told the first time a measured function returns a generator or a coroutine"},
    {"_code_calls_under_way", ZEL_FN(code_calls_under_way), METH_NOARGS,
     "The plain calls of measured code under way on this thread"},
    {"_code_runs_under_way", ZEL_FN(code_runs_under_way), METH_NOARGS,
     "The generators and coroutines of measured code under way"},
    {nullptr, nullptr, 0, nullptr},
};

int zelcodemonitor_module_init(PyObject* module, ZelNative_State* state) {
    zelmarking_set_memo_free(memo_free);
    if (!thread_calls_keyed) {
        // One key for the process; without it a thread's stack stays when the thread ends.
        thread_calls_keyed = pthread_key_create(&thread_calls_key, free_thread_calls) == 0;
    }
    ZelTypeExtras extras = {run_slots, nullptr, 0};
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, "zel_sdk.native._CodeRun", "_CodeRun",
        "A generator or coroutine of measured code, from its first step to its end", nullptr,
        (destructor)run_dealloc, nullptr, run_members, sizeof(ZelCodeRun),
        (traverseproc)run_traverse, (inquiry)run_clear, &extras);
    if (type == nullptr) {
        return -1;
    }
    type->tp_new = nullptr;  // made by the events only
    state->code_run_type = type;
    return PyModule_AddFunctions(module, zelcodemonitor_methods);
}

int zelcodemonitor_traverse(ZelNative_State* state, visitproc visit, void* arg) {
    Py_VISIT(state->code_run_type);
    Py_VISIT(state->code_result_notice);
    for (ZelCodeMemo* memo = memos_holding; memo != nullptr; memo = memo->next) {
        if (memo->state == state) {
            int failed = zelaccounting_traverse(&memo->remembered, visit, arg);
            if (failed) {
                return failed;
            }
        }
    }
    ZelCodeRuns* runs = &state->code_runs;
    for (size_t i = 0; i < runs->capacity; i++) {
        ZelCodeRun* run = as_run(runs->slots[i]);
        Py_VISIT(run);
    }
    return 0;
}

void zelcodemonitor_module_clear(ZelNative_State* state) {
    zelcodemonitor_forget_remembered(state);
    ZelCodeRuns* runs = &state->code_runs;
    PyObject** slots = runs->slots;
    size_t capacity = runs->capacity;
    *runs = ZelCodeRuns{nullptr, 0, 0, 0};
    for (size_t i = 0; i < capacity; i++) {
        ZelCodeRun* run = as_run(slots[i]);
        if (run != nullptr) {
            run->finished = true;
            Py_DECREF(run);
        }
    }
    free(slots);
    // This thread's calls of the state go too (other threads' cannot be
    // reached from here).
    ZelCodeCalls* calls = thread_calls_if_any();
    uint32_t count = calls != nullptr ? calls->count : 0, kept = 0, dropped = 0;
    ZelCodeCall* gone = count != 0 ? (ZelCodeCall*)malloc(count * sizeof(ZelCodeCall)) : nullptr;
    if (gone != nullptr) {
        for (uint32_t i = 0; i < count; i++) {
            if (calls->calls[i].state == state) {
                gone[dropped++] = calls->calls[i];
            } else {
                calls->calls[kept++] = calls->calls[i];
            }
        }
        calls->count = kept;
        for (uint32_t i = 0; i < dropped; i++) {
            release_call(&gone[i]);
        }
        free(gone);
    }
    Py_CLEAR(state->code_run_type);
    Py_CLEAR(state->code_result_notice);
}

#else

int zelcodemonitor_module_init(PyObject*, ZelNative_State*) {
    return 0;
}

int zelcodemonitor_traverse(ZelNative_State*, visitproc, void*) {
    return 0;
}

void zelcodemonitor_module_clear(ZelNative_State*) {}

void zelcodemonitor_forget_remembered(ZelNative_State*) {}

#endif
