"""Collection of records, their statistics, histograms and merging."""

import json
import math
import os
import random
import statistics
import threading

import pytest
from export_helpers import in_forked_child

from zel_sdk import CallSite, Record, collect, merge, monitored, native
from zel_sdk._hub import HUB
from zel_sdk._collection import record_from
from zel_sdk._histogram import relative_error
from zel_sdk.report import summarize, to_json


SHORT_KEY = ("t.fn", "t.caller", "flow-1")
NO_CALLER = (None, None, None)


def aggregation(durations, zeros=0, exceptions=None):
    """A native Aggregation as the core would leave it after these calls."""
    sketch = native.SketchData(1.2)
    for duration in durations:
        sketch.add(duration)
    result = native.Aggregation()
    result.total_calls = len(durations) + zeros
    result.total_time = sum(durations)
    result.total_squared_time = float(sum(d * d for d in durations))
    result.exceptions = dict(exceptions or {})
    result.sketch_data = sketch
    return result


def record(durations, zeros=0, exceptions=None, key=SHORT_KEY):
    return record_from(key, aggregation(durations, zeros, exceptions))


@pytest.fixture(scope="module")
def durations():
    """Durations in ns spread over six orders of magnitude."""
    rng = random.Random(20240611)
    return [max(1, int(rng.lognormvariate(10, 3))) for _ in range(2000)]


@pytest.mark.parametrize("zeros", [0, 700])
@pytest.mark.parametrize("q", [0.0, 0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0])
def test_quantile_within_relative_error(durations, zeros, q):
    values = sorted([0] * zeros + durations)
    exact = values[int(q * (len(values) - 1))]
    estimate = record(durations, zeros).quantile(q)
    assert abs(estimate - exact) <= relative_error() * exact * (1 + 1e-12)


QUANTILES = [0.0, 0.01, 0.25, 0.5, 0.9, 0.99, 1.0]


@pytest.mark.parametrize("calls", [[5_580_000_000], [1], [37_123], [0]], ids=["5.58s", "1ns", "37us", "zero"])
def test_one_call_reports_its_own_duration(calls):
    one = record(calls[:1] if calls[0] else [], zeros=0 if calls[0] else 1)
    assert [one.quantile(q) for q in QUANTILES] == [float(calls[0])] * len(QUANTILES)
    (summary,) = summarize([one])
    assert summary.quantile(0.5) == calls[0]
    document = json.loads(to_json([one]))
    assert [document["functions"][0][name] for name in ("p50_ns", "p90_ns", "p99_ns")] == [calls[0]] * 3


@pytest.mark.parametrize(
    "durations",
    [
        [5_580_000_000, 5_600_000_000],  # two calls in one bucket
        [1000] * 50 + [1001],  # equal calls
        [10_000 + 37 * i for i in range(200)],  # a tight cluster filling part of a bucket
        [300, 5_000_000, 5_000_100],  # far apart
        [123, 456, 789, 10**9],
    ],
    ids=["two-in-a-bucket", "equal", "cluster", "far-apart", "skewed"],
)
def test_quantiles_stay_in_the_range_the_sum_allows(durations):
    result = record(durations)
    smallest, largest = result.histogram.extremes(result.total_ns)
    assert smallest <= min(durations) and max(durations) <= largest
    estimates = [result.quantile(q) for q in QUANTILES]
    assert estimates == sorted(estimates)
    assert smallest <= estimates[0] and estimates[-1] <= largest
    ordered = sorted(durations)
    for q, estimate in zip(QUANTILES, estimates):
        exact = ordered[int(q * (len(ordered) - 1))]
        assert abs(estimate - exact) <= 0.2 * exact, q


def test_ranks_in_one_bucket_spread_across_it():
    # Many calls in one bucket: p50, p90 and p99 are told apart, in order, inside the bucket.
    result = record([9200 + 8 * i for i in range(200)])  # all in [1.2**50, 1.2**51)
    p50, p90, p99 = (result.quantile(q) for q in (0.5, 0.9, 0.99))
    ((low, high, _),) = [b for b in result.buckets if b[2]]
    assert low < p50 < p90 < p99 < high


def test_buckets_hold_the_values_they_cover(durations):
    buckets = record(durations, zeros=5).buckets
    assert sum(count for _, _, count in buckets) == len(durations)
    for low, high, count in buckets:
        assert count == sum(low <= d < high for d in durations)
    for (_, high, _), (low, _, _) in zip(buckets, buckets[1:]):
        assert low == pytest.approx(high, rel=1e-12)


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


def test_quantile_of_nothing_and_out_of_range():
    assert math.isnan(Record("t.fn", (), None).quantile(0.5))
    with pytest.raises(ValueError):
        record([10]).quantile(1.5)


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


@pytest.mark.parametrize(
    "key, expected",
    [
        (("f", "g", 7), ("f", "g", 7)),
        (
            ("f", 7, "a", "a.py", 1, "b", "b.py", 2) + NO_CALLER * 2,
            ("f", (("a", "a.py", 1), ("b", "b.py", 2)), 7),
        ),
        (("f", None) + NO_CALLER * 4, ("f", (), None)),
    ],
    ids=["short", "two-callers", "no-caller"],
)
def test_record_identity_from_key(key, expected):
    result = record_from(key, aggregation([10]))
    assert result.key == expected
    with pytest.raises(AttributeError):
        result.calls = 2
    # A caller id stays a str; calling functions become a tuple of CallSites.
    assert type(result.caller) is type(expected[1])
    if type(expected[1]) is tuple:
        assert [type(site) for site in result.caller] == [CallSite] * len(expected[1])


@pytest.mark.parametrize("calls", [0, 4])
def test_aggregation_without_sketch(calls):
    bare = native.Aggregation()
    bare.total_calls, bare.exceptions = calls, {}
    result = record_from(SHORT_KEY, bare)
    assert (result.calls, result.buckets, result.histogram.zeros) == (calls, (), calls)


@monitored("t.once")
def once():
    pass


def test_collect_empties_what_it_takes():
    # A dictionary taken and left filled comes back into use two swaps later.
    for _ in range(3):
        once()
        assert [r.calls for r in collect() if r.function_id == "t.once"] == [1]
    assert collect() == []
    assert native.get_and_swap_aggregations() == {}
    assert native.get_and_swap_aggregations() == {}


@monitored("t.busy")
def busy():
    pass


def test_concurrent_calls_are_collected_exactly_once():
    threads, calls = 4, 3000
    start = threading.Barrier(threads + 1)

    def worker(flow):
        native.set_flow_id(flow)
        start.wait()
        for _ in range(calls):
            busy()

    workers = [threading.Thread(target=worker, args=("flow-%d" % i,)) for i in range(threads)]
    for thread in workers:
        thread.start()
    start.wait()
    collections = []
    while any(thread.is_alive() for thread in workers):
        collections.append(collect())
    for thread in workers:
        thread.join()
    collections.append(collect())

    merged = [r for r in merge(*collections) if r.function_id == "t.busy"]
    assert sorted((r.flow_id, r.calls) for r in merged) == [("flow-%d" % i, calls) for i in range(threads)]


@monitored("t.forked")
def forked_work():
    pass


@monitored("t.forked.caller")  # the same key in parent and child
def forked_calls(count):
    for _ in range(count):
        forked_work()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_records_of_a_forked_child_merge_with_the_parents():
    forked_calls(2)

    def in_child():
        forked_calls(3)
        return collect()

    # A collection in progress at fork time must not block the child's.
    with HUB._lock:
        taken = in_forked_child(in_child, timeout=10)
    child = [r for r in taken if r.function_id == "t.forked"]
    parent = [r for r in collect() if r.function_id == "t.forked"]
    # The child starts empty: the parent's pending calls are not in it.
    assert [r.calls for r in child] == [3]
    assert [r.calls for r in parent] == [2]
    assert [r.calls for r in merge(parent, child)] == [5]
