"""The clock behind the durations: the time-stamp counter where it is
invariant, the monotonic clock otherwise or when ZEL_CLOCK=monotonic is set;
either way durations agree with the monotonic clock."""

import json
import os
import subprocess
import sys
import time

import pytest

import zel_sdk
import zel_sdk.native as native

from helpers import drain, report_from_fork, single, unique_str

# A duration may differ from the monotonic clock's by this fraction of it
# (the first calibration's error bound, well above the later ones') plus
# the reading jitter of both clocks.
RATE_ERROR = 1e-3
JITTER_NS = 20_000
SLEEP_S = 0.03


def machine_has_invariant_tsc():
    try:
        with open("/sys/devices/system/clocksource/clocksource0/current_clocksource") as source:
            if source.read().strip() != "tsc":
                return False
        with open("/proc/cpuinfo") as cpuinfo:
            flags = next(line for line in cpuinfo if line.startswith("flags")).split()
    except (OSError, StopIteration):
        return False
    return "constant_tsc" in flags and "nonstop_tsc" in flags


DEFAULT_CLOCK = native.get_clock()
CLOCKS = ["monotonic"] + (["tsc"] if DEFAULT_CLOCK == "tsc" else [])


@pytest.fixture(params=CLOCKS)
def clock(request):
    native.set_clock(request.param)
    yield request.param
    native.set_clock(DEFAULT_CLOCK)


@zel_sdk.monitored(function_id="test_clock.sleeper")
def sleeper(seconds):
    start = time.monotonic_ns()
    time.sleep(seconds)
    return time.monotonic_ns() - start


def monitor_sleeper(seconds):
    with native.Monitor("test_clock.with"):
        start = time.monotonic_ns()
        time.sleep(seconds)
        return time.monotonic_ns() - start


def assert_consistent(measured, inner, outer):
    """The measured duration lies between what the monotonic clock saw
    inside the call and around it."""
    assert inner * (1 - RATE_ERROR) - JITTER_NS <= measured <= outer * (1 + RATE_ERROR) + JITTER_NS


@pytest.mark.parametrize("call", [sleeper, monitor_sleeper], ids=["decorator", "with"])
def test_durations_agree_with_the_monotonic_clock(clock, call):
    assert native.get_clock() == clock
    for _ in range(3):
        drain()
        outer_start = time.monotonic_ns()
        inner = call(SLEEP_S)
        outer = time.monotonic_ns() - outer_start
        _, agg = single(drain())
        assert agg.total_calls == 1
        assert_consistent(agg.total_time, inner, outer)


def test_the_default_is_the_counter_exactly_where_it_is_invariant(run_python):
    env_clock = os.environ.get("ZEL_CLOCK")
    result = run_python("import zel_sdk.native as n; print(n.get_clock())")
    assert result.returncode == 0, result.stderr
    allowed = env_clock is None or env_clock.strip().lower() in ("", "tsc")
    expected = "tsc" if machine_has_invariant_tsc() and allowed else "monotonic"
    assert result.stdout.strip() == expected


@pytest.mark.skipif(DEFAULT_CLOCK != "tsc", reason="needs an invariant time-stamp counter")
@pytest.mark.parametrize(
    "value, clock",
    [
        ("monotonic", "monotonic"),
        ("Monotonic", "monotonic"),
        ("monotonic ", "monotonic"),
        ("\tMONOTONIC\n", "monotonic"),
        ("bogus", "monotonic"),  # refused by the set-up and the command line; never the counter
        ("monotonicx", "monotonic"),
        ("tsc", "tsc"),
        (" TSC ", "tsc"),
        ("", "tsc"),
    ],
)
def test_the_environment_is_read_as_the_other_settings_are(value, clock):
    result = subprocess.run([sys.executable, "-c", "import zel_sdk.native as n; print(n.get_clock())"],
                            env=dict(os.environ, ZEL_CLOCK=value), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert (result.returncode, result.stdout.strip()) == (0, clock), result.stderr


def test_environment_forces_the_monotonic_clock(tmp_path):
    source = """
import json, time
import zel_sdk, zel_sdk.native as n
@zel_sdk.monitored(function_id="forced")
def f():
    start = time.monotonic_ns(); time.sleep(0.02); return time.monotonic_ns() - start
before = time.monotonic_ns(); inner = f(); outer = time.monotonic_ns() - before
(agg,) = n.take_aggregations().values()
try:
    n.set_clock("tsc")
    refused = False
except ValueError:
    refused = True
print(json.dumps([n.get_clock(), refused, agg.total_time, inner, outer]))
"""
    env = dict(os.environ, ZEL_CLOCK="monotonic")
    result = subprocess.run([sys.executable, "-c", source], cwd=str(tmp_path), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    clock, refused, measured, inner, outer = json.loads(result.stdout)
    assert clock == "monotonic"
    assert refused
    assert inner <= measured <= outer


@pytest.mark.parametrize("name", ["TSC", "", None, 1, "realtime"])
def test_set_clock_rejects_other_names(name):
    with pytest.raises(ValueError):
        native.set_clock(name)
    assert native.get_clock() == DEFAULT_CLOCK


@pytest.mark.skipif(DEFAULT_CLOCK != "tsc", reason="needs an invariant time-stamp counter")
@pytest.mark.parametrize("first, then", [("tsc", "monotonic"), ("monotonic", "tsc")])
def test_a_call_ends_on_the_clock_it_began_with(first, then):
    """Switching the clock during a call: the call still measures on the
    clock it began with (ticks are not nanoseconds)."""
    native.set_clock(first)
    try:
        m = native.Monitor(unique_str("switch"))
        outer_start = time.monotonic_ns()
        m.__enter__()
        native.set_clock(then)
        time.sleep(SLEEP_S)
        m.__exit__(None, None, None)
        outer = time.monotonic_ns() - outer_start
    finally:
        native.set_clock(DEFAULT_CLOCK)
    _, agg = single(drain())
    assert_consistent(agg.total_time, SLEEP_S * 1e9, outer)


def test_durations_agree_in_a_forked_child(clock):
    def child():
        results = []
        for _ in range(3):
            drain()
            outer_start = time.monotonic_ns()
            inner = sleeper(SLEEP_S)
            outer = time.monotonic_ns() - outer_start
            (agg,) = drain().values()
            results.append([agg.total_time, inner, outer])
        return [native.get_clock(), results]

    child_clock, results = report_from_fork(child)
    assert child_clock == clock
    for measured, inner, outer in results:
        assert_consistent(measured, inner, outer)

