"""The timed bodies: what one row's loop calls, for the package and for the
peers it is compared with.

Each body instruments one call of ``f()`` (or one await of ``af()``, one
step of a generator) and is built by a row's ``make`` from the modules the
row needs, so that a body never imports a peer itself.  The baseline rows
that sections compare with, and the floor, are here too.
"""

from __future__ import annotations

import cProfile
import functools
import itertools
import math
import threading
import types
from typing import Any, Dict

from harness import Body, Row, perf_counter_ns

LOG_BIN_WIDTH = math.log(1.2)
OTEL = ("opentelemetry.sdk.metrics", "opentelemetry.sdk.metrics.export")


def f():
    pass


# ---------------------------------------------------------------- bodies of one call
# Each instruments one call of f().


def bare_body():
    def call():
        f()

    return call


def lock_body():
    lock = threading.Lock()

    def call():
        with lock:
            f()

    return call


def monitor_body(Monitor, fid):
    def call():
        with Monitor(fid):
            f()

    return call


def cycling_monitor_body(Monitor, next_id):
    def call():
        with Monitor(next_id()):
            f()

    return call


def cycling_bare_body(next_id):
    def call():
        next_id()
        f()

    return call


def decorated_body(zel_sdk):
    """A function decorated with @zel_sdk.monitored: the loop calls it."""

    def target():
        pass

    wrapped = zel_sdk.monitored(target)
    wrapped()
    return wrapped


async def af():
    pass


def awaited_body():
    """The loop awaits a coroutine of a plain async def."""
    return Body(af, awaited=True)


def decorated_async_body(zel_sdk):
    """An async def decorated with @zel_sdk.monitored: the loop awaits its coroutines."""

    async def target():
        pass

    return Body(zel_sdk.monitored(target), awaited=True)


def python_async_body(native):
    """The async wrapper the decorator falls back on where the native one
    would not be taken for a coroutine function: a Monitor around the
    await."""
    from zel_sdk import _decorator

    async def target():
        pass

    return Body(_decorator._async_wrapper(target, "bench.python-async"), awaited=True)


def python_decorator_body(native):
    """What @monitored was before its native wrapper: a Python wrapper with
    a Monitor around the call, *args and **kwargs forwarded."""
    Monitor = native.Monitor

    def target():
        pass

    def decorate(func, function_id):
        def wrapper(*args, **kwargs):
            with Monitor(function_id):
                return func(*args, **kwargs)

        return wrapper

    wrapped = decorate(target, "bench.python-wrapper")
    wrapped()
    return wrapped


def generator_step_body(zel_sdk=None):
    """One step of a generator that never ends: the loop calls its __next__.
    With zel_sdk, the generator function is monitored: a step is timed, the
    generator filed at its end (never, here)."""

    def forever():
        while True:
            yield

    make = zel_sdk.monitored("bench.generator-step")(forever) if zel_sdk else forever
    it = make()
    next(it)
    return Body(it.__next__, keep=it)


def generator_call_body(zel_sdk=None):
    """A generator of one item, made and run to its end: with zel_sdk, one
    monitored call."""

    def one():
        yield

    make = zel_sdk.monitored("bench.generator-call")(one) if zel_sdk else one

    def call():
        for _ in make():
            pass

    return call


def async_generator_step_body(zel_sdk=None):
    """One awaited step of an asynchronous generator that never ends, as a
    coroutine awaits it: each call resumes a coroutine that awaits the next
    item and then hands control back (the same in both rows)."""

    async def forever():
        while True:
            yield

    make = zel_sdk.monitored("bench.async-generator-step")(forever) if zel_sdk else forever
    next_item = make().__anext__

    @types.coroutine
    def hand_back():
        yield

    async def consume():
        while True:
            await next_item()
            await hand_back()

    coroutine = consume()
    coroutine.send(None)
    return Body(functools.partial(coroutine.send, None), keep=coroutine)


def growth_bodies(zel_sdk, size: int, monitored: bool):
    """A body that calls the next of `size` distinct functions, decorated
    with their own ids or not."""
    functions = []
    for i in range(size):
        namespace: Dict[str, Any] = {}
        exec("def g():\n    pass\n", namespace)
        g = namespace["g"]
        functions.append(zel_sdk.monitored(function_id="bench.grow.%d.%d" % (size, i))(g) if monitored else g)
    next_function = itertools.cycle(functions).__next__

    def call():
        next_function()()

    return Body(call, keep=functions)



class PyTimer:
    """Pure-Python timing context manager with the same accounting as a
    monitor: count, total, squared total and a 1.2-ratio log histogram per
    key, plus exception names."""

    __slots__ = ("key", "start")
    stats: Dict[object, list] = {}

    def __init__(self, key):
        self.key = key

    def __enter__(self):
        self.start = perf_counter_ns()

    def __exit__(self, exc_type, exc, tb):
        duration = perf_counter_ns() - self.start
        entry = PyTimer.stats.get(self.key)
        if entry is None:
            entry = PyTimer.stats[self.key] = [0, 0, 0.0, [0] * 256, {}]
        entry[0] += 1
        entry[1] += duration
        entry[2] += float(duration) * duration
        if duration > 0:
            entry[3][int(math.log(duration) / LOG_BIN_WIDTH)] += 1
        if exc_type is not None:
            name = exc_type.__name__
            entry[4][name] = entry[4].get(name, 0) + 1
        return False


def pytimer_body(key):
    timer = PyTimer

    def call():
        with timer(key):
            f()

    return call


def cycling_timer_body(next_id):
    timer = PyTimer

    def call():
        with timer(next_id()):
            f()

    return call


def cprofile_body():
    profile = cProfile.Profile()
    return Body(f, profile.enable, profile.disable)


def yappi_body(yappi):
    yappi.set_clock_type("wall")

    def stop():
        yappi.stop()
        yappi.clear_stats()

    return Body(f, yappi.start, stop)


def prometheus_body(prom):
    registry = prom.CollectorRegistry()
    hist = prom.Histogram("bench_call_seconds", "bench", registry=registry)

    def call():
        with hist.time():
            f()

    return call


def otel_meter(metrics_sdk, export):
    reader = export.InMemoryMetricReader()
    provider = metrics_sdk.MeterProvider(metric_readers=[reader])
    return provider, reader, provider.get_meter("bench")


def otel_body(metrics_sdk, export):
    provider, reader, meter = otel_meter(metrics_sdk, export)
    record = meter.create_histogram("bench.call", unit="ns").record
    attributes = {"function": "bench.otel"}
    clock = perf_counter_ns

    def call():
        t0 = clock()
        try:
            f()
        finally:
            record(clock() - t0, attributes)

    return Body(call, keep=(provider, reader))


# ---------------------------------------------------------------- baselines

DIRECT = "f() direct"
WRAPPER = "f() in wrapper"
FLOOR = "with Lock: f()"
AWAITED = "await af() direct"

DIRECT_ROW = Row(DIRECT, lambda: f, note="loop calls f itself")
WRAPPER_ROW = Row(WRAPPER, bare_body, note="baseline: wrapper calls f")
FLOOR_ROW = Row(FLOOR, lock_body, baseline=WRAPPER, note="floor")
AWAITED_ROW = Row(AWAITED, awaited_body, note="baseline: the loop awaits an async def")
