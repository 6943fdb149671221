"""The clock behind the durations: the time-stamp counter where it is
invariant, the monotonic clock otherwise or when ZEL_CLOCK=monotonic is set;
either way durations agree with the monotonic clock."""

import json
import os
import shutil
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



# -- one clock for every way of measuring ------------------------------------
#
# A child process runs with a clock_gettime of its own preloaded, whose
# monotonic clock leaps a second at every reading while leaping is on: a
# duration read off the monotonic clock is then seconds long, one read off
# the counter as short as the work measured.

LEAPING_CLOCK = r"""
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  /* RTLD_NEXT; a C++ compiler defines it already */
#endif
#include <dlfcn.h>
#include <time.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
static clock_gettime_fn real_clock_gettime;
static volatile int leaping;
static long leaped;
int clock_gettime(clockid_t id, struct timespec* ts) {
    if (real_clock_gettime == 0) {
        real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    }
    int result = real_clock_gettime(id, ts);
    if (result == 0 && id == CLOCK_MONOTONIC) {
        leaped += leaping;
        ts->tv_sec += leaped;
    }
    return result;
}
void zel_test_leap(int on) { leaping = on; }
#ifdef __cplusplus
}
#endif
"""

ONE_CLOCK_CHILD = r"""
import ctypes, json, sys
import zel_sdk
import zel_sdk.native as n

leap = ctypes.CDLL(sys.argv[1]).zel_test_leap

@zel_sdk.monitored(function_id="one.function")
def function():
    return 1

def with_statement():
    with n.Monitor("one.with"):
        pass

@zel_sdk.monitored(function_id="one.coroutine")
async def coroutine():
    return 1

@zel_sdk.monitored(function_id="one.generator")
def generator():
    yield 1
    yield 2

@zel_sdk.monitored(function_id="one.async-generator")
async def async_generator():
    yield 1
    yield 2

def finish(awaitable):
    try:
        awaitable.send(None)
    except (StopIteration, StopAsyncIteration):
        pass

def run_async_generator():
    agen = async_generator()
    for _ in range(3):  # two items, then the end
        finish(agen.__anext__())

WAYS = {
    "function": function,
    "with": with_statement,
    "coroutine": lambda: finish(coroutine()),
    "generator": lambda: list(generator()),
    "async-generator": run_async_generator,
}
results = {}
for clock in sys.argv[2:]:
    n.set_clock(clock)
    for way, run in WAYS.items():
        n.take_aggregations()
        leap(1)
        run()
        leap(0)
        records = [r for r in n.take_aggregations().values() if r.function_id == "one." + way]
        results[clock + " " + way] = [sum(r.total_calls for r in records), sum(r.total_time for r in records)]
print(json.dumps(results))
"""

# Readings of the clock inside what each way measures as one call: a step
# of a generator is timed on its own, and these generators take three.
READINGS = {"function": 1, "with": 1, "coroutine": 1, "generator": 3, "async-generator": 3}


def _compiler():
    for name in ("cc", "gcc", "clang", "g++", "c++"):
        found = shutil.which(name)
        if found:
            return found
    if os.environ.get("CI") == "true":
        pytest.fail("no C compiler to build the leaping clock with")
    pytest.skip("no C compiler to build the leaping clock with")


@pytest.fixture(scope="module")
def one_clock(tmp_path_factory):
    """``{"<clock> <way>": [calls, total time]}`` of each way of measuring,
    run once on each clock with the monotonic clock leaping."""
    folder = tmp_path_factory.mktemp("leaping-clock")
    source, library = folder / "leaping.c", folder / "leaping.so"
    source.write_text(LEAPING_CLOCK)
    subprocess.run([_compiler(), "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    result = subprocess.run([sys.executable, "-c", ONE_CLOCK_CHILD, str(library)] + CLOCKS, cwd=str(folder),
                            env=dict(os.environ, LD_PRELOAD=preload), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("way", sorted(READINGS))
@pytest.mark.parametrize("clock", ["monotonic", "tsc"])
def test_every_way_of_measuring_reads_the_clock_set(one_clock, clock, way):
    if clock not in CLOCKS:
        pytest.skip("needs an invariant time-stamp counter")
    calls, total = one_clock[clock + " " + way]
    assert calls == 1
    if clock == "monotonic":
        assert total >= READINGS[way] * 1e9
    else:
        assert total < 1e9


def _switching_generator(first, then):
    def body():
        native.set_clock(then)
        time.sleep(SLEEP_S)
        yield
        native.set_clock(first)

    monitored = zel_sdk.monitored(function_id=unique_str("switch.generator"))(body)
    return lambda: list(monitored())


def _switching_async_generator(first, then):
    async def body():
        native.set_clock(then)
        time.sleep(SLEEP_S)
        yield
        native.set_clock(first)

    monitored = zel_sdk.monitored(function_id=unique_str("switch.async-generator"))(body)

    def run():
        agen = monitored()
        for _ in range(2):  # the item, then the end
            try:
                agen.__anext__().send(None)
            except (StopIteration, StopAsyncIteration):
                pass

    return run


@pytest.mark.skipif(DEFAULT_CLOCK != "tsc", reason="needs an invariant time-stamp counter")
@pytest.mark.parametrize("first, then", [("tsc", "monotonic"), ("monotonic", "tsc")])
@pytest.mark.parametrize("make", [_switching_generator, _switching_async_generator], ids=["generator", "async"])
def test_a_step_ends_on_the_clock_it_began_with(make, first, then):
    """The clock switched inside a step: the step still ends on the clock it
    began with (ticks are not nanoseconds), and the next begins on the new one."""
    run = make(first, then)
    native.set_clock(first)
    try:
        outer_start = time.monotonic_ns()
        run()
        outer = time.monotonic_ns() - outer_start
    finally:
        native.set_clock(DEFAULT_CLOCK)
    _, agg = single(drain())
    assert agg.total_calls == 1
    assert_consistent(agg.total_time, SLEEP_S * 1e9, outer)
