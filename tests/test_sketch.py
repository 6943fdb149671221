"""Tests of the log-bucket histogram ``SketchData``."""

import collections
import math
import random
import sys
import threading

import pytest

from zel_sdk import native

from helpers import (
    FIRST_UNCACHED_INT,
    References,
    assert_no_leak,
    in_threads,
    reference_counts,
    with_failing_allocation,
)

SketchData = native.SketchData

INF = float("inf")
NAN = float("nan")
MAX_SPAN = 65536

INVALID = "Invalid arguments"
NOT_POSITIVE_WIDTH = "Initial bin width must be positive"
BAD_WIDTH = "Bin width must be finite and not 1"
NOT_POSITIVE = "Value must be positive"
NOT_FINITE = "Value must be finite"
OUT_OF_RANGE = "Value out of the sketch's range"
NOT_A_LIST = "Sketch data must be a list"
NOT_INTS = "Sketch data must hold ints"


def bucket(width, value):
    """Bucket index of ``value``: floor(ln value / ln width) in doubles."""
    return math.floor(math.log(float(value)) / math.log(float(width)))


def mid_bucket_value(width, index):
    """A value in the middle of bucket ``index``, far from either boundary."""
    value = math.exp((index + 0.5) * math.log(width))
    assert bucket(width, value) == index
    return value


def counts(sketch):
    """Bucket index -> count for the non-empty buckets of ``sketch``."""
    return {sketch.index_shift + p: c for p, c in enumerate(sketch.data) if c}


def snapshot(sketch):
    return sketch.bin_width, sketch.index_shift, list(sketch.data)


def assert_well_formed(sketch, expected):
    """``sketch`` holds exactly the bucket counts ``expected`` in one run."""
    data = sketch.data
    assert counts(sketch) == dict(expected)
    assert all(type(item) is int for item in data)
    if expected:
        assert data[0] != 0 and data[-1] != 0
        assert len(data) == max(expected) - min(expected) + 1
        assert sketch.index_shift == min(expected)
    assert len(data) <= MAX_SPAN


def filled(width, values):
    sketch = SketchData(width)
    for value in values:
        sketch.add(value)
    return sketch


def _without_data():
    sketch = filled(2.0, [5])
    del sketch.data
    return sketch


def _with_data(value):
    sketch = filled(2.0, [5])
    sketch.data = value
    return sketch


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class TestInit:
    @pytest.mark.parametrize(
        "args, kwargs, width",
        [
            ((2,), {}, 2.0),
            ((2.0,), {"x": 1}, 2.0),
            ((1.2,), {}, 1.2),
            ((0.5,), {}, 0.5),
            ((FloatLike(3.5),), {}, 3.5),
            ((1e-300,), {}, 1e-300),
            ((1e300,), {}, 1e300),
        ],
    )
    def test_accepted(self, args, kwargs, width):
        sketch = SketchData(*args, **kwargs)
        assert type(sketch.bin_width) is float and sketch.bin_width == width
        assert sketch.index_shift == 0
        assert type(sketch.data) is list and sketch.data == []
        assert sketch._module is native
        sketch.add(3.0)
        sketch.add(7.0)
        expected = collections.Counter([bucket(width, 3.0), bucket(width, 7.0)])
        assert_well_formed(sketch, expected)

    @pytest.mark.parametrize(
        "args, kwargs, error, message",
        [
            ((), {}, TypeError, INVALID),
            ((), {"bin_width": 2.0}, TypeError, INVALID),
            (("a",), {}, TypeError, INVALID),
            ((None,), {}, TypeError, INVALID),
            ((2.0, 3.0), {}, TypeError, INVALID),
            ((0,), {}, ValueError, NOT_POSITIVE_WIDTH),
            ((-0.0,), {}, ValueError, NOT_POSITIVE_WIDTH),
            ((-1.5,), {}, ValueError, NOT_POSITIVE_WIDTH),
            ((-INF,), {}, ValueError, NOT_POSITIVE_WIDTH),
            ((1,), {}, ValueError, BAD_WIDTH),
            ((1.0,), {}, ValueError, BAD_WIDTH),
            ((NAN,), {}, ValueError, BAD_WIDTH),
            ((INF,), {}, ValueError, BAD_WIDTH),
        ],
    )
    def test_rejected(self, args, kwargs, error, message):
        with pytest.raises(error) as info:
            SketchData(*args, **kwargs)
        assert str(info.value) == message

        # A rejected re-initialisation leaves a live sketch as it was.
        sketch = filled(2.0, [5, 20, 1])
        data = sketch.data
        before = snapshot(sketch)
        with pytest.raises(error) as info:
            sketch.__init__(*args, **kwargs)
        assert str(info.value) == message
        assert snapshot(sketch) == before
        assert sketch.data is data
        sketch.add(6)
        assert counts(sketch) == {0: 1, 2: 2, 4: 1}

    def test_reinit_starts_over_and_old_list_stays_valid(self):
        sketch = filled(2.0, [5, 20, 1])
        old = sketch.data
        sketch.__init__(0.5)
        assert sketch.bin_width == 0.5
        assert sketch.index_shift == 0
        assert sketch.data == [] and sketch.data is not old
        # The sketch gave up its reference; the reader's list is intact.
        assert reference_counts(old) == [1]
        assert old == [1, 0, 1, 0, 1]
        # Bucketing follows the new width.
        sketch.add(4)
        assert counts(sketch) == {-2: 1}

    def test_init_on_bare_instance(self):
        sketch = SketchData.__new__(SketchData)
        sketch.__init__(2.0)
        sketch.add(5)
        assert (sketch.index_shift, sketch.data) == (2, [1])

    def test_instances_release_their_type(self):
        # Every instance holds a reference to its heap type; a record that
        # is not freed (failed construction included) keeps it for good.
        def churn():
            SketchData(2.0).add(3.0)
            SketchData.__new__(SketchData)
            for bad in (0, -1.0, 1.0, NAN, "a"):
                try:
                    SketchData(bad)
                except (TypeError, ValueError):
                    pass
            sketch = SketchData(2.0)
            sketch.__init__(3.0)
            try:
                sketch.__init__(0)
            except ValueError:
                pass

        assert_no_leak(churn, SketchData, iterations=200)


class TestBuckets:
    @pytest.mark.parametrize(
        "width, values, index_shift, data",
        [
            (2.0, [1.5], 0, [1]),
            (2.0, [1.5, 1.2], 0, [2]),
            (2.0, [5], 2, [1]),
            (2.0, [5, 20, 1, 6, 0.5], -1, [1, 1, 0, 2, 0, 1]),
            (2.0, [0.3, 1.5], -2, [1, 0, 1]),
            (2.0, [1.5, 0.3], -2, [1, 0, 1]),
            (0.5, [4, 0.25], -2, [1, 0, 0, 0, 1]),
        ],
    )
    def test_sequences(self, width, values, index_shift, data):
        sketch = SketchData(width)
        own = sketch.data
        for value in values:
            assert sketch.add(value) is None
            assert sketch.data is own
        assert sketch.index_shift == index_shift
        assert own == data

    @pytest.mark.parametrize(
        "width, value, index",
        [
            (10, 1000, 2),
            (2, 8, 3),
            (0.5, 4, -2),
            (0.5, 0.25, 2),
            (1.2, 1, 0),
            (1.2, 1000, 37),
            (1.2, 10**6, 75),
            (1.2, 10**9, 113),
            (1.2, 2**64 - 1, 243),
        ],
    )
    @pytest.mark.parametrize("path", ["first value", "after a value"])
    def test_boundaries(self, width, value, index, path):
        # The first value sets index_shift; later values go through the
        # general path, here after a value of 1 (bucket 0 for any width).
        sketch = SketchData(width)
        expected = collections.Counter({index: 1})
        if path == "after a value":
            sketch.add(1.0)
            expected[0] += 1
        sketch.add(value)
        assert_well_formed(sketch, expected)

    @pytest.mark.parametrize("width", [1.2, 2.0, 10.0, 0.5, 1.05, 0.9])
    def test_matches_bucket_rule(self, width):
        rng = random.Random(width)
        values = [rng.lognormvariate(0.0, 6.0) for _ in range(3000)]
        values += [1.0, sys.float_info.max, sys.float_info.min, 5e-324]
        sketch = filled(width, values)
        expected = collections.Counter(bucket(width, v) for v in values)
        assert_well_formed(sketch, expected)
        assert sum(sketch.data) == len(values)

    def test_counts_beyond_small_ints(self):
        sketch = filled(2.0, [1.5] * 1000 + [5.0] * 300)
        assert sketch.data == [1000, 0, 300]


class TestAddErrors:
    @pytest.fixture(params=["fresh", "filled"])
    def sketch(self, request):
        if request.param == "fresh":
            return SketchData(2.0)
        return filled(2.0, [5, 20, 1, 6, 0.5])

    @pytest.mark.parametrize(
        "args, error, message",
        [
            ((), TypeError, INVALID),
            ((1, 2), TypeError, INVALID),
            (("a",), TypeError, INVALID),
            ((None,), TypeError, INVALID),
            ((0,), ValueError, NOT_POSITIVE),
            ((-0.0,), ValueError, NOT_POSITIVE),
            ((-3,), ValueError, NOT_POSITIVE),
            ((-INF,), ValueError, NOT_POSITIVE),
            ((NAN,), ValueError, NOT_FINITE),
            ((INF,), ValueError, NOT_FINITE),
        ],
    )
    def test_rejected_and_nothing_changes(self, sketch, args, error, message):
        data = sketch.data
        before = snapshot(sketch)
        with pytest.raises(error) as info:
            sketch.add(*args)
        assert str(info.value) == message
        assert snapshot(sketch) == before and sketch.data is data


class TestRange:
    @pytest.mark.parametrize(
        "width, first, value",
        [
            # bucket index outside the 32-bit range as a first value
            (1.0000001, None, 1e300),
            (0.9999999, None, 1e300),
            (1.0000001, None, 1e-300),
            (1 + 2**-52, None, 2.0),
            # ... and on the general path
            (1.0000001, 1.0, 1e300),
            (1 + 2**-52, 1.0, 2.0),
            # in range, but the run would span too many buckets
            (1.0000001, 1e10, 1.0),
            (1.0000001, 1.0, 1e10),
            (1.001, 1e9, 1e-300),
            (1.001, 1e-300, 1e9),
            (0.999, 1e9, 1e-300),
        ],
    )
    def test_out_of_range_rejected(self, width, first, value):
        sketch = SketchData(width)
        if first is not None:
            sketch.add(first)
        data = sketch.data
        before = snapshot(sketch)
        with pytest.raises(ValueError) as info:
            sketch.add(value)
        assert str(info.value) == OUT_OF_RANGE
        assert snapshot(sketch) == before and sketch.data is data
        if first is not None:
            assert_well_formed(sketch, {bucket(width, first): 1})

    def test_large_first_index_in_range(self):
        width = 1.0000001
        sketch = filled(width, [1e10, 1e10 * 1.0000003])
        assert_well_formed(
            sketch,
            collections.Counter([bucket(width, 1e10), bucket(width, 1e10 * 1.0000003)]),
        )
        assert sketch.index_shift > 2**27

    @pytest.mark.parametrize("direction", [1, -1])
    def test_span_limit(self, direction):
        width = 1.001
        sketch = filled(width, [1.0])
        far = direction * (MAX_SPAN - 1)
        sketch.add(mid_bucket_value(width, far))
        assert_well_formed(sketch, {0: 1, far: 1})
        assert len(sketch.data) == MAX_SPAN

        before = snapshot(sketch)
        for index in (far + direction, -direction):
            with pytest.raises(ValueError) as info:
                sketch.add(mid_bucket_value(width, index))
            assert str(info.value) == OUT_OF_RANGE
            assert snapshot(sketch) == before
        # Values inside the run are still counted.
        sketch.add(mid_bucket_value(width, far // 2))
        assert_well_formed(sketch, {0: 1, far // 2: 1, far: 1})

    @pytest.mark.parametrize(
        "index_shift",
        [2**63 - 1, -(2**63), 2**63 - 3, -(2**63) + 3, 2**31, -(2**31) - 1, 70000, -70000],
    )
    def test_far_index_shift_rejected(self, index_shift):
        sketch = filled(2.0, [5])
        sketch.index_shift = index_shift
        before = snapshot(sketch)
        with pytest.raises(ValueError) as info:
            sketch.add(5)
        assert str(info.value) == OUT_OF_RANGE
        assert snapshot(sketch) == before


class TestMembers:
    def test_bin_width_assignment_keeps_bucketing(self):
        sketch = SketchData(2.0)
        sketch.bin_width = 10.0
        assert sketch.bin_width == 10.0
        sketch.add(8)
        sketch.add(1000)
        assert counts(sketch) == {3: 1, 9: 1}
        assert sketch.bin_width == 10.0

    def test_index_shift_relabels(self):
        sketch = filled(2.0, [5, 20, 1, 6, 0.5])
        sketch.index_shift = 100
        assert counts(sketch) == {100: 1, 101: 1, 103: 2, 105: 1}
        # Position p now stands for bucket 100 + p.
        sketch.add(2.0**101 * 1.5)
        sketch.add(2.0**107 * 1.5)
        assert sketch.index_shift == 100
        assert sketch.data == [1, 2, 0, 2, 0, 1, 0, 1]
        sketch.add(2.0**98 * 1.5)
        assert sketch.index_shift == 98
        assert sketch.data == [1, 0, 1, 2, 0, 2, 0, 1, 0, 1]

    def test_replaced_list_is_used(self):
        sketch = SketchData(2.0)
        mine = [5]
        sketch.data = mine
        assert sketch.data is mine
        sketch.add(1.5)
        sketch.add(5.0)
        assert mine == [6, 0, 1]
        assert sketch.index_shift == 0

    def test_replaced_item_released(self):
        big = int("1000000000001")
        with References(big) as refs:
            sketch = SketchData(2.0)
            sketch.data = [big]
            assert refs.gained() == [1]
            sketch.add(1.5)
            assert sketch.data == [big + 1]
            assert refs.gained() == [0]

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: SketchData.__new__(SketchData), id="bare"),
            pytest.param(_without_data, id="deleted"),
            pytest.param(lambda: _with_data("x"), id="str"),
            pytest.param(lambda: _with_data((1,)), id="tuple"),
            pytest.param(lambda: _with_data(None), id="None"),
        ],
    )
    def test_data_not_a_list(self, make):
        sketch = make()
        shift = sketch.index_shift
        for value in (1.0, 5.0, 1e-3):
            with pytest.raises(TypeError) as info:
                sketch.add(value)
            assert str(info.value) == NOT_A_LIST
        assert sketch.index_shift == shift
        sketch.__init__(2.0)
        sketch.add(5.0)
        assert (sketch.index_shift, sketch.data) == (2, [1])

    @pytest.mark.parametrize("item", [None, 1.5, "1"])
    def test_item_not_an_int(self, item):
        sketch = SketchData(2.0)
        sketch.data = [item, 7]
        with pytest.raises(TypeError) as info:
            sketch.add(1.5)
        assert str(info.value) == NOT_INTS
        assert sketch.data == [item, 7] and sketch.index_shift == 0
        sketch.add(3.0)
        assert sketch.data == [item, 8]

    @pytest.mark.parametrize("item", [sys.maxsize, 2**64, -(2**64)], ids=["top", "beyond", "below"])
    def test_item_too_large_for_a_count(self, item):
        # A count is a C long: one at the top, or beyond the range, is
        # refused as an overflow and left as it was.
        sketch = SketchData(2.0)
        sketch.data = [item]
        with pytest.raises(OverflowError):
            sketch.add(1.5)
        assert sketch.data == [item] and sketch.index_shift == 0
        sketch.add(3.0)
        assert sketch.data == [item, 1]


class TestCountsAsRead:
    """Adds to a list that nothing but the sketch holds are counted natively
    and moved into the list when it is read; what reads the list, or holds
    it, always sees every count."""

    def test_random_adds_reads_and_holds_match_a_model(self):
        rng = random.Random(7)
        sketch = SketchData(1.2)
        model = collections.Counter()
        held = None
        for step in range(20000):
            value = float(rng.choice([rng.randrange(100, 5000), rng.randrange(1, 10**7)]))
            sketch.add(value)
            model[bucket(1.2, value)] += 1
            action = rng.random()
            if action < 0.01:
                held = sketch.data  # held from now on: it must stay current
            elif action < 0.02:
                held = None
            if held is not None and action < 0.05:
                assert_counts(held, sketch.index_shift, model)
            if step % 997 == 0:
                assert_counts(sketch.data, sketch.index_shift, model)
        assert_counts(sketch.data, sketch.index_shift, model)

    def test_held_list_is_current_after_each_add(self):
        sketch = SketchData(2.0)
        sketch.add(1.5)
        held = sketch.data
        for n in range(2, 500):
            sketch.add(1.5)
            assert held == [n]

    def test_counts_near_the_top_are_refused_as_before(self):
        sketch = SketchData(2.0)
        sketch.data = [sys.maxsize - 3]
        for _ in range(3):
            sketch.add(1.5)
        with pytest.raises(OverflowError):
            sketch.add(1.5)
        assert sketch.data == [sys.maxsize]

    def test_a_replaced_list_takes_no_counts_of_the_old_one(self):
        sketch = SketchData(2.0)
        for _ in range(10):
            sketch.add(1.5)
        sketch.data = [1, 0]
        sketch.add(3.0)
        assert sketch.data == [1, 1]
        sketch.__init__(2.0)
        assert sketch.data == []

    def test_records_read_natively_hold_every_count(self):
        def call():
            with native.Monitor("sketch.read"):
                pass

        for _ in range(300):
            call()
        taken = native.take_aggregations()
        ((key, agg),) = taken.items()
        (row,) = native.read_aggregations(taken)
        # Every call took some nanoseconds: all of them are in the sketch.
        assert sum(row[6]) == agg.total_calls == 300
        assert list(row[6]) == agg.sketch_data.data


def assert_counts(data, index_shift, model):
    counts = {index_shift + i: n for i, n in enumerate(data) if n}
    assert counts == dict(model)


class TestReferences:
    def test_add_keeps_references_stable(self):
        sketch = filled(2.0, [1.5, 6.0, 0.3])
        data = sketch.data
        values = [1.5, 6.0, 0.3, 2.0**30, 2.0**-30, 40.0]

        def add_all():
            for value in values:
                sketch.add(value)

        # Enough runs for counts beyond the interpreter's shared ints.
        runs = FIRST_UNCACHED_INT + 100
        assert_no_leak(add_all, sketch, data, SketchData, iterations=runs, warmup=1)
        # Those counts are held by the list alone (and here by `count`).
        held = [reference_counts(count)[0] for count in data if count >= FIRST_UNCACHED_INT]
        assert held and set(held) == {2}

    def test_gap_zeros_released_with_the_list(self):
        # The gap filler is the shared int 0; a lost or extra reference to
        # it shows once the list is gone (0 is immortal from 3.12 on).
        with References(0) as refs:
            sketch = filled(2.0, [1.5, 2.0**200, 2.0**-200, 2.0**100])
            assert sketch.data.count(0) == 397
            del sketch
            assert refs.gained() == [0]

    def test_list_released_with_the_sketch(self):
        sketch = filled(2.0, [1.5, 40.0])
        data = sketch.data
        assert reference_counts(data) == [2]
        del sketch
        assert reference_counts(data) == [1]
        assert data == [1, 0, 0, 0, 0, 1]


class TestThreads:
    def test_concurrent_adds_all_counted(self):
        width = 1.2
        sketch = SketchData(width)
        per_thread = [
            [random.Random(seed).lognormvariate(10.0, 4.0) for _ in range(3000)]
            for seed in range(4)
        ]
        barrier = threading.Barrier(len(per_thread))

        def work(values):
            barrier.wait()
            for value in values:
                sketch.add(value)

        in_threads(work, [(values,) for values in per_thread])
        expected = collections.Counter(
            bucket(width, v) for values in per_thread for v in values
        )
        assert_well_formed(sketch, expected)


class TestMemoryFailure:
    @staticmethod
    def add_with_failing_allocation(sketch, value, nth):
        """Add ``value`` with allocation number ``nth`` failing; True if counted."""
        try:
            with_failing_allocation(nth, sketch.add, value)
        except MemoryError:
            return False
        return True

    @staticmethod
    def prepared(width, prepare):
        """A sketch of the values ``prepare`` lists (or, for a dict, of each
        value counted that many times), and its bucket counts."""
        if isinstance(prepare, dict):
            sketch = filled(width, list(prepare))
            sketch.data = [prepare[value] for value in prepare]
            return sketch, collections.Counter({bucket(width, v): n for v, n in prepare.items()})
        return filled(width, prepare), collections.Counter(bucket(width, v) for v in prepare)

    @pytest.mark.parametrize(
        "prepare, value",
        [
            pytest.param([], 5.0, id="first value"),
            pytest.param([1.5], 2.0**40 * 1.5, id="grow above"),
            pytest.param([1.5], 2.0**-40 * 1.5, id="grow below"),
            pytest.param([1.5], 2.0**600 * 1.5, id="grow far above"),
            pytest.param([1.5, 2.0**20], 2.0**-600 * 1.5, id="grow far below"),
            # A count beyond 30 bits, whose successor is allocated where a
            # failure can be injected on every interpreter.
            pytest.param({1.5: 2**40}, 1.5, id="increment"),
            pytest.param([1.5] * 300 + [2.0**9], 2.0**-9, id="grow below a large count"),
        ],
    )
    def test_failed_allocation_leaves_sketch_consistent(self, prepare, value):
        width = 2.0
        failures = 0
        for nth in range(60):
            sketch, expected = self.prepared(width, prepare)
            data = sketch.data
            before = snapshot(sketch)
            counted = self.add_with_failing_allocation(sketch, value, nth)
            assert sketch.data is data
            if counted:
                expected.update([bucket(width, value)])
                assert_well_formed(sketch, expected)
            else:
                failures += 1
                assert snapshot(sketch) == before
            # The sketch goes on working.
            sketch.add(value)
            sketch.add(3.0)
            expected.update([bucket(width, value), bucket(width, 3.0)])
            assert_well_formed(sketch, expected)
        assert failures > 0

