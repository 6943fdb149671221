"""The hub that every reader goes through: every call seen once by each reader, a failing reader
kept apart, the key limit held and pushed to the native core."""

import logging
import os
import sys
import threading

import pytest
from records_helpers import calls_of, work

import zel_sdk
from zel_sdk import collect, native
from zel_sdk._hub import HUB, Hub, RecordBuffer


def test_three_readers_each_see_every_call_once():
    prometheus = pytest.importorskip("zel_sdk.prometheus")
    otel = pytest.importorskip("zel_sdk.otel")
    from prometheus_client import CollectorRegistry
    from prometheus_client.parser import text_string_to_metric_families
    from prometheus_client import generate_latest

    registry = CollectorRegistry()
    scraper = prometheus.register(registry)
    producer = otel.ZelMetricProducer(temporality="delta")
    threads, calls = 6, 4000
    done = threading.Event()
    seen = {"collect": 0, "otel": 0}

    def otel_calls(scopes):
        total = 0
        for scope in scopes:
            for metric in scope.metrics:
                if metric.name == "zel.calls":
                    total += sum(p.value for p in metric.data.data_points if p.attributes["function"] == "t.hub.work")
        return total

    def prometheus_calls():
        text = generate_latest(registry).decode()
        return sum(
            sample.value
            for family in text_string_to_metric_families(text)
            for sample in family.samples
            if sample.name == "zel_call_duration_seconds_count" and sample.labels["function"] == "t.hub.work"
        )

    def read(name):
        while not done.is_set():
            if name == "collect":
                seen["collect"] += calls_of(collect())
            elif name == "otel":
                seen["otel"] += otel_calls(producer.produce())
            else:
                prometheus_calls()

    def call(flow):
        native.set_flow_id(flow)
        for _ in range(calls):
            work()

    readers = [threading.Thread(target=read, args=(name,)) for name in ("collect", "otel", "prometheus")]
    workers = [threading.Thread(target=call, args=(i % 3,)) for i in range(threads)]
    try:
        for thread in readers + workers:
            thread.start()
        for thread in workers:
            thread.join()
    finally:
        done.set()
        for thread in readers:
            thread.join()
    seen["collect"] += calls_of(collect())
    seen["otel"] += otel_calls(producer.produce())
    assert seen == {"collect": threads * calls, "otel": threads * calls}
    assert prometheus_calls() == threads * calls
    scraper.close()
    producer.close()


def test_failing_reader_is_logged_and_isolated(caplog):
    hub = Hub()

    class Broken(RecordBuffer):
        def ingest(self, records):
            raise RuntimeError("reader broke")

    broken, healthy = Broken(hub), RecordBuffer(hub)
    work()
    with caplog.at_level(logging.ERROR, logger="zel_sdk"):
        hub.drain()
    assert "reader broke" in caplog.text
    assert calls_of(hub.take(healthy)) == 1
    del broken


MILLION_FLOWS = """
import resource, zel_sdk
from zel_sdk import native
from zel_sdk._hub import HUB

@zel_sdk.monitored("t.million")
def f():
    pass

def rss_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() // 1024

MODE
native.set_flow_id(-1)
f()
zel_sdk.collect()
sizes = [rss_kb()]
for half in range(2):
    for flow in range(half * 500_000, (half + 1) * 500_000):
        native.set_flow_id(flow)
        f()
    if HUB.collector is not None:
        # What a collector behind on a loaded machine has yet to fold is
        # folded before the size is read, not counted in the next half.
        HUB.collector.round()
    sizes.append(rss_kb())
native.set_flow_id(None)
records = [r for r in zel_sdk.collect() if r.function_id == "t.million"]
zel_sdk.stop()
print(sum(r.calls for r in records), len(records), sum(r.overflow for r in records), *sizes)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif(
    bool(os.environ.get("ZEL_SANITIZER")),
    reason="the address sanitizer keeps freed memory in quarantine: the process size tells nothing",
)
@pytest.mark.parametrize(
    "mode, most_keys",
    [
        ("native.set_key_limit(10_000)", 10_001),
        ("zel_sdk.start(interval=0.05)", zel_sdk._collector.DEFAULT_KEY_LIMIT + 1),
        ("pass  # the package's own limit", zel_sdk._collector.DEFAULT_KEY_LIMIT + 1),
    ],
    ids=["native-limit", "collector", "package-default"],
)
def test_a_million_flow_ids_stay_bounded(run_python, mode, most_keys):
    result = run_python(MILLION_FLOWS.replace("MODE", mode))
    assert result.returncode == 0, result.stderr
    calls, keys, overflows, start, half, end = map(int, result.stdout.split())
    assert calls == 1_000_000
    assert keys <= most_keys and overflows == 1
    # Unbounded, each half million keys takes over 250 MB more; bounded, the
    # second half, all of it overflow, takes next to nothing.
    assert end - half < 20_000
    assert end - start < 200_000


def test_key_limit_is_the_hubs_and_reaches_the_native_core():
    assert zel_sdk.get_key_limit() == 0
    zel_sdk.set_key_limit(3)
    assert zel_sdk.get_key_limit() == native.get_key_limit() == HUB.key_limit == 3
    for flow in range(5):
        with zel_sdk.flow(flow):
            work()
    records = [r for r in collect() if r.function_id == "t.hub.work"]
    assert sorted((r.overflow, r.calls) for r in records) == [(False, 1)] * 3 + [(True, 2)]
    for bad in (-1, True, 2.0, "3", None):
        with pytest.raises(ValueError):
            zel_sdk.set_key_limit(bad)
    assert zel_sdk.get_key_limit() == native.get_key_limit() == 3
    # The collector runs with its own limit and puts this one back.
    zel_sdk.start(interval=3600, key_limit=10)
    assert zel_sdk.get_key_limit() == native.get_key_limit() == 10
    zel_sdk.stop()
    assert zel_sdk.get_key_limit() == native.get_key_limit() == 3


def test_native_names_users_need_are_the_packages():
    assert zel_sdk.Monitor is native.Monitor
    lost = zel_sdk.lost_calls()
    assert lost == native.get_lost_calls() and isinstance(lost, int)
