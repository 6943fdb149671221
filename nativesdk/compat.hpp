// One place for the differences between the CPython versions we build for
// (3.8 to 3.15). The rest of the code uses the current names only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <stddef.h>

// Member type constants: Py_T_* and Py_READONLY are public from 3.12 on,
// before that they come from structmember.h as T_* and READONLY.
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_DOUBLE T_DOUBLE
#define Py_T_LONGLONG T_LONGLONG
#define Py_T_ULONGLONG T_ULONGLONG
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

// Py_NewRef and Py_XNewRef appeared in 3.10.
#if PY_VERSION_HEX < 0x030A00A3
static inline PyObject* Py_NewRef(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}
static inline PyObject* Py_XNewRef(PyObject* obj) {
    Py_XINCREF(obj);
    return obj;
}
#endif

// The object a weak reference refers to, as a new reference: null with no
// error set when it has gone, null with an error set when `ref` is not a weak
// reference. PyWeakref_GetRef appeared in 3.13, which deprecates
// PyWeakref_GetObject (a borrowed reference).
static inline PyObject* zelcompat_weakref_get(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    return PyWeakref_GetRef(ref, &obj) < 0 ? nullptr : obj;
#else
    PyObject* obj = PyWeakref_GetObject(ref);
    return obj == nullptr || obj == Py_None ? nullptr : Py_NewRef(obj);
#endif
}

// Frame accessors appeared in 3.9; before that the fields are public.
#if PY_VERSION_HEX < 0x030900B1
static inline PyFrameObject* PyFrame_GetBack(PyFrameObject* frame) {
    Py_XINCREF(frame->f_back);
    return frame->f_back;
}
static inline PyCodeObject* PyFrame_GetCode(PyFrameObject* frame) {
    Py_INCREF(frame->f_code);
    return frame->f_code;
}
#endif

// The code-extra API was renamed PyUnstable_* in 3.12; older versions only
// have the underscore names.
#if PY_VERSION_HEX < 0x030C0000
#define PyUnstable_Eval_RequestCodeExtraIndex _PyEval_RequestCodeExtraIndex
#define PyUnstable_Code_GetExtra _PyCode_GetExtra
#define PyUnstable_Code_SetExtra _PyCode_SetExtra
#endif

// Calling a type goes through its tp_vectorcall, when set, from 3.9 on.
#if PY_VERSION_HEX >= 0x03090000
#define ZEL_HAVE_TYPE_VECTORCALL 1
#else
#define ZEL_HAVE_TYPE_VECTORCALL 0
#endif

// Objects can be resumed with a value through the am_send slot (PyIter_Send,
// which `yield from` and `await` use) from 3.10 on.
#if PY_VERSION_HEX >= 0x030A0000
#define ZEL_HAVE_AM_SEND 1
#else
#define ZEL_HAVE_AM_SEND 0
#endif

// The code flags of a generator: its code is public through PyGen_GetCode
// (a new reference) from 3.12 on, a field before.
static inline int zelcompat_generator_code_flags(PyObject* gen) {
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject* code = PyGen_GetCode((PyGenObject*)gen);
    int flags = code->co_flags;
    Py_DECREF(code);
    return flags;
#else
    return ((PyCodeObject*)((PyGenObject*)gen)->gi_code)->co_flags;
#endif
}

// The vectorcall protocol became public in 3.9; 3.8 has it under
// underscore names. A heap type takes its vectorcall, dict and weak
// reference offsets from the __vectorcalloffset__, __dictoffset__ and
// __weaklistoffset__ members only from 3.9 on; before, they are set on the
// made type.
#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#define ZEL_HEAP_TYPE_OFFSET_MEMBERS 0
#else
#define ZEL_HEAP_TYPE_OFFSET_MEMBERS 1
#endif

// Heap type instances own a reference to their type from 3.8 on, so every
// dealloc drops it; a collected heap type's traverse visits it from 3.9 on.
#if PY_VERSION_HEX >= 0x03090000
#define ZEL_VISIT_HEAP_TYPE(self) Py_VISIT(Py_TYPE(self))
#else
#define ZEL_VISIT_HEAP_TYPE(self) ((void)0)
#endif

// The module's entry point, exported by name. PyMODINIT_FUNC marks it
// visible only from 3.9 on, and the build hides every other symbol.
#define ZEL_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*

// The raised exception as one object: PyErr_GetRaisedException and
// PyErr_SetRaisedException appeared in 3.12 (and PyErr_Fetch was deprecated);
// before, the exception is the normalized value carrying its traceback.
#if PY_VERSION_HEX < 0x030C0000
static inline PyObject* PyErr_GetRaisedException(void) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}
static inline void PyErr_SetRaisedException(PyObject* exc) {
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
}
#endif

// Whether this is the thread that runs signal handlers and pending calls.
// 3.13 still exports _PyOS_IsMainThread but declares it in an internal header
// only.
#if PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
#endif

// Sending into an iterator with its outcome as a result (PyIter_Send)
// appeared in 3.10 with am_send; before, a send is the generator's own or a
// call of send(), and a return is the StopIteration it raises.
#if PY_VERSION_HEX < 0x030A0000
typedef enum { PYGEN_RETURN = 0, PYGEN_ERROR = -1, PYGEN_NEXT = 1 } PySendResult;
static inline PySendResult PyIter_Send(PyObject* iter, PyObject* arg, PyObject** presult) {
    PyObject* result;
    if (PyGen_CheckExact(iter) || PyCoro_CheckExact(iter)) {
        result = _PyGen_Send((PyGenObject*)iter, arg);
    } else if (arg == Py_None && Py_TYPE(iter)->tp_iternext != nullptr) {
        result = Py_TYPE(iter)->tp_iternext(iter);
    } else {
        result = PyObject_CallMethod(iter, "send", "O", arg);
    }
    if (result != nullptr) {
        *presult = result;
        return PYGEN_NEXT;
    }
    if (_PyGen_FetchStopIterationValue(presult) == 0) {
        return PYGEN_RETURN;
    }
    *presult = nullptr;
    return PYGEN_ERROR;
}
#endif

// Whether the collector tracks an object: a function from 3.9 on.
#if PY_VERSION_HEX < 0x03090000
static inline int PyObject_GC_IsTracked(PyObject* obj) {
    return PyObject_IS_GC(obj) && _PyObject_GC_IS_TRACKED(obj);
}
#endif

// ---------------------------------------------------------------------------
// 3.14 and 3.15
//
// Checked against their headers: nothing used here is deprecated in either
// (the None-reading member kind, deprecated since 3.12, is a getter now);
// _PyOS_IsMainThread above is still exported and declared internally only.

// The C stack the interpreter keeps for itself at the bottom of a thread's
// stack: from 3.14 on it refuses calls within 32 KiB of the bottom (64 KiB in
// debug builds); before, it checks no stack bound of its own.
#if PY_VERSION_HEX >= 0x030E0000
#define ZEL_INTERPRETER_STACK_RESERVE (32 * 1024)
#else
#define ZEL_INTERPRETER_STACK_RESERVE 0
#endif

// A dictionary look-up with the key's hash already known (borrowed result,
// null with an error set when comparing fails). Before 3.14 only the private
// _PyDict_GetItem_KnownHash skips hashing the key tuple again; from 3.14 on a
// tuple keeps its hash once computed, so the public look-up reads it back
// for the same cost.
#if PY_VERSION_HEX < 0x030E0000
static inline PyObject* zelcompat_dict_get_known_hash(PyObject* dict, PyObject* key,
                                                      Py_hash_t hash) {
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}
#else
static inline PyObject* zelcompat_dict_get_known_hash(PyObject* dict, PyObject* key, Py_hash_t) {
    return PyDict_GetItemWithError(dict, key);
}
#endif

// The context a thread runs in, and its mapping of variables. The layouts
// are those of CPython's context object, its immutable mapping and the
// mapping's bitmap node, the same from 3.8 to 3.15; the task caller unit
// checks them on the running interpreter (type names, a probe) before it
// relies on them, and does without them otherwise.
struct ZelContextLayout {
    PyObject_HEAD
    PyObject* ctx_prev;
    PyObject* ctx_vars;
};

struct ZelHamtLayout {
    PyObject_HEAD
    PyObject* h_root;
    PyObject* h_weakreflist;
    Py_ssize_t h_count;
};

struct ZelHamtBitmapLayout {
    PyObject_VAR_HEAD
    uint32_t b_bitmap;
    PyObject* b_array[1];
};

// Null until the thread first needs a context.
static inline PyObject* zelcompat_current_context(void) {
    return PyThreadState_Get()->context;
}

static inline PyObject* zelcompat_context_vars(PyObject* context) {
    return ((ZelContextLayout*)context)->ctx_vars;
}

// The 32-bit hash the mapping files a key under.
static inline uint32_t zelcompat_hamt_hash(Py_hash_t hash) {
#if SIZEOF_PY_HASH_T <= 4
    return (uint32_t)hash;
#else
    int32_t folded = (int32_t)(hash & 0xffffffffl) ^ (int32_t)(hash >> 32);
    return (uint32_t)(folded == -1 ? -2 : folded);
#endif
}

// The hash an exact str keeps once computed, or -1 (also for any other
// object). The field is the same from 3.8 to 3.15.
static inline Py_hash_t zelcompat_cached_str_hash(PyObject* obj) {
    return PyUnicode_CheckExact(obj) ? ((PyASCIIObject*)obj)->hash : -1;
}

// Types whose attributes cannot be set: from 3.10 on a flag, which the
// interpreter's specializing look-ups (3.11 on) ask of a descriptor's type
// before they cache it.
#ifdef Py_TPFLAGS_IMMUTABLETYPE
#define ZEL_TPFLAGS_IMMUTABLETYPE Py_TPFLAGS_IMMUTABLETYPE
#else
#define ZEL_TPFLAGS_IMMUTABLETYPE 0
#endif

// ---------------------------------------------------------------------------
// Walking the thread's frames without frame objects
//
// From 3.11 on a frame is a record on the thread's own stack, and the frame
// object Python code sees is made for it only when asked for
// (PyEval_GetFrame, PyFrame_GetBack): an allocation, and a release when the
// frame ends, on every monitored call made from a new frame. Caller capture
// reads the records themselves: the code each runs and the one below it,
// skipping those the interpreter does not show (the entry frames of calls
// from C, frames whose code has not started), as PyFrame_GetBack does. The
// layouts are the first fields of each version's record, of the frame
// object (its pointer to its record) and of the thread state (the current
// record), read off each version's internal headers; the caller capture
// unit checks on the running interpreter that walking them names the very
// codes the frame objects do before it relies on them. Before 3.11 a frame
// is a frame object, and the walk follows f_back.

#if PY_VERSION_HEX >= 0x030B0000 && !defined(Py_GIL_DISABLED)
#define ZEL_HAVE_FRAME_RECORDS 1

#if PY_VERSION_HEX < 0x030C0000
struct ZelFrameRecord {
    PyObject* f_func;
    PyObject* f_globals;
    PyObject* f_builtins;
    PyObject* f_locals;
    PyObject* f_code;
    PyObject* frame_obj;
    ZelFrameRecord* previous;
    const char* instr;  // the code unit before the next one
    int stacktop;
    bool is_entry;
    char owner;
};
#elif PY_VERSION_HEX < 0x030E0000
struct ZelFrameRecord {
    PyObject* f_executable;  // a code object (3.13: or something else for shims)
    ZelFrameRecord* previous;
    PyObject* f_funcobj;
    PyObject* f_globals;
    PyObject* f_builtins;
    PyObject* f_locals;
    PyObject* frame_obj;
    const char* instr;
    int stacktop;
    uint16_t return_offset;
    char owner;
};
#else
struct ZelFrameRecord {
    uintptr_t f_executable;  // a tagged reference: the low bits are flags
    ZelFrameRecord* previous;
    uintptr_t f_funcobj;
    PyObject* f_globals;
    PyObject* f_builtins;
    PyObject* f_locals;
    PyObject* frame_obj;
    const char* instr;
    void* stackpointer;
    uint16_t return_offset;
    char owner;
};
#endif

struct ZelFrameObjectLayout {
    PyObject_HEAD
    PyFrameObject* f_back;
    ZelFrameRecord* f_frame;
};

enum {
    ZEL_RECORD_OWNED_BY_THREAD = 0,
    ZEL_RECORD_OWNED_BY_GENERATOR = 1,
    ZEL_RECORD_OWNED_BY_FRAME_OBJECT = 2,
    // 3.12 on: owners from here up are the interpreter's own records (the
    // entry frames of calls from C; 3.14 on also its own shims).
    ZEL_RECORD_OWNED_BY_INTERPRETER = 3,
};

// The code a record runs (borrowed), or null when it runs no code object.
static inline PyObject* zelcompat_record_code(const ZelFrameRecord* record) {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* code = record->f_code;
#elif PY_VERSION_HEX < 0x030E0000
    PyObject* code = record->f_executable;
#else
    PyObject* code = (PyObject*)(record->f_executable & ~(uintptr_t)3);
#endif
    return code != nullptr && PyCode_Check(code) ? code : nullptr;
}

// Whether Python code sees the record as a frame (PyFrame_GetBack skips the
// others).
static inline bool zelcompat_record_shown(const ZelFrameRecord* record) {
#if PY_VERSION_HEX >= 0x030C0000
    if (record->owner >= ZEL_RECORD_OWNED_BY_INTERPRETER) {
        return false;
    }
#endif
    PyObject* code = zelcompat_record_code(record);
    if (code == nullptr) {
        return false;
    }
    if (record->owner == ZEL_RECORD_OWNED_BY_GENERATOR) {
        return true;
    }
    PyCodeObject* co = (PyCodeObject*)code;
    return record->instr >= co->co_code_adaptive + 2 * (Py_ssize_t)co->_co_firsttraceable;
}

// The first record from `record` on that Python code sees, or null.
static inline ZelFrameRecord* zelcompat_first_shown(ZelFrameRecord* record) {
    while (record != nullptr && !zelcompat_record_shown(record)) {
        record = record->previous;
    }
    return record;
}

// The thread's current record that Python code sees (what PyEval_GetFrame
// is made for), or null.
static inline ZelFrameRecord* zelcompat_current_record(void) {
    PyThreadState* tstate = PyThreadState_Get();
#if PY_VERSION_HEX < 0x030D0000
    return zelcompat_first_shown((ZelFrameRecord*)tstate->cframe->current_frame);
#else
    return zelcompat_first_shown((ZelFrameRecord*)tstate->current_frame);
#endif
}

// The record of a frame object while its frame runs on a thread's stack;
// null once it has ended (the object then keeps the frame itself, and its
// f_back the caller it had).
static inline ZelFrameRecord* zelcompat_frame_record(PyFrameObject* frame) {
    ZelFrameRecord* record = ((ZelFrameObjectLayout*)frame)->f_frame;
    return record != nullptr && record->owner != ZEL_RECORD_OWNED_BY_FRAME_OBJECT ? record : nullptr;
}
#else
#define ZEL_HAVE_FRAME_RECORDS 0
#endif

// Whether `with` binds the __enter__ and __exit__ it looks up (a new bound
// method each, for a method descriptor) or, from 3.14 on, looks them up as
// unbound methods and calls them with the object.
#if PY_VERSION_HEX >= 0x030E0000
#define ZEL_WITH_BINDS_METHODS 0
#else
#define ZEL_WITH_BINDS_METHODS 1
#endif

// ---------------------------------------------------------------------------
// 3.12 and later: the frames of running code, for measuring by code object
//
// sys.monitoring hands a callback the code object and an offset, not the
// frame. Telling which call or generator an event belongs to, and who called
// it, needs the interpreter's own frame records: the layouts below are those
// of CPython's interpreter frame and of the head of its generator objects
// (checked against each interpreter's internal headers, 3.12 to 3.15, GIL
// builds). The code monitor checks them on the running interpreter (a probe
// from inside a generator, compared with the frame objects) before it uses
// them, and every event checks that the frame running is the event's code.
// Later interpreters, whose layouts nobody has read yet, measure with the
// wrapper.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x03100000 && !defined(Py_GIL_DISABLED)
#define ZEL_HAVE_CODE_EVENTS 1

struct ZelFrame {
    uintptr_t executable;  // the code object (from 3.14 on, a tagged reference)
    const ZelFrame* previous;
    void* funcobj;
    void* globals;
    void* builtins;
    void* locals;
    void* frame_obj;
    const char* instr_ptr;  // 3.12: the previous instruction
#if PY_VERSION_HEX >= 0x030E0000
    void* stackpointer;
#else
    int stacktop;
#endif
    uint16_t return_offset;
    char owner;
};

// Who owns a frame: a generator embeds its own; from 3.12 to 3.13 owner 3
// marks the entry frames C code pushes (FRAME_OWNED_BY_CSTACK), from 3.14
// on 3 and 4 (the interpreter's and the C stack's): none runs Python code.
enum : char {
    ZEL_FRAME_OWNED_BY_GENERATOR = 1,
    ZEL_FRAME_FIRST_SHIM_OWNER = 3,
};

// The head every generator, coroutine and asynchronous generator object
// shares, up to the frame it embeds.
struct ZelGeneratorLayout {
    PyObject_HEAD
    PyObject* weakreflist;
    PyObject* name;
    PyObject* qualname;
    _PyErr_StackItem exc_state;
    PyObject* origin_or_finalizer;
    char hooks_inited;
    char closed;
    char running_async;
    int8_t frame_state;
    ZelFrame iframe;
};

// The calling thread's state (null: none), with no check.
static inline PyThreadState* zelcompat_thread_state_unchecked(void) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyThreadState_UncheckedGet();
#else
    return PyThreadState_GetUnchecked();
#endif
}

// The frame running on a thread (null: none).
static inline const ZelFrame* zelcompat_current_frame(PyThreadState* tstate) {
    if (tstate == nullptr) {
        return nullptr;
    }
#if PY_VERSION_HEX < 0x030D0000
    return (const ZelFrame*)tstate->cframe->current_frame;
#else
    return (const ZelFrame*)tstate->current_frame;
#endif
}

static inline PyObject* zelcompat_frame_code(const ZelFrame* frame) {
    return (PyObject*)(frame->executable & ~(uintptr_t)3);
}

// Frames that run no code of their own (entry frames) or have not started
// yet: the interpreter skips them when it gives a frame's caller.
static inline bool zelcompat_frame_is_incomplete(const ZelFrame* frame) {
    if (frame->owner >= ZEL_FRAME_FIRST_SHIM_OWNER) {
        return true;
    }
    if (frame->owner == ZEL_FRAME_OWNED_BY_GENERATOR) {
        return false;
    }
    PyCodeObject* code = (PyCodeObject*)zelcompat_frame_code(frame);
    return frame->instr_ptr < code->co_code_adaptive + 2 * (size_t)code->_co_firsttraceable;
}

// The nearest frame at or above `frame` that runs code (null: none).
static inline const ZelFrame* zelcompat_complete_frame(const ZelFrame* frame) {
    while (frame != nullptr && zelcompat_frame_is_incomplete(frame)) {
        frame = frame->previous;
    }
    return frame;
}

// A generator's embedded frame, and the generator of such a frame.
static inline const ZelFrame* zelcompat_generator_frame(PyObject* gen) {
    return &((ZelGeneratorLayout*)gen)->iframe;
}

static inline PyObject* zelcompat_frame_generator(const ZelFrame* frame) {
    return (PyObject*)((const char*)frame - offsetof(ZelGeneratorLayout, iframe));
}
#else
#define ZEL_HAVE_CODE_EVENTS 0
#endif
