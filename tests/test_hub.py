"""The hub that every reader goes through, the background collector, the key limit."""

import logging
import os
import pickle
import sys
import textwrap
import threading
import time

import pytest
from export_helpers import calls_over_flows, in_forked_child

import zel_sdk
from zel_sdk import OVERFLOW, Histogram, Record, collect, merge, monitored, native
from zel_sdk._hub import HUB, Hub, Reader, RecordBuffer


@monitored("t.hub.work")
def work(fail=False):
    if fail:
        raise KeyError("x")


def work_or_fail(fail):
    try:
        work(fail)
    except KeyError:
        pass


def calls_of(records, function_id="t.hub.work"):
    return sum(r.calls for r in records if r.function_id == function_id)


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


class Batches(Reader):
    """Keeps every batch it is given, as given."""

    def __init__(self, hub):
        self.batches = []
        super().__init__(hub)

    def ingest(self, records):
        self.batches.append(records)


def test_records_are_shared_not_taken():
    hub = Hub()
    first, second = RecordBuffer(hub), RecordBuffer(hub)
    for _ in range(3):
        work()
    hub.drain()
    taken = hub.take(first)
    taken.clear()  # what one reader does with its list reaches no other
    assert calls_of(hub.take(second)) == 3
    assert hub.take(first) == []


@pytest.mark.parametrize("limit", [0, 3])
def test_buffer_merges_what_nobody_takes_exactly(limit, monkeypatch):
    hub = Hub()
    hub.key_limit = limit
    kept, buffer = Batches(hub), RecordBuffer(hub)
    buffer.MERGE_AT = 2
    # No clock makes a call last 0 ns on demand: each drain also hands out
    # records of calls of zero duration (some with other durations too), of
    # keys that come back in later drains, so merged zeros add up.
    rounds = iter(range(100))
    take = zel_sdk._hub.take_records

    def take_with_zeros():
        round_ = next(rounds)
        zeros = [
            Record("t.hub.zero", "t.hub.caller", round_ % 2, 2, 0, 0.0, (), Histogram(zeros=2)),
            Record("t.hub.zero", "t.hub.caller", "mixed", 4, 900, 4e5, (), Histogram(offset=30, counts=(3,), zeros=1)),
        ]
        return take() + zeros

    monkeypatch.setattr(zel_sdk._hub, "take_records", take_with_zeros)
    # Durations far apart, so that merged runs of buckets grow on both sides.
    for round_, seconds in enumerate([1e-3, 0, 3e-2, 0, 1e-4, 5e-3]):
        for flow in range(round_ % 3 + 1):
            native.set_flow_id(flow)
            with native.Monitor("t.hub.merge"):
                time.sleep(seconds)
            work_or_fail(round_ % 2 == 0)
        hub.drain()
        assert buffer._pending <= 2
    native.set_flow_id(None)
    expected = merge(*kept.batches)
    taken = hub.take(buffer)
    assert sum(r.histogram.zeros for r in expected if r.function_id == "t.hub.zero") == 6 * 3
    if limit:
        # Beyond the limit, keys fold into their function's overflow record.
        assert len(buffer._merged) <= limit + 3
        for count in (lambda r: r.calls, lambda r: r.histogram.zeros, lambda r: r.histogram.count):
            assert sum(map(count, taken)) == sum(map(count, expected))
    else:
        assert sorted(taken, key=repr) == sorted(expected, key=repr)


def test_dropped_reader_stops_receiving():
    hub = Hub()
    buffer = RecordBuffer(hub)
    del buffer
    import gc

    gc.collect()
    assert len(hub._readers) == 0


def test_buffer_files_keys_beyond_the_limit_under_overflow():
    hub = Hub()
    hub.key_limit = 5
    buffer = RecordBuffer(hub)
    rounds = 6
    for batch in range(rounds):
        for flow in range(4):
            native.set_flow_id((batch, flow))
            work_or_fail(flow == 0)
        hub.drain()
    native.set_flow_id(None)
    records = [r for r in hub.take(buffer) if r.function_id == "t.hub.work"]
    assert sum(r.calls for r in records) == rounds * 4
    assert sum(r.errors for r in records) == rounds
    overflow = [r for r in records if r.overflow]
    assert len(overflow) == 1 and overflow[0].key == ("t.hub.work", OVERFLOW, OVERFLOW)
    assert len(records) <= 5 + 1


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


class TestCollector:
    def test_stop_flushes_to_every_exporter_and_failures_stay_apart(self, caplog):
        received = []

        def failing(records):
            raise ValueError("exporter broke")

        zel_sdk.start(interval=3600, exporters=[failing, received.append, failing])
        assert zel_sdk.is_running()
        assert native.get_key_limit() == zel_sdk._collector.DEFAULT_KEY_LIMIT
        for _ in range(5):
            work()
        with caplog.at_level(logging.ERROR, logger="zel_sdk"):
            zel_sdk.stop()
        assert not zel_sdk.is_running()
        assert native.get_key_limit() == 0
        assert [calls_of(records) for records in received] == [5]
        failures = [r for r in caplog.records if r.exc_info and "exporter broke" in str(r.exc_info[1])]
        assert len(failures) == 2
        # collect() still has every call: the collector took nothing from it.
        assert calls_of(collect()) == 5

    def test_rounds_run_on_the_interval_and_survive_failures(self):
        rounds = []
        ready = threading.Event()

        def flaky(records):
            rounds.append(calls_of(records))
            if len(rounds) >= 3:
                ready.set()
            if len(rounds) % 2:
                raise RuntimeError("every other round fails")

        logging.getLogger("zel_sdk").disabled = True
        try:
            zel_sdk.start(interval=0.02, exporters=[flaky])
            for _ in range(7):
                work()
            assert ready.wait(30)
            zel_sdk.stop()
        finally:
            logging.getLogger("zel_sdk").disabled = False
        assert sum(rounds) == 7

    def test_an_exporter_may_stop_the_collector(self, caplog):
        stopped = threading.Event()

        def stopping(records):
            zel_sdk.stop()
            stopped.set()

        with caplog.at_level(logging.ERROR, logger="zel_sdk"):
            zel_sdk.start(interval=0.01, exporters=[stopping])
            assert stopped.wait(30)
        assert not zel_sdk.is_running()
        assert caplog.records == []

    @pytest.mark.parametrize(
        "kwargs",
        [{"interval": 0}, {"interval": -1}, {"interval": float("nan")}, {"key_limit": -1}, {"exporters": [42]}],
    )
    def test_bad_settings_are_refused(self, kwargs):
        with pytest.raises((ValueError, TypeError)):
            zel_sdk.start(**kwargs)
        assert not zel_sdk.is_running()

    def test_start_again_replaces_after_a_final_round(self):
        first, second = [], []
        zel_sdk.start(interval=3600, exporters=[first.append])
        work()
        zel_sdk.start(interval=3600, exporters=[second.append], key_limit=None)
        work()
        zel_sdk.stop()
        assert [calls_of(r) for r in first] == [1]
        assert [calls_of(r) for r in second] == [1]
        assert native.get_key_limit() == 0

    def test_exit_flushes_once(self, run_python, tmp_path):
        out = tmp_path / "out.txt"
        result = run_python(
            textwrap.dedent(
                """
                import zel_sdk
                rounds = []
                def export(records):
                    with open(%r, "a") as out:
                        out.write("%%d\\n" %% sum(r.calls for r in records if r.function_id == "t.exit"))
                zel_sdk.start(interval=3600, exporters=[export])
                @zel_sdk.monitored("t.exit")
                def f():
                    pass
                for _ in range(9):
                    f()
                """
                % str(out)
            )
        )
        assert result.returncode == 0, result.stderr
        assert out.read_text().split() == ["9"]

    @pytest.mark.parametrize(
        "exporter, says",
        [
            ("threading.Event().wait(120)", "the export at exit did not end within 2 s (<function export"),
            ("raise RuntimeError('no route')", "failed at exit: RuntimeError: no route"),
        ],
        ids=["never-ends", "fails"],
    )
    def test_the_exit_waits_for_the_exporters_2_s_at_most_and_says_why_in_one_line(self, run_python, exporter, says):
        start = time.monotonic()
        result = run_python(
            textwrap.dedent(
                """
                import sys, threading, zel_sdk
                def export(records):
                    if any(r.function_id == "t.exit" for r in records):
                        %s
                zel_sdk.start(interval=3600, exporters=[export])
                @zel_sdk.monitored("t.exit")
                def f():
                    pass
                f()
                print("done")
                sys.exit(4)
                """
                % exporter
            )
        )
        took = time.monotonic() - start
        assert (result.returncode, result.stdout) == (4, "done\n")
        lines = result.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("zel_sdk: ") and says in lines[0], result.stderr
        assert took < 2 + 4  # the interpreter's start and end beside the bound, on a loaded machine

    @pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
    @pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
    def test_forked_child_gets_a_fresh_collector_and_empty_statistics(self):
        exported = []
        zel_sdk.start(interval=3600, exporters=[exported.append], key_limit=777)
        for _ in range(2):
            work()
        def child():
            report = {
                "alive": zel_sdk._hub.HUB.collector._thread.is_alive(),
                "limit": native.get_key_limit(),
                "pending": calls_of(collect()),
            }
            for _ in range(3):
                work()
            zel_sdk.stop()
            report["exported"] = [calls_of(r) for r in exported]
            return report

        report = in_forked_child(child)
        # The parent's calls stay with the parent; the child exports its own.
        assert report == {"alive": True, "limit": 777, "pending": 0, "exported": [3]}
        zel_sdk.stop()
        assert [calls_of(r) for r in exported] == [2]


def test_overflow_records_pickle_and_merge():
    calls_over_flows(work, 10, key_limit=2)
    records = [r for r in collect() if r.function_id == "t.hub.work"]
    assert sum(r.calls for r in records) == 10
    (overflow,) = [r for r in records if r.overflow]
    assert overflow.caller is OVERFLOW and overflow.flow_id is OVERFLOW and repr(OVERFLOW) == "OVERFLOW"
    # One marker: the native core's, which its keys carry.
    assert OVERFLOW is native.OVERFLOW
    with pytest.raises(TypeError):
        type(OVERFLOW)()
    copy = pickle.loads(pickle.dumps(overflow))
    assert copy == overflow and copy.caller is OVERFLOW
    assert merge([overflow], [copy])[0].calls == 2 * overflow.calls


def test_records_behave_as_frozen_values():
    record = Record("f", "g", None, calls=2, exceptions=(("E", 1),))
    assert record == Record("f", "g", None, calls=2, exceptions=(("E", 1),))
    assert record != ("f", "g", None, 2, 0, 0.0, (("E", 1),), record.histogram)
    assert hash(record) == hash(Record("f", "g", None, calls=2, exceptions=(("E", 1),)))
    assert repr(record).startswith("Record(function_id='f', caller='g', flow_id=None, calls=2")
    assert record._replace(calls=5).calls == 5
    with pytest.raises(AttributeError):
        record.calls = 3
    with pytest.raises(AttributeError):
        record.extra = 1
    assert pickle.loads(pickle.dumps(record)) == record


MILLION_FLOWS = """
import resource, zel_sdk
from zel_sdk import native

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
    assert zel_sdk.key_limit() == 0
    assert zel_sdk.key_limit(3) == 0
    assert zel_sdk.key_limit() == native.get_key_limit() == HUB.key_limit == 3
    for flow in range(5):
        with zel_sdk.flow(flow):
            work()
    records = [r for r in collect() if r.function_id == "t.hub.work"]
    assert sorted((r.overflow, r.calls) for r in records) == [(False, 1)] * 3 + [(True, 2)]
    with pytest.raises(ValueError):
        zel_sdk.key_limit(-1)
    # The collector runs with its own limit and puts this one back.
    zel_sdk.start(interval=3600, key_limit=10)
    assert zel_sdk.key_limit() == native.get_key_limit() == 10
    zel_sdk.stop()
    assert zel_sdk.key_limit() == native.get_key_limit() == 3


def test_native_names_users_need_are_the_packages():
    assert zel_sdk.Monitor is native.Monitor
    lost = zel_sdk.lost_calls()
    assert lost == native.get_lost_calls() and isinstance(lost, int)
