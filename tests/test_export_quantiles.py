"""Quantiles read back from the exported buckets, as Prometheus reads them, against the exact
quantiles of known durations."""

import math

import pytest
from export_helpers import exact_quantile, histogram_quantile, known_durations, native_quantile, record_of

prometheus_client = pytest.importorskip("prometheus_client")

from prometheus_client import CollectorRegistry, generate_latest  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from zel_sdk import prometheus as zp  # noqa: E402

SHAPES = ["lognormal", "lognormal-wide", "bimodal", "fixed-values"]


def test_histogram_quantile_interpolates_as_prometheus_does():
    buckets = [(1.0, 2), (2.0, 6), (4.0, 10), (math.inf, 12)]
    assert histogram_quantile(0.5, buckets) == pytest.approx(1.0 + 1.0 * (6 - 2) / 4)  # rank 6: top of (1, 2]
    assert histogram_quantile(0.1, buckets) == pytest.approx(0.6)  # the first bucket starts at 0
    assert histogram_quantile(0.99, buckets) == 4.0  # a rank in +Inf: the highest finite bound
    assert math.isnan(histogram_quantile(0.5, [(1.0, 0), (math.inf, 0)]))


def exported_buckets(collector, function_id):
    registry = CollectorRegistry()
    registry.register(collector)
    text = generate_latest(registry).decode()
    return [
        (float(sample.labels["le"]), sample.value)
        for family in text_string_to_metric_families(text)
        for sample in family.samples
        if sample.name.endswith("_bucket") and sample.labels["function"] == function_id
    ]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_prometheus_quantiles_are_within_ten_percent(shape, seed):
    durations = known_durations(shape, seed)
    collector = zp.PrometheusCollector()
    try:
        collector.ingest([record_of("t.known", durations)])
        buckets = exported_buckets(collector, "t.known")
    finally:
        collector.close()
    for q in (0.5, 0.9, 0.99):
        exact = exact_quantile(q, [d / 1e9 for d in durations])
        # A value that repeats (a fixed duration) cannot be placed within its
        # bucket: linear interpolation answers anywhere in it, up to the
        # sketch's own width of 20 %.
        tolerance = 0.2 if shape == "fixed-values" else 0.1
        assert histogram_quantile(q, buckets) == pytest.approx(exact, rel=tolerance), q


@pytest.mark.parametrize("kind", ["exponential", "explicit"])
@pytest.mark.parametrize("shape", SHAPES)
def test_otel_quantiles_are_within_ten_percent(shape, kind):
    otel = pytest.importorskip("zel_sdk.otel")
    durations = known_durations(shape, 11)
    producer = otel.ZelMetricProducer(temporality="cumulative", histogram=kind)
    try:
        producer.ingest([record_of("t.known", durations)])
        (point,) = [
            p
            for metric in producer._points.metrics()
            if metric.name == "zel.call.duration"
            for p in metric.data.data_points
            if p.attributes["function"] == "t.known"
        ]
    finally:
        producer.close()
    if kind == "explicit":
        cumulative, buckets = 0, []
        for bound, count in zip(list(point.explicit_bounds) + [math.inf], point.bucket_counts):
            cumulative += count
            buckets.append((bound, cumulative))
        read = lambda q: histogram_quantile(q, buckets)  # noqa: E731
    else:
        # OpenTelemetry's bucket i is Prometheus' bucket i + 1, read as Prometheus 3 reads them.
        first, counts = point.positive.offset + 1, list(point.positive.bucket_counts)
        read = lambda q: native_quantile(q, point.scale, first, counts, point.zero_count, exponential=True)  # noqa: E731
    for q in (0.5, 0.9, 0.99):
        exact = exact_quantile(q, [d / 1e9 for d in durations])
        tolerance = 0.2 if shape == "fixed-values" else 0.1
        assert read(q) == pytest.approx(exact, rel=tolerance), q


def test_the_old_grid_of_every_fourth_boundary_is_off():
    # What the default grid mends: every 4th boundary misses p99 by far more than 10 %.
    durations = known_durations("bimodal", 1)
    collector = zp.PrometheusCollector(every=4)
    try:
        collector.ingest([record_of("t.known", durations)])
        buckets = exported_buckets(collector, "t.known")
    finally:
        collector.close()
    errors = [
        abs(histogram_quantile(q, buckets) / exact_quantile(q, [d / 1e9 for d in durations]) - 1)
        for q in (0.5, 0.9, 0.99)
    ]
    assert max(errors) > 0.1
