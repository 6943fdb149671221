"""The export bound, counted in the series a server pays for in each format: the text formats
and the protobuf exposition each stay within theirs, whatever the program does, with every
count exact and every name, once given, kept."""

import pytest
from export_helpers import decode_families, record_of, text_samples

prometheus_client = pytest.importorskip("prometheus_client")
pytest.importorskip("google.protobuf")

from prometheus_client import CollectorRegistry, generate_latest  # noqa: E402

from zel_sdk import Histogram, Record, _protobuf  # noqa: E402
from zel_sdk import prometheus as zp  # noqa: E402
from zel_sdk._histogram import BIN_WIDTH, Grid  # noqa: E402
from zel_sdk._series import Budget, SeriesTable  # noqa: E402

OVERFLOW = zp.OVERFLOW_LABEL


def calls_of(function, calls=3, exceptions=(), offset=60, caller="t.caller"):
    """A record of ``calls`` calls of ``function`` in sketch bucket ``offset``."""
    return Record(
        function, caller, None, calls=calls, total_ns=int(calls * BIN_WIDTH**offset),
        exceptions=tuple(sorted(exceptions)), histogram=Histogram(BIN_WIDTH, offset, (calls,)),
    )


@pytest.fixture
def collector():
    made = []

    def make(**options):
        registry = CollectorRegistry()
        made.append(zp.register(registry, **options))
        return registry, made[-1]

    yield make
    for one in made:
        one.close()


def text_view(registry):
    """``(series, {function: calls}, {(function, exception): count})`` of a text scrape of the zel families."""
    samples = {k: v for k, v in text_samples(generate_latest(registry).decode()).items() if k[0].startswith("zel_")}
    calls = {dict(labels)["function"]: v for (name, labels), v in samples.items() if name == "zel_call_duration_seconds_count"}
    exceptions = {
        (dict(labels)["function"], dict(labels)["exception"]): v
        for (name, labels), v in samples.items()
        if name == "zel_call_exceptions_total"
    }
    return len(samples), calls, exceptions


def protobuf_view(registry):
    """The same of a protobuf scrape: series as a server counts them (one a histogram or counter, one a classic bucket,
    ``_count`` and ``_sum`` more when the classic buckets come too)."""
    series, calls, exceptions = 0, {}, {}
    for family in decode_families(_protobuf.generate(registry)):
        if not family.name.startswith("zel_"):
            continue
        for metric in family.metric:
            labels = {pair.name: pair.value for pair in metric.label}
            series += 1
            if family.name == "zel_call_duration_seconds":
                calls[labels["function"]] = metric.histogram.sample_count
                if metric.histogram.bucket:
                    series += len(metric.histogram.bucket) + 2
            elif family.name == "zel_call_exceptions_total":
                exceptions[(labels["function"], labels["exception"])] = metric.counter.value
    return series, calls, exceptions


def test_ten_thousand_functions_keep_their_names_as_native_histograms(collector):
    registry, made = collector()
    records = [
        calls_of("app.handler_%05d" % i, calls=1 + i % 5, exceptions=[("KeyError", 1)] if i % 7 == 0 else ())
        for i in range(10_000)
    ]
    made.ingest(records)
    total = sum(r.calls for r in records)
    failed = sum(1 for i in range(10_000) if i % 7 == 0)
    series, calls, exceptions = protobuf_view(registry)
    assert len(calls) == 10_000 and OVERFLOW not in calls and sum(calls.values()) == total
    assert sum(exceptions.values()) == failed and series <= zp.DEFAULT_MAX_PROTOBUF_SERIES
    series, calls, exceptions = text_view(registry)
    named = len(calls) - 1
    # At least 2,000 label sets of the default grid (105 series each), the rest in the overflow series.
    assert 2_000 <= named < 2_400 and series <= zp.DEFAULT_MAX_SERIES
    assert sum(calls.values()) == total and calls[OVERFLOW] == sum(r.calls for r in records[named:])
    assert sum(exceptions.values()) == failed


CASES = {
    # Many exception classes: their series take room too; the rest go to exception="__overflow__".
    "exception classes": [calls_of("t.f%d" % i, exceptions=[("E%d_%d" % (i, j), 1) for j in range(30)]) for i in range(40)],
    # Calls below and above the classic grid: each side is a series of its own.
    "out of range": [calls_of("t.f%d" % i, offset=10 if i % 2 else 200) for i in range(200)],
    "label sets": [calls_of("t.f%d" % i, caller="t.c%d" % (i % 3)) for i in range(3000)],
}


@pytest.mark.parametrize("classic", [False, True], ids=["native", "native+classic"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_each_format_stays_within_its_bound(collector, case, classic):
    limit_text, limit_protobuf = 113 + 20 * 105, 500 if not classic else 113 + 20 * 105
    registry, made = collector(max_series=limit_text, max_protobuf_series=limit_protobuf, classic_buckets=classic)
    records = CASES[case]
    made.ingest(records)
    total = sum(r.calls for r in records)
    failed = sum(count for r in records for _, count in r.exceptions)
    for view, limit in ((text_view, limit_text), (protobuf_view, limit_protobuf)):
        series, calls, exceptions = view(registry)
        assert series <= limit, view.__name__
        assert sum(calls.values()) == total and sum(exceptions.values()) == failed, view.__name__
    if case == "exception classes":
        _, _, exceptions = text_view(registry)
        assert exceptions[(OVERFLOW, OVERFLOW)] > 0


def test_names_given_stay_given_and_every_count_only_grows(collector):
    registry, made = collector(max_series=113 + 5 * 105 + 10 * 2, max_protobuf_series=30)
    before = {"text": {}, "protobuf": {}}
    for round_ in range(6):
        made.ingest([calls_of("t.f%d" % i, exceptions=[("E%d" % round_, 1)]) for i in range(3 * round_, 3 * round_ + 8)])
        for kind, view in (("text", text_view), ("protobuf", protobuf_view)):
            _, calls, exceptions = view(registry)
            seen = {**calls, **exceptions}
            for key, value in before[kind].items():
                assert key in seen and seen[key] >= value, (kind, round_, key)
            before[kind] = seen


def test_a_table_keeps_its_names_when_totals_come_in_another_order():
    # The multi-process reader restates every total on each scrape, in the
    # directory's order of the day: names and creation times stay.
    grid = Grid()
    table = SeriesTable(grid, False, [Budget(113 + 2 * 105, 105, 2)])
    first = [calls_of("t.a"), calls_of("t.b"), calls_of("t.c")]
    with table.lock:
        table.restate(first)
    created = {labels: series.created for labels, series in table.series.items()}
    named = [labels for labels, _ in table.named(table.budgets[0])]
    assert named == [("t.a", "t.caller"), ("t.b", "t.caller")]
    later = [calls_of("t.c", 9), calls_of("t.b", 8), calls_of("t.a", 7), calls_of("t.d", 1)]
    with table.lock:
        table.restate(later)
    assert [labels for labels, _ in table.named(table.budgets[0])] == named
    assert {labels: table.series[labels].count for labels in named} == {("t.a", "t.caller"): 7, ("t.b", "t.caller"): 8}
    assert table.overflow_of(table.budgets[0]).count == 10
    assert all(table.series[labels].created == when for labels, when in created.items())


def test_memory_stays_bounded_whatever_the_label_sets(collector):
    _, made = collector(max_series=113 + 10 * 105, max_protobuf_series=1000)
    made.ingest([calls_of("t.f%d" % i) for i in range(50_000)])
    table = made._table
    assert len(table.series) <= 1000 + 1
    assert sum(series.count for series in table.series.values()) == 3 * 50_000


@pytest.mark.parametrize(
    "options, message",
    [
        ({"max_series": 112}, "max_series must be an int of at least 113 series"),
        ({"max_protobuf_series": 4}, "max_protobuf_series must be an int of at least 5 series"),
        ({"max_protobuf_series": 100, "classic_buckets": True}, "at least 109 series"),
        ({"max_series": 2.5e5}, "max_series must be an int"),
        ({"max_series": True}, "max_series must be an int"),
    ],
)
def test_a_bound_that_cannot_hold_its_overflow_is_refused(options, message):
    with pytest.raises(ValueError, match=message):
        zp.PrometheusCollector(**options)
    with pytest.raises(TypeError):
        zp.PrometheusCollector(classic_buckets="yes")
