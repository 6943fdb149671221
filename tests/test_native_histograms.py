"""Native histograms: the format each endpoint answers each scraper with, what the protobuf
answer holds, and real Prometheus servers with native histograms on scraping three processes
standing for three hosts."""

import gzip
import os
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest
from export_helpers import (  # noqa: F401 (gunicorn and prometheus_server are fixtures)
    APPS,
    decode_families,
    exact_quantile,
    gunicorn,
    known_durations,
    monitored_call,
    native_quantile,
    prometheus_server,
    prometheus_version,
    protobuf_samples,
    query,
    record_of,
    text_samples,
)
from helpers import asgi_server, wsgi_server

prometheus_client = pytest.importorskip("prometheus_client")
pytest.importorskip("google.protobuf")

from prometheus_client import CollectorRegistry, generate_latest  # noqa: E402

from zel_sdk import Histogram, Record, _exposition  # noqa: E402
from zel_sdk import prometheus as zp  # noqa: E402
from zel_sdk._exponential import DEFAULT_SCHEMA, ZERO_THRESHOLD, layout  # noqa: E402
from zel_sdk._histogram import BIN_WIDTH  # noqa: E402

# The Accept headers of real Prometheus servers (read off 2.42 and 3.5 on loopback).
PROMETHEUS_2 = (
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"
)
PROMETHEUS_2_NATIVE = (
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"
)
PROMETHEUS_3 = (
    "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,application/openmetrics-text;version=0.0.1;q=0.5,"
    "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2"
)
PROMETHEUS_3_NATIVE = (
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.6,"
    "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,application/openmetrics-text;version=0.0.1;q=0.4,"
    "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1"
)
PB = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"


@pytest.mark.parametrize(
    "accept, chosen",
    [
        (PROMETHEUS_2_NATIVE, _exposition.PROTOBUF),
        (PROMETHEUS_3_NATIVE, _exposition.PROTOBUF),
        (PROMETHEUS_2, "application/openmetrics-text;version=1.0.0"),
        (PROMETHEUS_3, "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6"),
        (None, ""),
        ("", ""),
        ("*/*", ""),
        ("application/json", ""),
        ("text/plain", "text/plain"),
        # Weights decide, the earlier range a tie; a weight of 0 refuses.
        ("text/plain;version=0.0.4;q=0.9, %s;q=0.5" % PB, "text/plain;version=0.0.4;q=0.9"),
        ("text/plain, %s" % PB, "text/plain"),
        ("%s;q=0.5, text/plain;q=0.9" % PB, "text/plain;q=0.9"),
        ("text/plain;q=0.2, %s" % PB, _exposition.PROTOBUF),
        ("%s;q=0, text/plain;q=0.1" % PB, "text/plain;q=0.1"),
        ("%s;q=x, text/plain;q=0.1" % PB, "text/plain;q=0.1"),
        ("%s;q=2, text/plain;q=0.1" % PB, "text/plain;q=0.1"),
        # Only the delimited encoding of the exposition's message is served.
        ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text, */*;q=0.1", ""),
        ("application/vnd.google.protobuf;encoding=delimited, */*;q=0.1", ""),
        ('  Application/Vnd.Google.Protobuf ; proto="io.prometheus.client.MetricFamily" ; Encoding=delimited ', _exposition.PROTOBUF),
    ],
)
def test_accept_is_read_as_http_has_it(accept, chosen):
    assert _exposition.choose(accept) == chosen
    if chosen == _exposition.PROTOBUF:
        # Without the protobuf runtime, what the scraper asks for next.
        assert _exposition.choose(accept, protobuf=False) != _exposition.PROTOBUF


fn, call = monitored_call("t.native.fn")


def fetch(url, accept=None, gzip_ok=False, method="GET"):
    headers = {}
    if accept is not None:
        headers["Accept"] = accept
    if gzip_ok:
        headers["Accept-Encoding"] = "gzip"
    request = urllib.request.Request(url, headers=headers, method=method)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            body, status, answer = response.read(), response.status, response.headers
    except urllib.error.HTTPError as error:
        body, status, answer = error.read(), error.code, error.headers
    if answer.get("Content-Encoding") == "gzip":
        body = gzip.decompress(body)
    return status, answer.get("Content-Type", ""), body


ENDPOINTS = ["start_http_server", "wsgi", "asgi"]


@pytest.fixture
def endpoint():
    """``endpoint(kind, registry)``: the base URL of the zel_sdk endpoint of that kind
    for the registry, served on loopback; every server is stopped, every collector closed."""
    stack = []

    def start(kind, registry, **options):
        if kind == "start_http_server":
            server, thread = zp.start_http_server(0, addr="127.0.0.1", registry=registry, **options)
            stack.append(lambda: (server.shutdown(), server.server_close(), thread.join(10)))
            base = "http://127.0.0.1:%d" % server.server_port
        else:
            make = zp.make_asgi_app if kind == "asgi" else zp.make_wsgi_app
            manager = (asgi_server if kind == "asgi" else wsgi_server)(make(registry, **options))
            base = manager.__enter__()
            stack.append(lambda: manager.__exit__(None, None, None))
        stack.append(zp._registered[registry].close)
        return base

    yield start
    for stop in reversed(stack):
        stop()


@pytest.mark.parametrize("kind", ENDPOINTS)
def test_every_endpoint_answers_the_format_asked_for(endpoint, kind):
    registry = CollectorRegistry()
    base = endpoint(kind, registry)
    for _ in range(3):
        call()
    call(KeyError)
    status, content, body = fetch(base + "/metrics", PROMETHEUS_2_NATIVE, gzip_ok=True)
    assert status == 200 and content == _exposition.CONTENT_TYPE
    families = {family.name: family for family in decode_families(body)}
    (metric,) = [
        m for m in families["zel_call_duration_seconds"].metric if {p.name: p.value for p in m.label}["function"] == "t.native.fn"
    ]
    h = metric.histogram
    assert (h.sample_count, h.schema, h.zero_threshold) == (4, DEFAULT_SCHEMA, ZERO_THRESHOLD) and h.positive_span
    assert not h.bucket and h.created_timestamp.seconds > 0
    assert families["zel_call_exceptions_total"].metric[0].counter.value == 1
    for accept, expected in ((PROMETHEUS_3, "application/openmetrics-text"), (None, "text/plain"), ("*/*", "text/plain")):
        status, content, body = fetch(base + "/metrics", accept, gzip_ok=True)
        assert status == 200 and content.startswith(expected)
        assert b"zel_call_duration_seconds_bucket{" in body
    # Names asked for; any other method gets what prometheus_client's app answers it.
    _, _, body = fetch(base + "/metrics?name[]=zel_call_exceptions_total", PROMETHEUS_3_NATIVE)
    assert [family.name for family in decode_families(body)] == ["zel_call_exceptions_total"]
    status, content, _ = fetch(base + "/metrics", PROMETHEUS_2_NATIVE, method="POST")
    assert content != _exposition.CONTENT_TYPE and status == (200 if kind == "asgi" else 405)
    assert fetch(base + "/metrics", PROMETHEUS_2_NATIVE, method="OPTIONS")[0] == 200


def test_the_protobuf_answer_says_what_the_text_one_says():
    # With the classic buckets carried too: every sample of the text format
    # is in the protobuf answer, and its native buckets hold the same calls.
    registry = CollectorRegistry()
    collector = zp.register(registry, classic_buckets=True, low=1e-3, high=1.0)
    try:
        durations = known_durations("lognormal-wide", 4)
        collector.ingest([record_of("t.native.known", durations)])
        # Three calls of 5 ms and seven of no time at all.
        collector.ingest([Record("t.native.zeros", "t.caller", None, calls=10, total_ns=15_000_000,
                                 histogram=Histogram(BIN_WIDTH, 84, (3,), 7))])
        for fail in (None, KeyError, ValueError, KeyError):
            call(fail)
        text = text_samples(generate_latest(registry).decode())
        families = decode_families(_protobuf_generate(registry))
    finally:
        collector.close()
    assert same_samples(protobuf_samples(families), text)
    (histograms,) = [family for family in families if family.name == "zel_call_duration_seconds"]
    for metric in histograms.metric:
        h = metric.histogram
        counts = rebuilt(h)
        assert sum(counts.values()) + h.zero_count == h.sample_count
    by_function = {m.label[0].value: m.histogram for m in histograms.metric}
    assert by_function["t.native.zeros"].zero_count == 7 and by_function["t.native.zeros"].sample_count == 10
    known = record_of("t.native.known", durations).histogram
    first, expected = layout().counts(known.offset, known.counts)
    assert rebuilt(by_function["t.native.known"]) == {first + j: c for j, c in enumerate(expected) if c}


def same_samples(found, expected):
    """The same samples, creation times within a microsecond (a timestamp keeps nanoseconds, a float less)."""
    assert set(found) == set(expected)
    for key, number in expected.items():
        if key[0].endswith("_created"):
            assert found[key] == pytest.approx(number, abs=1e-6), key
        else:
            assert found[key] == number, key
    return True


def _protobuf_generate(registry):
    from zel_sdk import _protobuf

    return _protobuf.generate(registry)


def rebuilt(histogram):
    """``{bucket index: count}`` of a native histogram's positive spans and deltas."""
    counts, position, previous, deltas = {}, None, 0, iter(histogram.positive_delta)
    for span in histogram.positive_span:
        position = span.offset if position is None else position + span.offset
        for _ in range(span.length):
            previous += next(deltas)
            if previous:
                counts[position] = previous
            position += 1
    assert next(deltas, None) is None
    return counts


def test_a_scrape_is_exact_while_calls_come_in_from_threads():
    # Scrapes in both formats from several threads while others call: each
    # read is whole (no exception, counts never go back) and the last one exact.
    registry = CollectorRegistry()
    collector = zp.register(registry)
    stop = threading.Event()
    kinds = ("protobuf", "text", "protobuf", "text")
    errors, seen = [], [[] for _ in kinds]

    def scraper(kind, totals):
        try:
            while not stop.is_set():
                if kind == "protobuf":
                    families = decode_families(_protobuf_generate(registry))
                    (family,) = [f for f in families if f.name == "zel_call_duration_seconds"]
                    total = sum(m.histogram.sample_count for m in family.metric if m.label[0].value == "t.native.fn")
                else:
                    samples = text_samples(generate_latest(registry).decode())
                    total = sum(v for (name, labels), v in samples.items()
                                if name == "zel_call_duration_seconds_count" and dict(labels)["function"] == "t.native.fn")
                totals.append(total)
        except Exception as error:  # reported below
            errors.append(error)

    def caller():
        for _ in range(2000):
            call()

    threads = [threading.Thread(target=scraper, args=(kind, totals)) for kind, totals in zip(kinds, seen)]
    callers = [threading.Thread(target=caller) for _ in range(3)]
    try:
        for thread in threads + callers:
            thread.start()
        for thread in callers:
            thread.join(60)
    finally:
        stop.set()
        for thread in threads:
            thread.join(60)
    try:
        assert not errors, errors
        for totals in seen:  # each scraper's reads never go back
            assert totals and totals == sorted(totals)
        final = decode_families(_protobuf_generate(registry))
        (family,) = [f for f in final if f.name == "zel_call_duration_seconds"]
        assert sum(m.histogram.sample_count for m in family.metric if m.label[0].value == "t.native.fn") == 6000
    finally:
        collector.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_answers_the_protobuf_exposition_with_its_own_calls():
    from export_helpers import in_forked_child

    registry = CollectorRegistry()
    collector = zp.register(registry)
    try:
        call()
        call()

        def count():
            (family,) = [f for f in decode_families(_protobuf_generate(registry)) if f.name == "zel_call_duration_seconds"]
            return sum(m.histogram.sample_count for m in family.metric if m.label[0].value == "t.native.fn")

        assert count() == 2

        def child():
            call()
            return count()

        # A scrape under way at fork time leaves the lock taken in the child.
        with collector._table.lock:
            assert in_forked_child(child) == 1
        assert count() == 2
    finally:
        collector.close()


# --- real Prometheus servers -------------------------------------------------------

HOSTS = [(1, 40), (2, 70), (3, 100)]  # seed of the known durations, real calls


def start_hosts(hosts, endpoint="http"):
    """Start a process per host (tests/apps/exposition_host.py); ``[(process, port)]``."""
    started = []
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(APPS.parent), os.environ.get("PYTHONPATH", "")]))
    for seed, calls in hosts:
        process = subprocess.Popen(
            [sys.executable, str(APPS / "exposition_host.py"), str(seed), str(calls), endpoint],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=environment,
        )
        line = process.stdout.readline()
        assert line.strip().isdigit(), "a host did not start"
        started.append((process, int(line)))
    return started


def stop_hosts(started):
    for process, _ in started:
        process.stdin.close()
        process.wait(30)


def wait_for_scrapes(base, targets, function, timeout=90):
    deadline = time.monotonic() + timeout
    while True:
        scrapes = query(base, 'count_over_time(up{job="zel"}[5m])')
        found = query(base, 'zel_call_duration_seconds{function="%s"}' % function)
        if len(scrapes) == targets and all(float(s["value"][1]) >= 2 for s in scrapes) and len(found) == targets:
            return
        assert time.monotonic() < deadline, "no two scrapes of every host in time"
        time.sleep(0.5)


def value(result):
    (only,) = result
    return float(only["value"][1])


def test_prometheus_gets_one_native_histogram_per_label_set_from_three_hosts(prometheus_server):
    major, _ = prometheus_version()
    # Prometheus 2 interpolates linearly inside a native bucket, 3 in the logarithm.
    exponential = major >= 3
    hosts = start_hosts(HOSTS)
    try:
        base = prometheus_server(["127.0.0.1:%d" % port for _, port in hosts], features=["native-histograms"])
        wait_for_scrapes(base, len(hosts), "t.host.known")
        names = {r["metric"]["__name__"]: value([r]) for r in query(base, 'count by (__name__) ({__name__=~"zel_.*"})')}
        # One series per label set and host: no _bucket, _count, _sum or _created series.
        assert names == {"zel_call_duration_seconds": 2 * len(hosts), "zel_call_exceptions_total": len(hosts)}
        per_host = {}
        for (seed, calls), (_, port) in zip(HOSTS, hosts):
            instance = 'instance="127.0.0.1:%d"' % port
            assert value(query(base, 'histogram_count(zel_call_duration_seconds{function="t.host.work",%s})' % instance)) == calls
            failed = (calls + 9) // 10
            assert value(query(base, 'zel_call_exceptions_total{function="t.host.work",%s}' % instance)) == failed
            durations = known_durations("lognormal", seed, calls=3000)
            per_host[instance] = durations
            assert value(query(base, 'histogram_count(zel_call_duration_seconds{function="t.host.known",%s})' % instance)) == 3000
            answers = {
                q: value(query(base, 'histogram_quantile(%s, zel_call_duration_seconds{function="t.host.known",%s})' % (q, instance)))
                for q in (0.5, 0.9, 0.99)
            }
            histogram = record_of("t.host.known", durations).histogram
            first, counts = layout().counts(histogram.offset, histogram.counts)
            for q, answer in answers.items():
                # What Prometheus reads is what the buckets say, and within 10 % of the exact quantile.
                assert answer == pytest.approx(native_quantile(q, DEFAULT_SCHEMA, first, counts, exponential=exponential), rel=1e-9)
                assert answer == pytest.approx(exact_quantile(q, [d / 1e9 for d in durations]), rel=0.1), (instance, q)
        merged = [d / 1e9 for durations in per_host.values() for d in durations]
        assert value(query(base, 'histogram_count(sum(zel_call_duration_seconds{function="t.host.known"}))')) == len(merged)
        assert value(query(base, 'histogram_count(sum(zel_call_duration_seconds{function="t.host.work"}))')) == sum(
            calls for _, calls in HOSTS
        )
        for q in (0.5, 0.9, 0.99):
            answer = value(query(base, 'histogram_quantile(%s, sum(zel_call_duration_seconds{function="t.host.known"}))' % q))
            assert answer == pytest.approx(exact_quantile(q, merged), rel=0.1), q
    finally:
        stop_hosts(hosts)


def test_prometheus_without_native_histograms_scrapes_the_classic_buckets(prometheus_server):
    hosts = start_hosts(HOSTS[:1], endpoint="wsgi")
    try:
        base = prometheus_server("127.0.0.1:%d" % hosts[0][1])
        deadline = time.monotonic() + 90
        while not query(base, 'zel_call_duration_seconds_count{function="t.host.work"}'):
            assert time.monotonic() < deadline, "no scrape in time"
            time.sleep(0.5)
        assert value(query(base, 'zel_call_duration_seconds_count{function="t.host.work"}')) == HOSTS[0][1]
        assert value(query(base, 'count(zel_call_duration_seconds_bucket{function="t.host.work"})')) == 102
    finally:
        stop_hosts(hosts)


def test_created_timestamps_keep_the_first_calls(prometheus_server):
    # A process that made all its calls before its first scrape: with the
    # created timestamps ingested (Prometheus 3), each series starts from 0
    # at its creation, so increase() counts those calls; Prometheus 2 has
    # nothing to start from and shows no increase.
    if prometheus_version() < (3, 0):
        pytest.skip("created-timestamp ingestion needs Prometheus 3 (the sid chroot has it)")
    hosts = start_hosts(HOSTS[:1])
    try:
        base = prometheus_server(
            "127.0.0.1:%d" % hosts[0][1], features=["native-histograms", "created-timestamp-zero-ingestion"]
        )
        wait_for_scrapes(base, 1, "t.host.work")
        (exceptions,) = query(base, 'zel_call_exceptions_total{function="t.host.work"}[5m]')
        first_time, first_value = exceptions["values"][0]
        assert float(first_value) == 0 and all(float(v) == 4 for _, v in exceptions["values"][1:])
        (histograms,) = query(base, 'zel_call_duration_seconds{function="t.host.work"}[5m]')
        first_time_h, first = histograms["histograms"][0]
        assert float(first["count"]) == 0 and float(histograms["histograms"][1][1]["count"]) == HOSTS[0][1]
        assert first_time_h == first_time  # both created when the calls were first folded in
        assert value(query(base, 'increase(zel_call_exceptions_total{function="t.host.work"}[5m])')) > 0
    finally:
        stop_hosts(hosts)


@pytest.mark.slow
def test_prefork_workers_answer_native_histograms_exactly(gunicorn):
    # The multi-process reader behind the endpoint: any worker's protobuf
    # answer sums every worker's calls, exactly, and keeps its label sets.
    base, _, _ = gunicorn("-w", "3")
    sent = 0
    for _ in range(4):
        for _ in range(50):
            urllib.request.urlopen(base + "/work", timeout=30).read()
        sent += 50
        deadline = time.monotonic() + 20
        while True:
            _, content, body = fetch(base + "/metrics", PROMETHEUS_3_NATIVE, gzip_ok=True)
            assert content == _exposition.CONTENT_TYPE
            (family,) = [f for f in decode_families(body) if f.name == "zel_call_duration_seconds"]
            counts = [m.histogram.sample_count for m in family.metric if m.label[0].value == "prefork.handle"]
            # No label set yet while no worker has written its calls: the
            # first scrape may come before any has.
            assert len(counts) <= 1 and sum(counts) <= sent
            if sum(counts) == sent or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert counts == [sent]
        assert sum(rebuilt(family.metric[0].histogram).values()) + family.metric[0].histogram.zero_count == sent


def test_created_timestamps_stay_in_the_protobuf_answer_when_the_text_series_are_off(monkeypatch):
    # prometheus_client's switch removes the _created series of the text
    # formats; in the protobuf answer the creation is part of each series, no
    # series of its own, and stays.
    registry = CollectorRegistry()
    collector = zp.register(registry)
    try:
        call(KeyError)
        monkeypatch.setattr(prometheus_client.metrics, "_use_created", False)
        assert b"_created" not in generate_latest(registry)
        families = {f.name: f for f in decode_families(_protobuf_generate(registry))}
    finally:
        collector.close()
    histogram = families["zel_call_duration_seconds"].metric[0].histogram
    counter = families["zel_call_exceptions_total"].metric[0].counter
    assert histogram.created_timestamp.seconds > 0
    assert counter.created_timestamp == histogram.created_timestamp
