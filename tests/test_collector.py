"""The background collector: rounds on the interval, a final round at stop and at exit, failures
kept apart, a fresh collector in a forked child."""

import logging
import os
import textwrap
import threading
import time

import pytest
from export_helpers import in_forked_child
from records_helpers import calls_of, work

import zel_sdk
from zel_sdk import collect, native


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
