"""Histograms: quantiles within the sketch's relative error and the range the sum allows, buckets,
and the export grid they fold onto."""

import json
import math

import pytest
from records_helpers import durations, record  # noqa: F401 (a fixture)

from zel_sdk import Record
from zel_sdk._histogram import BIN_WIDTH, Grid, relative_error
from zel_sdk.report import summarize, to_json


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


def test_quantile_of_nothing_and_out_of_range():
    assert math.isnan(Record("t.fn", (), None).quantile(0.5))
    with pytest.raises(ValueError):
        record([10]).quantile(1.5)


class TestGrid:
    @pytest.mark.parametrize("low, high, every", [(1e-6, 100.0, 4), (1e-9, 1e-3, 1), (2e-4, 3.0, 7)])
    def test_boundaries_are_sketch_boundaries(self, low, high, every):
        grid = Grid(low, high, every)
        assert all(k % every == 0 for k in grid.indices)
        assert list(grid.indices) == list(range(grid.indices[0], grid.indices[-1] + 1, every))
        assert low <= grid.bounds[0] < low * BIN_WIDTH**every
        assert high / BIN_WIDTH**every < grid.bounds[-1] <= high
        for k, bound in zip(grid.indices, grid.bounds):
            assert bound == pytest.approx(BIN_WIDTH**k * 1e-9, rel=1e-12)

    def test_default_grid_is_every_sketch_boundary_from_1us_to_100s(self):
        bounds = Grid().bounds
        assert len(bounds) == 101 and 1e-6 <= bounds[0] < 1.2e-6 and 100 / 1.2 < bounds[-1] <= 100
        assert all(high / low == pytest.approx(BIN_WIDTH) for low, high in zip(bounds, bounds[1:]))

    def test_fold_is_exact_per_bucket(self):
        grid = Grid(1e-6, 1e-3, 2)
        first, last = grid.indices[0], grid.indices[-1]
        offset = first - 6
        counts = list(range(1, last - offset + 4))
        folded, below, above = grid.fold(offset, counts, zeros=5)
        assert sum(folded) == sum(counts) + 5
        # Every value of sketch bucket i is < 1.2**(i+1): count it at the first bound >= that.
        expected = [0] * (len(grid.indices) + 1)
        expected[0] = 5
        for position, count in enumerate(counts):
            upper = offset + position + 1
            slot = next((j for j, k in enumerate(grid.indices) if k >= upper), len(grid.indices))
            expected[slot] += count
        assert folded == expected
        assert below == 5 + sum(c for p, c in enumerate(counts) if offset + p + 1 <= first - 2)
        assert above == sum(c for p, c in enumerate(counts) if offset + p >= last)

    @pytest.mark.parametrize(
        "args", [(0, 1, 4), (1, 1, 4), (1e-6, 100, 0), (1e-6, 100, 2.5), (1e-6, math.inf, 4), (1e-6, 1.1e-6, 4)]
    )
    def test_bad_grids_are_refused(self, args):
        with pytest.raises(ValueError):
            Grid(*args)
