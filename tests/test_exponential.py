"""The sketch's buckets laid onto exponential buckets: where each call goes, and the quantiles
Prometheus reads back from them against the exact quantiles of calls of known durations."""

import math
import random

import pytest
from export_helpers import exact_quantile, known_durations, native_quantile, record_of

from zel_sdk._exponential import DEFAULT_SCHEMA, Layout, layout, spans
from zel_sdk._histogram import BIN_WIDTH

SCHEMAS = [3, 4, 5, 8]


def sketch_edges(index):
    """The sketch bucket's edges in seconds."""
    return BIN_WIDTH**index * 1e-9, BIN_WIDTH ** (index + 1) * 1e-9


@pytest.mark.parametrize("schema", SCHEMAS)
def test_every_sketch_bucket_goes_whole_to_buckets_inside_it(schema):
    mapping = Layout(schema)
    for index in range(0, 260):
        first, shares = mapping.split(index)
        low, high = sketch_edges(index)
        lower, _ = mapping.bounds(first)
        _, upper = mapping.bounds(first + len(shares) - 1)
        assert low * (1 - 1e-12) <= lower and upper <= high * (1 + 1e-12), index
        assert list(shares) == sorted(shares) and shares[-1] == 1.0 and shares[0] > 0
        # Each inner bucket's share is at least its own width of the sketch bucket.
        width = math.log(2.0 ** (2.0**-schema)) / math.log(BIN_WIDTH)
        steps = [b - a for a, b in zip((0.0,) + shares, shares)]
        assert all(step >= width - 1e-9 for step in steps), index


@pytest.mark.parametrize("schema", SCHEMAS)
def test_counts_are_whole_and_exact_at_every_sketch_boundary(schema):
    rng = random.Random(schema)
    mapping = Layout(schema)
    for _ in range(50):
        offset = rng.randrange(0, 150)
        counts = [rng.choice((0, 0, 1, 2, 7, 1000, 123457)) for _ in range(rng.randrange(1, 40))]
        first, native = mapping.counts(offset, counts)
        assert sum(native) == sum(counts) and all(count >= 0 for count in native)
        if not sum(counts):
            assert native == []
            continue
        assert native[0] and native[-1]
        # Below each sketch boundary, the native buckets hold exactly the sketch's count.
        for end in range(offset, offset + len(counts) + 1):
            edge = BIN_WIDTH**end * 1e-9
            below = sum(c for j, c in enumerate(native) if mapping.bounds(first + j)[1] <= edge)
            assert below == sum(counts[: end - offset]), (end, counts)


def test_no_counts_no_buckets():
    assert layout().counts(40, [0, 0, 0]) == (0, [])
    assert layout().counts(40, []) == (0, [])


def test_schema_and_layouts():
    assert DEFAULT_SCHEMA == layout().schema and layout() is layout()
    for bad in (2, 9, 4.0, True, "4"):
        with pytest.raises(ValueError):
            Layout(bad)


@pytest.mark.parametrize(
    "first, counts, expected",
    [
        (5, [], ([], [])),
        (5, [0, 0], ([], [])),
        (-3, [4], ([(-3, 1)], [4])),
        (10, [0, 2, 3, 1], ([(11, 3)], [2, 1, -2])),
        # Up to two empty buckets stay inside the span (as deltas); three start a new one.
        (0, [2, 0, 0, 5], ([(0, 4)], [2, -2, 0, 5])),
        (0, [2, 0, 0, 0, 5, 5], ([(0, 1), (3, 2)], [2, 3, 0])),
        (7, [1, 0, 0, 0, 0, 0, 1, 0, 1], ([(7, 1), (5, 3)], [1, 0, -1, 1])),
    ],
)
def test_spans_and_deltas(first, counts, expected):
    assert spans(first, counts) == expected
    # And back: the spans and deltas give the counts again.
    found_spans, deltas = expected
    rebuilt, position, previous, it = {}, None, 0, iter(deltas)
    for offset, length in found_spans:
        position = offset if position is None else position + offset
        for _ in range(length):
            previous += next(it)
            rebuilt[position] = previous
            position += 1
    assert {k: v for k, v in rebuilt.items() if v} == {first + j: c for j, c in enumerate(counts) if c}


def native_of(durations, schema=DEFAULT_SCHEMA):
    histogram = record_of("t.known", durations).histogram
    return layout(schema).counts(histogram.offset, histogram.counts)


def merged(hosts):
    total = {}
    for first, counts in hosts:
        for position, count in enumerate(counts, first):
            total[position] = total.get(position, 0) + count
    first = min(total)
    return first, [total.get(k, 0) for k in range(first, max(total) + 1)]


SMOOTH = ["lognormal", "lognormal-wide", "bimodal"]


@pytest.mark.parametrize("exponential", [False, True], ids=["prometheus2", "prometheus3"])
@pytest.mark.parametrize("shape", SMOOTH)
def test_quantiles_within_ten_percent_per_host_and_merged(shape, exponential):
    for seed in range(12):
        hosts = [known_durations(shape, seed * 3 + host, calls=2000) for host in range(3)]
        cases = [(durations, native_of(durations)) for durations in hosts]
        cases.append(([d for durations in hosts for d in durations], merged(native for _, native in cases)))
        for durations, (first, counts) in cases:
            for q in (0.5, 0.9, 0.99):
                exact = exact_quantile(q, [d / 1e9 for d in durations])
                answer = native_quantile(q, DEFAULT_SCHEMA, first, counts, exponential=exponential)
                assert answer == pytest.approx(exact, rel=0.1), (seed, q)


@pytest.mark.parametrize("schema", SCHEMAS)
def test_a_repeated_duration_reads_inside_its_sketch_bucket(schema):
    # The worst case: every call lasts the same. Whatever the duration, every
    # quantile reads inside the sketch bucket that holds it: at most +20 % or
    # -16.7 % off.
    worst = [0.0, 0.0]
    for step in range(400):
        duration = round(10_000 * BIN_WIDTH ** (step / 40))
        first, counts = native_of([duration] * 500, schema)
        index = math.floor(math.log(duration) / math.log(BIN_WIDTH))
        low, high = sketch_edges(index)
        for q in (0.01, 0.5, 0.9, 0.99, 1.0):
            for exponential in (False, True):
                answer = native_quantile(q, schema, first, counts, exponential=exponential)
                assert low * (1 - 1e-9) <= answer <= high * (1 + 1e-9)
                error = answer / (duration / 1e9) - 1
                worst = [min(worst[0], error), max(worst[1], error)]
    assert -1 / 6 <= worst[0] and worst[1] <= 0.2


def test_the_straddling_split_would_read_far_off():
    # What the split guards against: handing a sketch bucket's count to the
    # buckets it overlaps, in proportion, leaks past its edge (one repeated
    # duration read at p99 lands up to 28 % above it at schema 4).
    schema = DEFAULT_SCHEMA
    worst = 0.0
    for step in range(200):
        duration = round(10_000 * BIN_WIDTH ** (step / 20))
        histogram = record_of("t.known", [duration] * 500).histogram
        index = histogram.offset
        mapping = layout(schema)
        low = mapping._position + index * mapping._width
        high = low + mapping._width
        buckets = list(range(math.floor(low) + 1, math.ceil(high) + 1))
        shares = [(min(k, high) - low) / mapping._width for k in buckets]
        counts = [round(500 * b) - round(500 * a) for a, b in zip([0.0] + shares, shares)]
        answer = native_quantile(0.99, schema, buckets[0], counts)
        worst = max(worst, answer / (duration / 1e9) - 1)
    assert worst > 0.2


def test_the_one_pass_sparse_form_is_the_spans_of_the_counts():
    rng = random.Random(5)
    mapping = layout()
    for _ in range(500):
        offset = rng.randrange(0, 200)
        counts = [rng.choice((0, 0, 0, 0, 1, 2, 3, 100)) for _ in range(rng.randrange(0, 30))]
        assert mapping.sparse(offset, counts) == spans(*mapping.counts(offset, counts)), (offset, counts)
