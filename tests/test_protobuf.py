"""The protobuf exposition of a registry: every family as the text formats show it, names asked
for, ready families, native histograms, odd strings."""

import pytest
from export_helpers import decode_families, protobuf_samples, text_samples

prometheus_client = pytest.importorskip("prometheus_client")
pytest.importorskip("google.protobuf")

from prometheus_client import (  # noqa: E402
    CollectorRegistry,
    Counter,
    Enum,
    Gauge,
    Histogram,
    Info,
    Summary,
    generate_latest,
)
from prometheus_client.metrics_core import (  # noqa: E402
    CounterMetricFamily,
    GaugeHistogramMetricFamily,
    GaugeMetricFamily,
    Metric,
    UnknownMetricFamily,
)

from zel_sdk import _proto, _protobuf, _scrape  # noqa: E402

M = _proto.messages()


class Custom:
    """A collector of the families no built-in metric makes."""

    def __init__(self, *families):
        self.families = families

    def collect(self):
        return list(self.families)


@pytest.fixture
def every_kind():
    registry = CollectorRegistry()
    requests = Counter("t_requests", "Requests.", ["path"], registry=registry)
    requests.labels("/a").inc(3)
    requests.labels('/"b"\n').inc()
    Gauge("t_temperature", "Degrees.", registry=registry).set(-4.5)
    latency = Histogram("t_latency_seconds", "Latency.", ["path"], buckets=(0.1, 1.0), registry=registry)
    for value in (0.05, 0.5, 5.0):
        latency.labels("/a").observe(value)
    sizes = Summary("t_size_bytes", "Sizes.", registry=registry)
    sizes.observe(10)
    sizes.observe(32)
    Info("t_build", "Build.", registry=registry).info({"version": "1.2"})
    Enum("t_state", "State.", states=["up", "down"], registry=registry).state("down")
    queue = GaugeHistogramMetricFamily("t_queue", "Queue.", buckets=[("1.0", 4), ("+Inf", 6)], gsum_value=9)
    registry.register(Custom(queue, UnknownMetricFamily("t_mystery", "What.", value=7)))
    return registry


def test_every_family_reads_as_its_text_exposition(every_kind):
    families = decode_families(_protobuf.generate(every_kind))
    assert protobuf_samples(families) == text_samples(generate_latest(every_kind).decode())
    kinds = {family.name: family.type for family in families}
    assert kinds == {
        "t_requests_total": M.COUNTER,
        "t_temperature": M.GAUGE,
        "t_latency_seconds": M.HISTOGRAM,
        "t_size_bytes": M.SUMMARY,
        "t_build_info": M.GAUGE,
        "t_state": M.GAUGE,
        "t_queue": M.GAUGE_HISTOGRAM,
        "t_mystery": M.UNTYPED,
    }
    (latency,) = [family for family in families if family.name == "t_latency_seconds"]
    histogram = latency.metric[0].histogram
    assert [(b.upper_bound, b.cumulative_count) for b in histogram.bucket] == [(0.1, 1), (1.0, 2), (float("inf"), 3)]
    assert histogram.created_timestamp.seconds > 0 and not histogram.HasField("schema")


def test_names_asked_for_keep_only_their_families(every_kind):
    stream = _protobuf.generate(every_kind, names=["t_requests_total", "t_latency_seconds_count"])
    families = decode_families(stream)
    assert sorted(family.name for family in families) == ["t_latency_seconds", "t_requests_total"]
    (latency,) = [family for family in families if family.name == "t_latency_seconds"]
    assert latency.metric[0].histogram.sample_count == 3 and not latency.metric[0].histogram.bucket
    assert decode_families(_protobuf.generate(every_kind, names=["nothing"])) == []


def test_exemplars_and_timestamps():
    counter = CounterMetricFamily("t_jobs", "Jobs.", labels=["queue"])
    counter.add_metric(["q"], 5, created=1700000000.25)
    counter.samples[0] = counter.samples[0]._replace(
        exemplar=prometheus_client.samples.Exemplar({"trace_id": "abc"}, 0.5, 1700000001.5)
    )
    gauge = GaugeMetricFamily("t_level", "Level.")
    gauge.add_metric([], 2.0, timestamp=1700000002.125)
    registry = CollectorRegistry()
    registry.register(Custom(counter, gauge))
    jobs, level = decode_families(_protobuf.generate(registry))
    found = jobs.metric[0].counter
    assert found.value == 5 and (found.created_timestamp.seconds, found.created_timestamp.nanos) == (1700000000, 250000000)
    assert [(p.name, p.value) for p in found.exemplar.label] == [("trace_id", "abc")]
    assert found.exemplar.value == 0.5 and found.exemplar.timestamp.nanos == 500000000
    assert level.metric[0].timestamp_ms == 1700000002125


def test_ready_families_stand_for_the_collector_only_in_the_protobuf_exposition():
    class Both:
        def collect(self):
            if _scrape.protobuf_scrape():
                yield _protobuf.counter_family("t_ready", "Ready.", ["function"], [(("f",), 2.0, 1700000000.0)])
            else:
                yield CounterMetricFamily("t_ready", "Ready.", labels=["function"], value=None)

    registry = CollectorRegistry()
    registry.register(Both())
    assert not _scrape.protobuf_scrape()
    (ready,) = decode_families(_protobuf.generate(registry))
    assert ready.name == "t_ready_total" and ready.metric[0].counter.value == 2.0
    assert ready.metric[0].counter.created_timestamp.seconds == 1700000000
    assert text_samples(generate_latest(registry).decode()) == {}  # the text family of the collector, empty
    assert decode_families(_protobuf.generate(registry, names=["t_ready_created"]))
    assert not decode_families(_protobuf.generate(registry, names=["t_other"]))


def test_native_histograms_ready_made():
    rows = [
        (("f", "c"), 7, 0.25, 2, [(-40, 2), (3, 1)], [3, -2, 1], 1700000000.5, [(0.001, 2), (float("inf"), 7)]),
        (("g", "c"), 0, 0.0, 0, [], [], None, None),
    ]
    family = _protobuf.histogram_family("t_duration_seconds", "Duration.", ["function", "caller"], rows, 4, 2.0**-128)
    (decoded,) = decode_families(_protobuf.generate(_registry_of(family)))
    full, empty = decoded.metric
    assert [(p.name, p.value) for p in full.label] == [("function", "f"), ("caller", "c")]
    h = full.histogram
    assert (h.sample_count, h.sample_sum, h.schema, h.zero_count, h.zero_threshold) == (7, 0.25, 4, 2, 2.0**-128)
    assert [(s.offset, s.length) for s in h.positive_span] == [(-40, 2), (3, 1)] and list(h.positive_delta) == [3, -2, 1]
    assert [(b.upper_bound, b.cumulative_count) for b in h.bucket] == [(0.001, 2), (float("inf"), 7)]
    assert (h.created_timestamp.seconds, h.created_timestamp.nanos) == (1700000000, 500000000)
    # An empty one still reads as native: one empty span, as Prometheus' own clients send it.
    assert [(s.offset, s.length) for s in empty.histogram.positive_span] == [(0, 0)]
    assert not empty.histogram.HasField("created_timestamp")


def _registry_of(*families):
    registry = CollectorRegistry()
    registry.register(Custom(*families))
    return registry


def test_native_histogram_samples_of_other_collectors():
    samples = pytest.importorskip("prometheus_client.samples")
    if not hasattr(samples, "NativeHistogram"):
        pytest.skip("this prometheus_client has no native histogram samples")
    native = samples.NativeHistogram(
        count_value=5, sum_value=1.5, schema=2, zero_threshold=0.001, zero_count=1,
        pos_spans=(samples.BucketSpan(0, 2),), neg_spans=(samples.BucketSpan(-1, 1),),
        pos_deltas=(2, 0), neg_deltas=(0,),
    )
    family = Metric("t_native", "Native.", "histogram")
    family.add_sample("t_native", {"kind": "a"}, 0, native_histogram=native)
    (decoded,) = decode_families(_protobuf.generate(_registry_of(family)))
    h = decoded.metric[0].histogram
    assert (h.sample_count, h.sample_sum, h.schema, h.zero_threshold, h.zero_count) == (5, 1.5, 2, 0.001, 1)
    assert [(s.offset, s.length) for s in h.positive_span] == [(0, 2)] and list(h.positive_delta) == [2, 0]
    assert [(s.offset, s.length) for s in h.negative_span] == [(-1, 1)] and list(h.negative_delta) == [0]


def test_odd_strings_never_fail_a_scrape():
    family = GaugeMetricFamily("t_odd", "Odd \udcff help.", labels=["path"])
    family.add_metric(["/srv/app_\udcff.py"], 1.0)
    family.add_metric(["half\ud83d"], 2.0)
    (decoded,) = decode_families(_protobuf.generate(_registry_of(family)))
    assert decoded.help == "Odd \\xff help."
    assert [m.label[0].value for m in decoded.metric] == ["/srv/app_\\xff.py", "half\\ud83d"]
