"""Records: their statistics, their merging by key, and records as values."""

import pickle
import statistics

import pytest
from export_helpers import calls_over_flows
from records_helpers import SHORT_KEY, NO_CALLER, durations, record, work  # noqa: F401 (a fixture)

from zel_sdk import OVERFLOW, Histogram, Record, collect, merge, native


@pytest.mark.parametrize(
    "durations",
    [[5] * 7, [1, 2, 3, 1000], [10**9, 3 * 10**9, 7], [123456789] * 3],
    ids=["equal", "skewed", "seconds", "large-equal"],
)
def test_mean_and_standard_deviation(durations):
    result = record(durations)
    assert result.mean_ns == pytest.approx(statistics.mean(durations))
    assert result.std_ns == pytest.approx(statistics.pstdev(durations), rel=1e-6, abs=1e-3)


@pytest.mark.parametrize(
    "calls, total, squared, mean",
    [(0, 0, 0.0, 0.0), (3, 3 * 10**6, 3 * 10.0**12 * (1 - 1e-12), 10.0**6), (1, 0, 0.0, 0.0)],
    ids=["no-calls", "rounded-below-square", "one-zero-call"],
)
def test_statistics_of_equal_or_no_calls(calls, total, squared, mean):
    # A sum of squares rounded below the square of the mean must not make
    # the deviation of equal calls negative or NaN.
    result = Record("t.fn", "t.caller", None, calls=calls, total_ns=total, squared_ns=squared)
    assert result.mean_ns == mean
    assert result.std_ns == 0.0


@pytest.mark.parametrize(
    "split",
    [
        lambda ds: (sorted(ds)[: len(ds) // 2], sorted(ds)[len(ds) // 2 :]),
        lambda ds: (sorted(ds)[len(ds) // 2 :], sorted(ds)[: len(ds) // 2]),
        lambda ds: (ds[::2], ds[1::2]),
        lambda ds: (ds, []),
        lambda ds: ([], ds),
    ],
    ids=["low-high", "high-low", "interleaved", "left-only", "right-only"],
)
def test_merge_equals_one_record_of_all_calls(durations, split):
    left, right = split(durations)
    first = record(left, 3, {"ValueError": 2})
    merged = first.merge(record(right, 4, {"ValueError": 1, "KeyError": 1}))
    whole = record(durations, 7, {"ValueError": 3, "KeyError": 1})
    assert merged.key == whole.key
    for name in ("calls", "total_ns", "exceptions", "histogram"):
        assert getattr(merged, name) == getattr(whole, name), name
    assert merged.squared_ns == pytest.approx(whole.squared_ns)
    assert merged.errors == 4


def test_merge_groups_records_by_key():
    long_key = ("t.other", None, "main", "app.py", 1) + NO_CALLER * 3
    first = [record([10, 20]), record([5], key=long_key)]
    second = [record([30])]
    merged = merge(first, second)
    assert [r.key for r in merged] == [SHORT_KEY, ("t.other", (("main", "app.py", 1),), None)]
    assert [r.calls for r in merged] == [3, 1]
    with pytest.raises(ValueError):
        merged[0].merge(merged[1])


def test_overflow_records_pickle_and_merge():
    calls_over_flows(work, 10, key_limit=2)
    records = [r for r in collect() if r.function_id == "t.hub.work"]
    assert sum(r.calls for r in records) == 10
    (overflow,) = [r for r in records if r.overflow]
    assert overflow.caller is OVERFLOW and overflow.flow_id is OVERFLOW and repr(OVERFLOW) == "OVERFLOW"
    # One marker: the native core's, which its keys carry.
    assert OVERFLOW is native.OVERFLOW
    with pytest.raises(TypeError):
        type(OVERFLOW)()
    copy = pickle.loads(pickle.dumps(overflow))
    assert copy == overflow and copy.caller is OVERFLOW
    assert merge([overflow], [copy])[0].calls == 2 * overflow.calls


def test_records_behave_as_frozen_values():
    record = Record("f", "g", None, calls=2, exceptions=(("E", 1),))
    assert record == Record("f", "g", None, calls=2, exceptions=(("E", 1),))
    assert record != ("f", "g", None, 2, 0, 0.0, (("E", 1),), record.histogram)
    assert hash(record) == hash(Record("f", "g", None, calls=2, exceptions=(("E", 1),)))
    assert repr(record).startswith("Record(function_id='f', caller='g', flow_id=None, calls=2")
    assert record._replace(calls=5).calls == 5
    with pytest.raises(AttributeError):
        record.calls = 3
    with pytest.raises(AttributeError):
        record.extra = 1
    assert pickle.loads(pickle.dumps(record)) == record


def test_merging_keeps_the_records_bin_width_and_refuses_another():
    def made(bin_width, offset, counts):
        return Record("t.fn", "t.caller", None, calls=sum(counts), total_ns=10 * sum(counts),
                      histogram=Histogram(bin_width, offset, counts))

    wide = made(2.0, 3, (1, 2))
    (merged,) = merge([wide], [made(2.0, 1, (4,))])
    assert merged.histogram == Histogram(2.0, 1, (4, 0, 1, 2))
    assert wide.merge(made(2.0, 1, (4,))) == merged
    for other in (made(1.2, 3, (1, 2)), made(1.2, 0, ())):
        with pytest.raises(ValueError, match="bin widths"):
            merge([wide], [other])
        with pytest.raises(ValueError, match="bin widths"):
            wide.merge(other)


def test_a_record_whose_key_no_other_has_comes_back_as_it_is():
    first, alone = record([10, 20]), record([5], key=("t.other", None, "main", "app.py", 1) + NO_CALLER * 3)
    merged = merge([first, alone], [record([30])])
    assert merged[1] is alone
    assert merged[0] is not first and merged[0].calls == 3
