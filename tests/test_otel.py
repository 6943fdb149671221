"""OpenTelemetry export: points, temporality, readers, OTLP encoding and OTLP/HTTP."""

import logging
import os
from time import time_ns

import pytest
from export_helpers import (  # noqa: F401 (fixtures)
    UNDECODABLE_CALLER,
    UNDECODABLE_FLOWS,
    UNDECODABLE_FUNCTION,
    get,
    gunicorn,
    in_forked_child,
    monitored_call,
    receiver,
    undecodable_calls,
)

otel = pytest.importorskip("zel_sdk.otel")

from opentelemetry.exporter.otlp.proto.common.metrics_encoder import encode_metrics  # noqa: E402
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import ExportMetricsServiceRequest  # noqa: E402
from opentelemetry.sdk.metrics.export import AggregationTemporality  # noqa: E402
from opentelemetry.sdk.resources import Resource  # noqa: E402

import zel_sdk  # noqa: E402
from zel_sdk import Histogram, Record, collect, native  # noqa: E402
from zel_sdk._exponential import layout  # noqa: E402
from zel_sdk._histogram import Grid  # noqa: E402


DELTA, CUMULATIVE = AggregationTemporality.DELTA, AggregationTemporality.CUMULATIVE
needs_producers = pytest.mark.skipif(
    not otel.HAS_METRIC_PRODUCERS, reason="this OpenTelemetry SDK's readers take no metric producers"
)


fn, call = monitored_call("t.otel.fn")


@pytest.fixture
def producer():
    """Make producers; close them afterwards."""
    made = []

    def make(**options):
        made.append(otel.ZelMetricProducer(**options))
        return made[-1]

    yield make
    for one in made:
        one.close()


def points(scopes, name, function="t.otel.fn"):
    """The data points of metric ``name`` for ``function``."""
    found = []
    for scope in scopes:
        for metric in scope.metrics:
            if metric.name == name:
                found += [p for p in metric.data.data_points if p.attributes.get("function") == function]
    return found


def only(scopes, name, function="t.otel.fn"):
    (point,) = points(scopes, name, function)
    return point


def expected_buckets(record, kind):
    """What a point of ``kind`` holds of ``record``: explicit bounds and counts, or scale, zeros and buckets."""
    histogram = record.histogram
    if kind == "explicit":
        grid = Grid()
        return list(grid.bounds), grid.fold(histogram.offset, histogram.counts, histogram.zeros)[0]
    first, counts = layout().counts(histogram.offset, histogram.counts)
    # OpenTelemetry's bucket i is (base**i, base**(i+1)]: Prometheus' bucket i + 1.
    return 4, histogram.zeros, first - 1, counts


def buckets_of(point, kind):
    if kind == "explicit":
        return list(point.explicit_bounds), list(point.bucket_counts)
    return point.scale, point.zero_count, point.positive.offset, list(point.positive.bucket_counts)


@pytest.mark.parametrize("kind", ["exponential", "explicit"])
def test_points_are_exact(producer, kind):
    made = producer() if kind == "exponential" else producer(histogram=kind)
    for fail in [None] * 6 + [KeyError] * 2:
        call(fail)
    record = next(r for r in collect() if r.function_id == "t.otel.fn")
    scopes = made.produce()
    assert [scope.scope.name for scope in scopes] == ["zel_sdk"]
    histogram = only(scopes, "zel.call.duration")
    assert type(histogram).__name__ == ("ExponentialHistogramDataPoint" if kind == "exponential" else "HistogramDataPoint")
    assert buckets_of(histogram, kind) == expected_buckets(record, kind)
    assert (histogram.count, histogram.sum) == (8, pytest.approx(record.total_ns / 1e9))
    assert 0 < histogram.min <= histogram.max <= 1.1 * max(h for _, h, _ in record.buckets) / 1e9
    assert set(histogram.attributes) == {"function", "caller"}
    assert only(scopes, "zel.calls").value == 8
    (exceptions,) = points(scopes, "zel.call.exceptions")
    assert (exceptions.attributes["exception.type"], exceptions.value) == ("KeyError", 2)
    units = {m.name: m.unit for s in scopes for m in s.metrics}
    assert units["zel.call.duration"] == "s"
    assert all(m.data.is_monotonic for s in scopes for m in s.metrics if m.name != "zel.call.duration")


@pytest.mark.parametrize("temporality", [DELTA, CUMULATIVE], ids=["delta", "cumulative"])
def test_temporality(producer, temporality):
    made = producer(temporality=temporality)
    assert made.temporality is temporality
    seen = []
    first_call = time_ns()
    for calls in (2, 0, 3):
        for _ in range(calls):
            call()
        scopes = made.produce()
        kinds = {m.data.aggregation_temporality for s in scopes for m in s.metrics}
        assert kinds <= {temporality}
        found = points(scopes, "zel.call.duration")
        seen.append([(p.count, p.start_time_unix_nano, p.time_unix_nano) for p in found])
    if temporality is DELTA:
        # Each delta starts where the previous one ended; an empty interval has no point.
        assert [[count for count, _, _ in round_] for round_ in seen] == [[2], [], [3]]
        assert seen[2][0][1] > seen[0][0][2]
    else:
        # One start time for every cumulative point; counts only grow.
        assert [[count for count, _, _ in round_] for round_ in seen] == [[2], [2], [5]]
        assert len({start for round_ in seen for _, start, _ in round_}) == 1
        assert seen[0][0][1] <= first_call and seen[0][0][2] < seen[1][0][2] < seen[2][0][2]
        # A series first met later starts later, and before its first call.
        later = time_ns()
        other_caller()
        by_caller = {p.attributes["caller"]: p.start_time_unix_nano for p in points(made.produce(), "zel.calls")}
        assert by_caller["test_otel:other_caller"] <= later and len(set(by_caller.values())) == 2
        assert by_caller["export_helpers:monitored_call.<locals>.call"] == seen[0][0][1]


def lose_calls(count):
    native.set_flow_id([])  # an unhashable flow id: the call cannot be filed
    try:
        for _ in range(count):
            call()
    finally:
        native.set_flow_id(None)


@pytest.mark.parametrize(
    "temporality, expected", [(DELTA, [2, 3, None]), (CUMULATIVE, [2, 5, 5])], ids=["delta", "cumulative"]
)
def test_lost_calls_follow_the_temporality(producer, temporality, expected):
    made = producer(temporality=temporality)
    seen = []
    for count in (2, 3, 0):
        lose_calls(count)
        call()  # something to export in every round
        found = [m for s in made.produce() for m in s.metrics if m.name == "zel.lost_calls"]
        seen.append(found[0].data.data_points[0].value if found else None)
        assert all(m.data.aggregation_temporality is temporality for m in found)
    assert seen == expected


@pytest.mark.parametrize(
    "variable, expected", [(None, CUMULATIVE), ("delta", DELTA), ("LowMemory", DELTA), ("cumulative", CUMULATIVE)]
)
def test_temporality_follows_the_sdk_variable(producer, monkeypatch, variable, expected):
    if variable is None:
        monkeypatch.delenv("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", raising=False)
    else:
        monkeypatch.setenv("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", variable)
    assert producer().temporality is expected


def test_bad_temporality_is_refused():
    with pytest.raises(ValueError):
        otel.ZelMetricProducer(temporality="sometimes")


def test_series_cap_uses_the_overflow_attribute(producer):
    made = producer(max_series=2)
    for index in range(5):
        with native.Monitor("t.otel.cap.%d" % index):
            pass
    (metric,) = [m for s in made.produce() for m in s.metrics if m.name == "zel.calls"]
    by_attributes = sorted((sorted(p.attributes.items()), p.value) for p in metric.data.data_points)
    assert sum(value for _, value in by_attributes) == 5
    assert [value for attrs, value in by_attributes if attrs == [("otel.metric.overflow", True)]] == [3]


def test_flow_attribute_only_when_asked_for(producer):
    plain, flows = producer(), producer(flow_attribute=True)
    for flow in ("a", "b", "b"):
        native.set_flow_id(flow)
        call()
    native.set_flow_id(None)
    call()  # no flow: no attribute
    assert [p.value for p in points(plain.produce(), "zel.calls")] == [4]
    request = request_of(flows.metrics_data())
    found = attributes_and_points(request, "zel.calls")
    by_flow = sorted((attributes.get("flow", "-"), sorted(attributes), p.as_int) for attributes, p in found)
    assert by_flow == [
        ("-", ["caller", "function"], 1),
        ("a", ["caller", "flow", "function"], 1),
        ("b", ["caller", "flow", "function"], 2),
    ]


def test_undecodable_strings_export_as_text(producer, caplog):
    made = producer(flow_attribute=True)
    call()  # nothing wrong with this one
    undecodable_calls(fn)
    with caplog.at_level(logging.WARNING):
        request = request_of(made.metrics_data())
    # The encoder logs and drops an attribute it cannot encode; nothing is dropped.
    assert [r.getMessage() for r in caplog.records if not r.name.startswith("zel_sdk")] == []
    found = attributes_and_points(request, "zel.calls")
    caller = UNDECODABLE_CALLER[1]
    assert [point.as_int for attributes, point in found if attributes["caller"] != caller] == [1]
    flows = sorted((attributes.get("flow", ""), p.as_int) for attributes, p in found if attributes["caller"] == caller)
    assert flows == sorted((flow, 1) for flow in ["", "<unprintable Unprintable>"] + list(UNDECODABLE_FLOWS.values()))
    assert [p.as_int for _, p in attributes_and_points(request, "zel.calls", UNDECODABLE_FUNCTION[1])] == [1]
    assert made.label_errors == 1


def other_caller():
    fn()


def test_caller_attribute_is_module_and_qualname_or_left_out(producer):
    plain, bare = producer(), producer(caller_attribute=False)
    call()
    other_caller()
    other_caller()
    assert sorted((p.attributes["caller"], p.value) for p in points(plain.produce(), "zel.calls")) == [
        ("export_helpers:monitored_call.<locals>.call", 1),
        ("test_otel:other_caller", 2),
    ]
    (point,) = points(bare.produce(), "zel.calls")
    assert (point.attributes, point.value) == ({"function": "t.otel.fn"}, 3)


@needs_producers
def test_in_memory_reader_takes_the_producer_under_the_providers_resource(producer):
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader

    made = producer()
    reader = InMemoryMetricReader(metric_producers=[made])
    provider = MeterProvider(metric_readers=[reader], resource=Resource.create({"service.name": "shop"}))
    try:
        provider.get_meter("app").create_counter("app.orders").add(4)
        for _ in range(3):
            call()
        data = reader.get_metrics_data()
    finally:
        provider.shutdown()
    (resource_metrics,) = data.resource_metrics
    assert resource_metrics.resource.attributes["service.name"] == "shop"
    scopes = {scope.scope.name: scope for scope in resource_metrics.scope_metrics}
    assert set(scopes) == {"app", "zel_sdk"}
    assert only([scopes["zel_sdk"]], "zel.call.duration").count == 3


def request_of(metrics_data):
    """The OTLP request of ``metrics_data``, sent through its wire form."""
    encoded = encode_metrics(metrics_data)
    decoded = ExportMetricsServiceRequest.FromString(encoded.SerializeToString())
    assert decoded == encoded
    return decoded


def otlp_points(request, name, function="t.otel.fn"):
    found = []
    for resource_metrics in request.resource_metrics:
        for scope in resource_metrics.scope_metrics:
            for metric in scope.metrics:
                if metric.name != name:
                    continue
                kind = next(kind for kind in ("histogram", "exponential_histogram", "sum") if metric.HasField(kind))
                data = getattr(metric, kind)
                for point in data.data_points:
                    attributes = {a.key: a.value.string_value for a in point.attributes}
                    if attributes.get("function") == function:
                        found.append((scope.scope.name, data.aggregation_temporality, point))
    return found


def attributes_and_points(request, name, function="t.otel.fn"):
    """``(attributes, point)`` of the points of metric ``name`` for ``function`` in an OTLP request."""
    found = []
    for _, _, point in otlp_points(request, name, function):
        found.append(({a.key: a.value.string_value for a in point.attributes}, point))
    return found


@pytest.mark.parametrize("kind", ["exponential", "explicit"])
def test_otlp_encoding_round_trip(producer, kind):
    made = producer(histogram=kind)
    for fail in [None] * 4 + [ValueError]:
        call(fail)
    record = next(r for r in collect() if r.function_id == "t.otel.fn")
    request = request_of(made.metrics_data(Resource.create({"service.name": "shop"})))
    attributes = {a.key: a.value.string_value for a in request.resource_metrics[0].resource.attributes}
    assert attributes["service.name"] == "shop"
    ((scope, temporality, histogram),) = otlp_points(request, "zel.call.duration")
    assert scope == "zel_sdk" and temporality == 2  # cumulative
    assert buckets_of(histogram, kind) == expected_buckets(record, kind) and histogram.count == 5
    ((_, _, calls),) = otlp_points(request, "zel.calls")
    assert calls.as_int == 5


@pytest.mark.parametrize("temporality", [DELTA, CUMULATIVE], ids=["delta", "cumulative"])
def test_push_through_the_otlp_http_exporter(receiver, temporality):
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    from opentelemetry.sdk.metrics import Histogram

    exporter = OTLPMetricExporter(endpoint=receiver.endpoint, preferred_temporality={Histogram: temporality})
    push = otel.MetricsPush(exporter, resource=Resource.create({"service.name": "shop"}))
    assert push.temporality is temporality
    zel_sdk.start(interval=3600, exporters=[push])
    try:
        for fail in [None, None, KeyError]:
            call(fail)
        zel_sdk._hub.HUB.collector.round()
        call()
        zel_sdk.stop()
    finally:
        push.shutdown()
    assert [path for path, _ in receiver.received] == ["/v1/metrics", "/v1/metrics"]
    counts = [
        [point.count for _, _, point in otlp_points(request, "zel.call.duration")] for _, request in receiver.received
    ]
    assert counts == ([[3], [1]] if temporality is DELTA else [[3], [4]])
    ((_, kind, exceptions),) = otlp_points(receiver.received[0][1], "zel.call.exceptions")
    assert exceptions.as_int == 1 and kind == (1 if temporality is DELTA else 2)


@needs_producers
def test_periodic_reader_posts_to_the_receiver(receiver, producer):
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import PeriodicExportingMetricReader

    reader = PeriodicExportingMetricReader(
        OTLPMetricExporter(endpoint=receiver.endpoint), export_interval_millis=3_600_000, metric_producers=[producer()]
    )
    provider = MeterProvider(metric_readers=[reader], resource=Resource.create({"service.name": "shop"}))
    try:
        for _ in range(7):
            call()
        assert provider.force_flush(10_000)
    finally:
        provider.shutdown()
    histograms = [p for _, request in receiver.received for p in otlp_points(request, "zel.call.duration")]
    assert histograms and histograms[0][2].count == 7
    point = histograms[0][2]
    assert sum(point.positive.bucket_counts) + point.zero_count == 7 and point.scale == 4


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_push_in_a_forked_child_starts_from_nothing():
    sent = []

    class Exporter:
        def export(self, data, timeout_millis=None):
            sent.append(
                sum(
                    p.count
                    for rm in data.resource_metrics
                    for s in rm.scope_metrics
                    for m in s.metrics
                    if m.name == "zel.call.duration"
                    for p in m.data.data_points
                )
            )

    push = otel.MetricsPush(Exporter(), temporality=CUMULATIVE)
    for _ in range(2):
        call()
    push(collect())
    def child():
        call()
        push(collect())
        return sent

    result = in_forked_child(child)
    # The child's cumulative series are its own: 1 call, not the parent's 2 + 1.
    assert result == [2, 1]


@needs_producers
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_producer_in_a_forked_child_starts_from_nothing(producer):
    made = producer(temporality=CUMULATIVE)
    for _ in range(2):
        call()
    parent = only(made.produce(), "zel.call.duration")
    assert parent.count == 2

    def child():
        call()
        point = only(made.produce(), "zel.call.duration")
        return point.count, point.start_time_unix_nano

    count, start = in_forked_child(child)
    # The hub resets its readers in the child: its series and start time are its own.
    assert count == 1 and start > parent.start_time_unix_nano


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_each_forked_process_pushes_under_an_identity_of_its_own(receiver):
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter

    # Made before the forks, as a pre-fork server's master makes it; one
    # resource names an instance id, which only the process that gave it keeps.
    pushes = [
        otel.MetricsPush(OTLPMetricExporter(endpoint=receiver.endpoint), temporality=CUMULATIVE),
        otel.MetricsPush(
            OTLPMetricExporter(endpoint=receiver.endpoint),
            temporality=CUMULATIVE,
            resource=Resource.create({"service.name": "shop", "service.instance.id": "master"}),
        ),
    ]

    def child():
        call()
        records = collect()
        for push in pushes:
            push(records)
        return os.getpid()

    pids = [in_forked_child(child) for _ in range(3)]
    child()
    pids.append(os.getpid())
    identities = []
    for _, request in receiver.received:
        (resource_metrics,) = request.resource_metrics
        attributes = {a.key: (a.value.string_value or a.value.int_value) for a in resource_metrics.resource.attributes}
        identities.append((attributes["process.pid"], attributes["service.instance.id"]))
    assert [pid for pid, _ in identities] == [pid for pid in pids for _ in pushes]
    by_push = [identities[i :: len(pushes)] for i in range(len(pushes))]
    # Four processes, four identities per push; the parent keeps "master".
    assert len({identity for _, identity in by_push[0]}) == 4
    assert len({identity for _, identity in by_push[1]}) == 4
    assert by_push[1][-1][1] == "master"
    assert by_push[0][-1][1] != "master"


@pytest.mark.slow
def test_gunicorn_workers_push_under_identities_of_their_own(receiver, gunicorn):
    base, _, server = gunicorn("-w", "3", "--preload", ZEL_TEST_OTLP=receiver.endpoint, NO_PROXY="127.0.0.1")
    pids = set()
    for _ in range(90):
        pids.add(int(get(base + "/work").split()[1]))
    server.terminate()
    server.wait(30)
    # The latest cumulative count of each identity: one per process, each
    # its own calls; together every request.
    latest = {}
    for _, request in receiver.received:
        (resource_metrics,) = request.resource_metrics
        attributes = {a.key: (a.value.string_value or a.value.int_value) for a in resource_metrics.resource.attributes}
        for _, _, point in otlp_points(request, "zel.call.duration", function="prefork.handle"):
            latest[attributes["service.instance.id"]] = (attributes["process.pid"], point.count)
    assert {pid for pid, _ in latest.values()} == pids
    assert len(latest) == len(pids)
    assert sum(count for _, count in latest.values()) == 90


@pytest.mark.parametrize("shape", ["lognormal", "lognormal-wide", "bimodal"])
def test_exponential_points_arrive_through_the_otlp_exporter(receiver, shape):
    # Calls of known durations pushed through the SDK's OTLP/HTTP exporter:
    # the receiver decodes exponential points that read each quantile within
    # 10 % of the exact one, as a back end with Prometheus' reading would.
    from export_helpers import exact_quantile, known_durations, native_quantile, record_of
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter

    durations = known_durations(shape, 21) + [0] * 25
    record = record_of("t.otel.known", [d for d in durations if d])
    record = Record(
        record.function_id, record.caller, None, calls=len(durations), total_ns=record.total_ns,
        histogram=Histogram(record.bin_width, record.offset, record.counts, 25),
    )
    push = otel.MetricsPush(OTLPMetricExporter(endpoint=receiver.endpoint), resource=Resource.create({}))
    try:
        push([record])
    finally:
        push.shutdown()
    ((_, request),) = receiver.received
    ((_, temporality, point),) = otlp_points(request, "zel.call.duration", "t.otel.known")
    assert temporality == 2 and point.scale == 4 and point.zero_count == 25 and point.count == len(durations)
    first, counts = layout().counts(record.offset, record.counts)
    assert (point.positive.offset, list(point.positive.bucket_counts)) == (first - 1, counts)
    assert point.start_time_unix_nano < point.time_unix_nano
    for q in (0.5, 0.9, 0.99):
        answer = native_quantile(q, point.scale, point.positive.offset + 1, list(point.positive.bucket_counts),
                                 point.zero_count, exponential=True)
        assert answer == pytest.approx(exact_quantile(q, [d / 1e9 for d in durations]), rel=0.1), q


@pytest.mark.parametrize(
    "variable, option, expected",
    [
        (None, None, "ExponentialHistogramDataPoint"),
        ("explicit_bucket_histogram", None, "HistogramDataPoint"),
        ("base2_exponential_bucket_histogram", None, "ExponentialHistogramDataPoint"),
        ("explicit_bucket_histogram", "exponential", "ExponentialHistogramDataPoint"),
        (None, "explicit", "HistogramDataPoint"),
    ],
)
def test_histograms_are_exponential_unless_asked_otherwise(producer, monkeypatch, variable, option, expected):
    if variable is None:
        monkeypatch.delenv("OTEL_EXPORTER_OTLP_METRICS_DEFAULT_HISTOGRAM_AGGREGATION", raising=False)
    else:
        monkeypatch.setenv("OTEL_EXPORTER_OTLP_METRICS_DEFAULT_HISTOGRAM_AGGREGATION", variable)
    made = producer() if option is None else producer(histogram=option)
    call()
    assert type(only(made.produce(), "zel.call.duration")).__name__ == expected
    with pytest.raises(ValueError):
        otel.ZelMetricProducer(histogram="sparse")
