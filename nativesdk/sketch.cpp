#include "sketch.hpp"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "moduleutils.hpp"
#include "ref.hpp"

void zelsketch_init(ZelSketchData* sketch, double bin_width) {
    sketch->bin_width = bin_width;
    sketch->log_bin_width = log(bin_width);
    sketch->index_shift = 0;
    sketch->pending = nullptr;
    sketch->pending_size = 0;
    sketch->list_untracked = false;
    sketch->last_slot = nullptr;
    sketch->data = PyList_New(0);
}

// The list goes back to the collector once no count waits.
static void end_pending(ZelSketchData* sketch) {
    PyMem_Free(sketch->pending);
    sketch->pending = nullptr;
    sketch->pending_size = 0;
    sketch->last_slot = nullptr;
    if (sketch->list_untracked) {
        sketch->list_untracked = false;
        PyObject* list = sketch->data;
        if (list != nullptr && !PyObject_GC_IsTracked(list)) {
            PyObject_GC_Track(list);
        }
    }
}

// Drops the pending counts: for a list that goes away unread (no one else
// holds it).
static void forget_pending(ZelSketchData* sketch) {
    end_pending(sketch);
}

int zelsketch_flush(ZelSketchData* sketch) {
    uint32_t* pending = sketch->pending;
    if (ZEL_LIKELY(pending == nullptr)) {
        return 0;
    }
    // Nothing but the sketch could reach the list since the counts began to
    // wait (the setter and __init__ drop them with the list they replace):
    // it is the same list, of the same size, of exact ints with room.
    PyObject* list = sketch->data;
    for (Py_ssize_t i = 0; i < sketch->pending_size; i++) {
        if (pending[i] == 0) {
            continue;
        }
        PyObject* item = PyList_GET_ITEM(list, i);
        int overflow = 0;
        long count = PyLong_AsLongAndOverflow(item, &overflow) + (long)pending[i];
        PyObject* updated = PyLong_FromLong(count);
        if (updated == nullptr) {
            return -1;
        }
        (void)PyList_SetItem(list, i, updated);  // releases an exact int: no Python code
        pending[i] = 0;
    }
    end_pending(sketch);
    return 0;
}

ZelSketchData* zelsketch_new(ZelNative_State* state, double bin_width) {
    ZelSketchData* sketch = PyObject_GC_New(ZelSketchData, state->sketchdata_type);
    if (sketch == nullptr) {
        return nullptr;
    }
    zelsketch_init(sketch, bin_width);
    if (sketch->data == nullptr) {
        Py_DECREF(sketch);
        return nullptr;
    }
    PyObject_GC_Track(sketch);
    return sketch;
}

// Buckets of whole numbers for one bin width.
//
// zelsketch_add files a value v in bucket floor(log(v) / log_bin_width). For the
// bin width of the aggregations' sketches, and values that are whole numbers
// from 1 to 2^44 (the durations of calls shorter than about five hours), this
// table gives the same bucket without a logarithm: it holds the smallest
// whole number the formula puts in each bucket, found with the formula
// itself. Below 2^44 the logarithms of two consecutive whole numbers differ
// by more than 1e-13 relative, far beyond the formula's rounding (a few parts
// in 1e16), so the formula never goes down from one whole number to the
// next: each bucket holds one unbroken run of them, and the table is exact.
namespace {

constexpr int WHOLE_BITS = 44;
constexpr double WHOLE_LIMIT = (double)(1ULL << WHOLE_BITS);

struct WholeBuckets {
    double log_bin_width;
    int count;                           // buckets that start below 2^44
    int64_t start[WHOLE_BITS * 4 + 8];   // start[k]: the smallest whole number in bucket k
    int bucket_of_bits[WHOLE_BITS + 1];  // the bucket of 2^(b-1), for bit length b
};

inline int64_t formula_bucket(double log_bin_width, int64_t value) {
    return (int64_t)floor(log((double)value) / log_bin_width);
}

WholeBuckets make_whole_buckets(double bin_width) {
    WholeBuckets table{};
    table.log_bin_width = log(bin_width);
    double lw = table.log_bin_width;
    table.start[0] = 1;
    int k = 1;
    for (;; k++) {
        int64_t guess = (int64_t)ceil(exp((double)k * lw));
        while (guess > 1 && formula_bucket(lw, guess - 1) >= k) {
            guess--;
        }
        while (formula_bucket(lw, guess) < k) {
            guess++;
        }
        if (guess >= (int64_t)1 << WHOLE_BITS) {
            break;
        }
        table.start[k] = guess;
    }
    table.count = k;
    for (int b = 1; b <= WHOLE_BITS; b++) {
        table.bucket_of_bits[b] = (int)formula_bucket(lw, (int64_t)1 << (b - 1));
    }
    return table;
}

const WholeBuckets& duration_buckets() {
    static const WholeBuckets table = make_whole_buckets(1.2);
    return table;
}

// The bucket of a whole number from 1 to 2^44 - 1.
inline int64_t whole_bucket(const WholeBuckets& table, int64_t value) {
    int k = table.bucket_of_bits[64 - __builtin_clzll((unsigned long long)value)];
    while (k + 1 < table.count && table.start[k + 1] <= value) {
        k++;
    }
    return k;
}

}  // namespace

static int sketch_range_error(void) {
    PyErr_SetString(PyExc_ValueError, "Value out of the sketch's range");
    return -1;
}

// Adds `count` zeros at the end of the list, or with `at_front` before its
// first item. Appending grows the item array alone and allocates no object
// the collector could run on, so no Python code runs. On failure the list is
// as it was.
static int grow_with_zeros(PyObject* list, Py_ssize_t count, bool at_front) {
    Py_ssize_t size = PyList_GET_SIZE(list);
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyList_Append(list, zero.get()) < 0) {
            // Dropping the zeros added so far releases ints alone.
            (void)PyList_SetSlice(list, size, PyList_GET_SIZE(list), nullptr);
            return -1;
        }
    }
    if (at_front) {
        PyObject** items = PySequence_Fast_ITEMS(list);
        std::rotate(items, items + size, items + size + count);
    }
    return 0;
}

// Whether every item of the list is an exact int from 0 to a bound that
// leaves room for every count the pending array can add.
static bool holds_counts_with_room(PyObject* list, Py_ssize_t size) {
    for (Py_ssize_t i = 0; i < size; i++) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyLong_CheckExact(item)) {
            return false;
        }
        int overflow = 0;
        long count = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0 || count < 0 || count > LONG_MAX - (long)UINT32_MAX) {
            return false;
        }
    }
    return true;
}

// Counts one value at `position` of data in the pending array, when that is
// sound: the sketch holds the only reference to the list but for the
// caller's, and (checked when the array is made) its items are counts with
// room. The list is then taken out of the collector's hands until the flush.
// Otherwise the add goes into the list.
static bool add_pending(ZelSketchData* sketch, PyObject* list, Py_ssize_t size,
                        Py_ssize_t position) {
    if (Py_REFCNT(list) != 2) {
        return false;
    }
    if (sketch->pending == nullptr) {
        if (!holds_counts_with_room(list, size)) {
            return false;
        }
        sketch->pending = (uint32_t*)PyMem_Calloc((size_t)size, sizeof(uint32_t));
        if (sketch->pending == nullptr) {
            return false;
        }
        sketch->pending_size = size;
        if (PyObject_GC_IsTracked(list)) {
            PyObject_GC_UnTrack(list);
            sketch->list_untracked = true;
        }
    } else if (ZEL_UNLIKELY(sketch->pending_size != size)) {
        return false;
    }
    uint32_t* slot = &sketch->pending[position];
    if (ZEL_UNLIKELY(*slot == UINT32_MAX)) {
        return false;
    }
    ++*slot;
    sketch->last_slot = slot;
    return true;
}

int zelsketch_add(ZelSketchData* sketch, double value) {
    if (ZEL_UNLIKELY(!isfinite(value))) {
        PyErr_SetString(PyExc_ValueError, "Value must be finite");
        return -1;
    }
    // Held for the whole update, whatever replaces sketch->data meanwhile.
    Ref data = Ref::borrow(sketch->data);
    if (ZEL_UNLIKELY(!data || !PyList_Check(data.get()))) {
        PyErr_SetString(PyExc_TypeError, "Sketch data must be a list");
        return -1;
    }
    PyObject* list = data.get();
    int64_t bin_index;
    const WholeBuckets& whole = duration_buckets();
    if (ZEL_LIKELY(value >= 1.0 && value < WHOLE_LIMIT && value == floor(value) &&
                   sketch->log_bin_width == whole.log_bin_width)) {
        bin_index = whole_bucket(whole, (int64_t)value);
    } else {
        double quotient = floor(log(value) / sketch->log_bin_width);
        // Also refuses NaN and the infinities of a width of exactly 1.
        if (ZEL_UNLIKELY(!(quotient >= (double)INT32_MIN && quotient <= (double)INT32_MAX))) {
            return sketch_range_error();
        }
        bin_index = (int64_t)quotient;
    }
    Py_ssize_t size = PyList_GET_SIZE(list);

    if (sketch->index_shift == 0 && size == 0) {
        // The first value opens the run at its own bucket.
        Ref one = Ref::steal(PyLong_FromLong(1));
        if (!one || PyList_Append(list, one.get()) < 0) {
            return -1;
        }
        sketch->index_shift = bin_index;
        return 0;
    }

    int64_t shifted;
    if (__builtin_sub_overflow(bin_index, sketch->index_shift, &shifted)) {
        return sketch_range_error();
    }
    // Growth is bounded before any size is computed, so nothing below can
    // overflow; a run already wider than the bound keeps counting inside.
    if (shifted < 0 || shifted >= (int64_t)size) {
        if (ZEL_UNLIKELY(shifted < -ZEL_SKETCH_MAX_BUCKETS || shifted >= ZEL_SKETCH_MAX_BUCKETS)) {
            return sketch_range_error();
        }
        int64_t new_size = shifted < 0 ? (int64_t)size - shifted : shifted + 1;
        if (ZEL_UNLIKELY(new_size > ZEL_SKETCH_MAX_BUCKETS)) {
            return sketch_range_error();
        }
    }

    if (shifted >= 0 && shifted < (int64_t)size &&
        add_pending(sketch, list, size, (Py_ssize_t)shifted)) {
        return 0;
    }
    // Into the list itself, the pending counts first.
    if (ZEL_UNLIKELY(sketch->pending != nullptr) && zelsketch_flush(sketch) < 0) {
        return -1;
    }
    long old_count = 0;
    if (shifted >= 0 && shifted < (int64_t)size) {
        PyObject* item = PyList_GET_ITEM(list, shifted);
        if (ZEL_UNLIKELY(!PyLong_Check(item))) {
            PyErr_SetString(PyExc_TypeError, "Sketch data must hold ints");
            return -1;
        }
        old_count = PyLong_AsLong(item);
        if (ZEL_UNLIKELY(old_count == -1 && PyErr_Occurred())) {
            return -1;
        }
        if (ZEL_UNLIKELY(old_count == LONG_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "Sketch count overflow");
            return -1;
        }
    }
    // The new count is made before the list grows, so that a failure leaves
    // the run exactly as it was.
    PyObject* new_count = PyLong_FromLong(old_count + 1);
    if (ZEL_UNLIKELY(new_count == nullptr)) {
        return -1;
    }
    Py_ssize_t position = (Py_ssize_t)shifted;
    if (shifted < 0) {
        if (grow_with_zeros(list, (Py_ssize_t)-shifted, true) < 0) {
            Py_DECREF(new_count);
            return -1;
        }
        sketch->index_shift = bin_index;
        position = 0;
    } else if (shifted >= (int64_t)size) {
        if (grow_with_zeros(list, (Py_ssize_t)(shifted - size + 1), false) < 0) {
            Py_DECREF(new_count);
            return -1;
        }
    }
    // Steals new_count; releasing the old item is the last thing done.
    return PyList_SetItem(list, position, new_count);
}

static int ZelSketchData_init(ZelSketchData* self, PyObject* args, PyObject*) {
    double bin_width;
    if (!PyArg_ParseTuple(args, "d", &bin_width)) {
        PyErr_SetString(PyExc_TypeError, "Invalid arguments");
        return -1;
    }
    if (bin_width <= 0) {
        PyErr_SetString(PyExc_ValueError, "Initial bin width must be positive");
        return -1;
    }
    if (!isfinite(bin_width) || bin_width == 1.0) {
        PyErr_SetString(PyExc_ValueError, "Bin width must be finite and not 1");
        return -1;
    }
    PyObject* old = self->data;
    forget_pending(self);
    zelsketch_init(self, bin_width);
    Py_XDECREF(old);
    return self->data != nullptr ? 0 : -1;
}

// add(value): exactly one positional number, converted as the "d" format
// converts it, without building an argument tuple.
static PyObject* ZelSketchData_add(ZelSketchData* self, PyObject* const* args, Py_ssize_t nargs) {
    double value = -1.0;
    if (nargs == 1) {
        value = PyFloat_AsDouble(args[0]);
    }
    if (nargs != 1 || (value == -1.0 && PyErr_Occurred())) {
        PyErr_SetString(PyExc_TypeError, "Invalid arguments");
        return nullptr;
    }
    if (value <= 0) {
        PyErr_SetString(PyExc_ValueError, "Value must be positive");
        return nullptr;
    }
    if (zelsketch_add(self, value) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static int ZelSketchData_clear(ZelSketchData* self) {
    forget_pending(self);
    Py_CLEAR(self->data);
    return 0;
}

static void ZelSketchData_dealloc(ZelSketchData* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    forget_pending(self);
    Py_CLEAR(self->data);
    type->tp_free((PyObject*)self);
    Py_DECREF(type);
}

// `data` hands out the sketch's own list, its pending counts moved in first.
static PyObject* ZelSketchData_get_data(ZelSketchData* self, void*) {
    if (self->data == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "data");
        return nullptr;
    }
    if (zelsketch_flush(self) < 0) {
        return nullptr;
    }
    return Py_NewRef(self->data);
}

// Pending counts exist only while no one else holds the list being
// replaced, so they go with it.
static int ZelSketchData_set_data(ZelSketchData* self, PyObject* value, void*) {
    if (value == nullptr && self->data == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "data");
        return -1;
    }
    forget_pending(self);
    zelref_replace(&self->data, Py_XNewRef(value));
    return 0;
}

// data can be set from Python to a list that holds the sketch. A list with
// counts waiting holds ints alone, and is out of every other hand.
static int ZelSketchData_traverse(ZelSketchData* self, visitproc visit, void* arg) {
    ZEL_VISIT_HEAP_TYPE(self);
    if (self->pending == nullptr) {
        Py_VISIT(self->data);
    }
    return 0;
}

static PyMethodDef ZelSketchData_methods[] = {
    {"add", (PyCFunction)(void (*)(void))ZelSketchData_add, METH_FASTCALL,
     "Add a value to the sketch"},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef ZelSketchData_members[] = {
    {nullptr, 0, 0, 0, nullptr},
};

// The numbers refuse a value without storing anything.
static PyGetSetDef ZelSketchData_getsets[] = {
    ZEL_NUMERIC_ATTRIBUTE(ZelSketchData, bin_width, double),
    ZEL_NUMERIC_ATTRIBUTE(ZelSketchData, index_shift, int64),
    {"data", (getter)ZelSketchData_get_data, (setter)ZelSketchData_set_data, "data", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int zelsketch_initialize_type(PyObject* module) {
    ZelTypeExtras extras = {nullptr, ZelSketchData_getsets, 0};
    PyTypeObject* type = zelmoduleutils_initialize_type(
        module, "zel_sdk.native.SketchData", "SketchData", "SketchData object",
        (initproc)ZelSketchData_init, (destructor)ZelSketchData_dealloc, ZelSketchData_methods,
        ZelSketchData_members, sizeof(ZelSketchData), (traverseproc)ZelSketchData_traverse,
        (inquiry)ZelSketchData_clear, &extras);
    if (type == nullptr) {
        return -1;
    }
    zelstate_from_module(module)->sketchdata_type = type;
    return 0;
}
