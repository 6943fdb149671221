"""Prometheus export: the families, serving, and a real Prometheus server."""

import asyncio
import math
import os
import threading
import time
from wsgiref.simple_server import WSGIRequestHandler, make_server

import pytest
from export_helpers import (  # noqa: F401 (a fixture)
    calls_over_flows,
    exact_quantile,
    free_port,
    get,
    histogram_quantile,
    in_forked_child,
    known_durations,
    monitored_call,
    prometheus_server,
    query,
    record_of,
)

prometheus_client = pytest.importorskip("prometheus_client")

from prometheus_client import CollectorRegistry, generate_latest  # noqa: E402
from prometheus_client.openmetrics.exposition import generate_latest as generate_latest_openmetrics  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from zel_sdk import collect, monitored, native  # noqa: E402
from zel_sdk import prometheus as zp  # noqa: E402
from zel_sdk._histogram import Grid  # noqa: E402


@pytest.fixture
def registry():
    """A registry with a zel_sdk collector of its own, closed afterwards."""
    made = []

    def make(**options):
        registry = CollectorRegistry()
        made.append(zp.register(registry, **options))
        return registry

    yield make
    for collector in made:
        collector.close()


def other_caller():
    fn()


def scrape(registry):
    """``{(sample name, sorted labels): value}`` of one exposition."""
    text = generate_latest(registry).decode()
    return {
        (sample.name, tuple(sorted(sample.labels.items()))): sample.value
        for family in text_string_to_metric_families(text)
        for sample in family.samples
    }


def series(samples, name, **labels):
    """The samples named ``name`` whose labels include ``labels``, by their other labels."""
    found = {}
    for (sample, sample_labels), value in samples.items():
        given = dict(sample_labels)
        if sample == name and all(given.get(k) == v for k, v in labels.items()):
            found[tuple((k, v) for k, v in sample_labels if k not in labels)] = value
    return found


fn, call = monitored_call("t.prom.fn")


class TestFamilies:
    def test_histogram_counts_sums_and_exceptions(self, registry):
        reg = registry()
        for fail in [None] * 5 + [KeyError] * 2 + [ValueError]:
            call(fail)
        record = next(r for r in collect() if r.function_id == "t.prom.fn")
        samples = scrape(reg)
        buckets = series(samples, "zel_call_duration_seconds_bucket", function="t.prom.fn")
        (caller,) = {dict(labels)["caller"] for labels in buckets}
        assert caller == "export_helpers:monitored_call.<locals>.call"
        assert len(buckets) == 102
        assert series(samples, "zel_call_duration_seconds_count", function="t.prom.fn") == {(("caller", caller),): 8.0}
        total = series(samples, "zel_call_duration_seconds_sum", function="t.prom.fn")[(("caller", caller),)]
        assert total == pytest.approx(record.total_ns / 1e9)
        # Cumulative buckets equal the record's values below each bound.
        grid = Grid()
        for (labels, value) in buckets.items():
            le = float(dict(labels)["le"])
            below = record.histogram.zeros + sum(
                count for low, high, count in record.buckets if high <= le * 1e9 * (1 + 1e-12)
            )
            assert value == (8 if math.isinf(le) else below), le
        assert {float(dict(l)["le"]) for l in buckets} == set(grid.bounds) | {math.inf}
        assert series(samples, "zel_call_exceptions_total", function="t.prom.fn") == {
            (("caller", caller), ("exception", "KeyError")): 2.0,
            (("caller", caller), ("exception", "ValueError")): 1.0,
        }

    def test_counters_never_go_back(self, registry):
        reg = registry()
        counts = []
        for round_ in range(4):
            for _ in range(round_):
                call(KeyError)
            collect()  # another reader taking the statistics takes nothing from the scrape
            samples = scrape(reg)
            counts.append(
                (
                    sum(series(samples, "zel_call_duration_seconds_count", function="t.prom.fn").values()),
                    sum(series(samples, "zel_call_exceptions_total", function="t.prom.fn").values()),
                )
            )
        assert counts == [(0, 0), (1, 1), (3, 3), (6, 6)]

    def test_series_cap_sends_new_label_sets_to_one_overflow_series(self, registry):
        # The text bound counts series: room for the overflow's own (113 with
        # the default grid) and three label sets of 105 series each.
        reg = registry(max_series=113 + 3 * 105)
        for index in range(10):
            with native.Monitor("t.prom.cap.%d" % index):
                pass
        samples = scrape(reg)
        counts = series(samples, "zel_call_duration_seconds_count")
        functions = sorted(dict(labels)["function"] for labels in counts)
        assert len(functions) == 4 and functions.count(zp.OVERFLOW_LABEL) == 1
        overflow = counts[(("caller", zp.OVERFLOW_LABEL), ("function", zp.OVERFLOW_LABEL))]
        assert sum(counts.values()) == 10 and overflow == 7
        assert len(samples) <= 113 + 3 * 105

    def test_flow_label_only_when_asked_for(self, registry):
        plain, flows = registry(), registry(flow_label=True)
        for flow in ("a", "b", "b"):
            native.set_flow_id(flow)
            call()
        native.set_flow_id(None)
        assert set(series(scrape(plain), "zel_call_duration_seconds_count", function="t.prom.fn").values()) == {3.0}
        by_flow = series(scrape(flows), "zel_call_duration_seconds_count", function="t.prom.fn")
        assert sorted((dict(labels)["flow"], value) for labels, value in by_flow.items()) == [("a", 1.0), ("b", 2.0)]

    def test_caller_label_left_out_folds_every_caller_into_one_series(self, registry):
        plain, bare = registry(), registry(caller_label=False, flow_label=True)
        other_caller()
        call()
        by_caller = series(scrape(plain), "zel_call_duration_seconds_count", function="t.prom.fn")
        assert sorted((dict(l)["caller"], v) for l, v in by_caller.items()) == [
            ("export_helpers:monitored_call.<locals>.call", 1.0),
            ("test_prometheus:other_caller", 1.0),
        ]
        samples = scrape(bare)
        assert series(samples, "zel_call_duration_seconds_count", function="t.prom.fn") == {(("flow", ""),): 2.0}
        assert all("caller" not in dict(labels) for _, labels in samples)

    def test_created_samples_are_each_series_start(self, registry, monkeypatch):
        before = time.time()
        reg = registry()
        first_call = time.time()
        call(KeyError)
        samples = scrape(reg)
        (created,) = series(samples, "zel_call_duration_seconds_created", function="t.prom.fn").values()
        assert before <= created <= first_call
        assert list(series(samples, "zel_call_exceptions_created", function="t.prom.fn").values()) == [created]
        later = time.time()
        other_caller()
        again = series(scrape(reg), "zel_call_duration_seconds_created", function="t.prom.fn")
        # The first series keeps its creation; the new one starts after the first scrape, before its call.
        by_caller = {dict(labels)["caller"]: value for labels, value in again.items()}
        assert by_caller["export_helpers:monitored_call.<locals>.call"] == created
        assert created < by_caller["test_prometheus:other_caller"] <= later
        # OpenMetrics has them as the family's own samples.
        text = generate_latest_openmetrics(reg).decode()
        assert 'zel_call_duration_seconds_created{caller="test_prometheus:other_caller",function="t.prom.fn"}' in text
        assert 'zel_call_exceptions_created{' in text
        monkeypatch.setattr(prometheus_client.metrics, "_use_created", False)
        assert "_created" not in generate_latest(reg).decode()

    def test_native_overflow_records_export_under_their_function(self, registry):
        reg = registry(flow_label=True)
        calls_over_flows(call, 5, key_limit=1)
        counts = series(scrape(reg), "zel_call_duration_seconds_count", function="t.prom.fn")
        assert sum(counts.values()) == 5
        assert any(dict(labels)["flow"] == zp.OVERFLOW_LABEL == dict(labels)["caller"] for labels in counts)

    def test_values_out_of_range_are_counted(self, registry):
        reg = registry(low=1e-3, high=2e-3, every=1)
        call()  # a trivial call: far below a millisecond
        with native.Monitor("t.prom.slow"):
            time.sleep(0.005)
        samples = scrape(reg)
        out = series(samples, "zel_call_duration_out_of_range_total")
        assert sorted((dict(l)["function"], dict(l)["side"], v) for l, v in out.items()) == [
            ("t.prom.fn", "below", 1.0),
            ("t.prom.slow", "above", 1.0),
        ]
        slow = series(samples, "zel_call_duration_seconds_bucket", function="t.prom.slow")
        assert [v for l, v in slow.items() if dict(l)["le"] == "+Inf"] == [1.0]
        assert sum(v for l, v in slow.items() if dict(l)["le"] != "+Inf") == 0

    def test_lost_calls_appear_once_there_are_some(self, registry):
        reg = registry()
        before = native.get_lost_calls()
        if before == 0:
            assert series(scrape(reg), "zel_lost_calls_total") == {}
        native.set_flow_id([])  # an unhashable flow id: the call cannot be filed
        try:
            call()
        finally:
            native.set_flow_id(None)
        assert series(scrape(reg), "zel_lost_calls_total") == {(): float(before + 1)}

    def test_label_values_are_escaped_and_names_follow_the_namespace(self, registry):
        reg = registry(namespace="shop")
        with native.Monitor('t.prom."quoted"\\\n'):
            pass
        samples = scrape(reg)
        assert {dict(l)["function"] for l in series(samples, "shop_call_duration_seconds_count")} == {
            't.prom."quoted"\\\n'
        }

    def test_registering_twice_reuses_the_collector(self):
        reg = CollectorRegistry()
        first = zp.register(reg, max_series=10_000)
        try:
            assert zp.register(reg) is first and zp.register(reg, max_series=10_000) is first
            # Options compare by value, the defaults filled in.
            assert zp.register(reg, max_series=10_000, caller_label=True, every=first.grid.every) is first
            for other in ({"max_series": 10_001}, {"caller_label": False}, {"classic_buckets": True}):
                with pytest.raises(ValueError):
                    zp.register(reg, **other)
        finally:
            first.close()

    @pytest.mark.parametrize("options", [{"namespace": "1bad"}, {"max_series": 0}, {"every": 0}])
    def test_bad_options_are_refused(self, options):
        with pytest.raises(ValueError):
            zp.PrometheusCollector(**options)


class _Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


class TestServing:
    def test_start_http_server(self, registry):
        reg = CollectorRegistry()
        collector = zp.register(reg)
        port = free_port()
        server, thread = zp.start_http_server(port, addr="127.0.0.1", registry=reg)
        try:
            call()
            text = get("http://127.0.0.1:%d/metrics" % port)
        finally:
            server.shutdown()
            server.server_close()
            thread.join(10)
            collector.close()
        assert 'zel_call_duration_seconds_count{caller="export_helpers:monitored_call.<locals>.call"' in text

    def test_wsgi_app_in_a_real_server(self, registry):
        reg = CollectorRegistry()
        app = zp.make_wsgi_app(reg)
        server = make_server("127.0.0.1", 0, app, handler_class=_Quiet)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            call()
            text = get("http://127.0.0.1:%d/metrics" % server.server_port)
        finally:
            server.shutdown()
            server.server_close()
            thread.join(10)
            zp._registered[reg].close()
        assert "zel_call_duration_seconds_bucket" in text

    def test_asgi_app(self):
        reg = CollectorRegistry()
        app = zp.make_asgi_app(reg)
        call()
        sent = []

        async def receive():
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "method": "GET", "path": "/metrics", "query_string": b"", "headers": []}
        try:
            asyncio.run(app(scope, receive, send))
        finally:
            zp._registered[reg].close()
        assert sent[0]["status"] == 200
        assert b"zel_call_duration_seconds_count" in b"".join(m.get("body", b"") for m in sent[1:])


@monitored("t.prom.server")
def served(seconds):
    time.sleep(seconds)


def exported_buckets(registry, function_id):
    """``[(le, cumulative count), ...]`` of ``function_id``, summed over its other labels."""
    summed = {}
    for labels, value in series(scrape(registry), "zel_call_duration_seconds_bucket", function=function_id).items():
        le = float(dict(labels)["le"])
        summed[le] = summed.get(le, 0) + value
    return sorted(summed.items())


def test_real_prometheus_scrapes_counts_and_quantiles(prometheus_server):
    reg = CollectorRegistry()
    collector = zp.register(reg)
    port = free_port()
    server, thread = zp.start_http_server(port, addr="127.0.0.1", registry=reg)
    try:
        # Known calls: 20 short ones and 180 of about 3 ms, so that the p99
        # lies well inside one bucket of the grid, (2.16 ms, 4.48 ms].
        for _ in range(20):
            served(0)
        for _ in range(180):
            served(0.003)
        record = next(r for r in collect() if r.function_id == "t.prom.server")
        # And calls of known durations (lognormal about 12 ms), to compare
        # Prometheus' own histogram_quantile with their exact quantiles.
        durations = known_durations("lognormal", 5)
        collector.ingest([record_of("t.prom.known", durations)])
        mine = {q: histogram_quantile(q, exported_buckets(reg, "t.prom.known")) for q in (0.5, 0.9, 0.99)}
        base = prometheus_server("127.0.0.1:%d" % port)
        deadline = time.monotonic() + 90
        while True:
            scrapes = query(base, 'count_over_time(up{job="zel"}[5m])')
            count = query(base, 'sum(zel_call_duration_seconds_count{function="t.prom.server"})')
            if scrapes and float(scrapes[0]["value"][1]) >= 2 and count:
                break
            assert time.monotonic() < deadline, "no two scrapes in time"
            time.sleep(0.5)
        p99 = query(
            base, 'histogram_quantile(0.99, sum by (le) (zel_call_duration_seconds_bucket{function="t.prom.server"}))'
        )
        theirs = {
            q: float(
                query(
                    base,
                    'histogram_quantile(%s, sum by (le) (zel_call_duration_seconds_bucket{function="t.prom.known"}))' % q,
                )[0]["value"][1]
            )
            for q in mine
        }
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)
        collector.close()
    assert float(count[0]["value"][1]) == record.calls == 200
    bounds = (0.0,) + collector.grid.bounds
    own = record.quantile(0.99) / 1e9
    slot = next(i for i in range(1, len(bounds)) if own <= bounds[i])
    assert bounds[slot - 1] <= float(p99[0]["value"][1]) <= bounds[slot]
    for q, answer in theirs.items():
        exact = exact_quantile(q, [d / 1e9 for d in durations])
        assert answer == pytest.approx(mine[q], rel=1e-9) and answer == pytest.approx(exact, rel=0.1), q


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_scrapes_only_its_own_calls(registry):
    reg = registry()
    call()
    call()
    assert list(series(scrape(reg), "zel_call_duration_seconds_count", function="t.prom.fn").values()) == [2.0]

    def child():
        call()
        return series(scrape(reg), "zel_call_duration_seconds_count", function="t.prom.fn")

    # A scrape in progress at fork time must not block the child's.
    with zp._registered[reg]._table.lock:
        counts = in_forked_child(child)
    assert list(counts.values()) == [1.0]
    assert list(series(scrape(reg), "zel_call_duration_seconds_count", function="t.prom.fn").values()) == [2.0]
