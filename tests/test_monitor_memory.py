"""Monitors must not keep frames, ids or flow ids alive."""

import gc
import sys
import tracemalloc
import weakref

import pytest

from zel_sdk import native

import helpers
from helpers import References, Token, assert_no_leak, drain, fresh_functions, single, unique_str


# ``m`` stays a local of the measured frame. A monitor bound to that frame
# by argument holds it: a cycle that only the collector can break. One made
# in it (a plain call's frame) takes its callers at once and holds no frame.
LOCAL_MONITOR_SOURCE = """
import sys

def measured(fid, live, token_type):
    token = token_type()
    live.add(token)
    m = Monitor(fid, sys._getframe())
    with m:
        pass

def measured_here(fid, live, token_type):
    token = token_type()
    live.add(token)
    m = Monitor(fid)
    with m:
        pass

def measured_with(fid, exc):
    with Monitor(fid):
        if exc is not None:
            raise exc

def measured_local(fid, exc):
    m = Monitor(fid)
    with m:
        if exc is not None:
            raise exc

def loop(fn, n, fid, exc_type):
    for _ in range(n):
        try:
            fn(fid, exc_type() if exc_type is not None else None)
        except Exception:
            pass
"""


class Local:
    """A weak-referenceable object kept alive by the measured frame."""


@pytest.fixture
def fns():
    return fresh_functions(LOCAL_MONITOR_SOURCE)


@pytest.fixture
def gc_disabled():
    with helpers.gc_disabled():
        yield


class TestFrameCycle:
    def test_collector_frees_monitor_frame_cycles(self, fns, gc_disabled):
        live = weakref.WeakSet()
        fid = unique_str("fid")
        gc.collect()
        n = 500
        for _ in range(n):
            fns["measured"](fid, live, Local)
        # Each call left its frame alive through the monitor stored in it.
        assert len(live) == n
        gc.collect()
        assert len(live) == 0
        assert single(drain())[1].total_calls == n

    @pytest.mark.skipif(sys.version_info < (3, 11), reason="a monitor holds its frame before 3.11")
    def test_a_monitor_made_in_its_frame_leaves_no_cycle(self, fns, gc_disabled):
        live = weakref.WeakSet()
        fid = unique_str("fid")
        for _ in range(50):
            fns["measured_here"](fid, live, Local)
        assert len(live) == 0
        assert single(drain())[1].total_calls == 50

    @pytest.mark.slow
    def test_many_calls_keep_memory_flat(self, fns):
        live = weakref.WeakSet()
        fid = unique_str("fid")
        measured = fns["measured"]
        for _ in range(1000):
            measured(fid, live, Local)
        gc.collect()
        n = 1000000
        tracemalloc.start()
        try:
            start, _ = tracemalloc.get_traced_memory()
            for _ in range(n):
                measured(fid, live, Local)
            grown = tracemalloc.get_traced_memory()[0] - start
        finally:
            tracemalloc.stop()
        # Without collection every call would keep a frame, a monitor and a
        # Local alive: hundreds of bytes each, so tens of megabytes here.
        still_live = len(live)
        gc.collect()
        assert still_live < n // 10
        assert grown < 4 * 1024 * 1024
        assert len(live) == 0
        assert single(drain())[1].total_calls == n + 1000

    @pytest.mark.parametrize("through", ["function-id", "flow-id"])
    def test_cycles_through_held_ids_are_collected(self, gc_disabled, through):
        make = fresh_functions(
            """
            def make(fid):
                return Monitor(fid)
            """
        )["make"]
        fid, flow = Token("fid"), Token("flow")
        held = fid if through == "function-id" else flow
        watched = weakref.ref(held)
        native.set_flow_id(flow)
        m = make(fid)
        m.__enter__()
        native.set_flow_id(None)
        held.monitor = m
        assert gc.is_tracked(m)
        del m, fid, flow, held
        assert watched() is not None
        gc.collect()
        assert watched() is None


class TestReferenceCounts:
    @pytest.mark.parametrize("exc_type", [None, "Boom"], ids=["clean", "raising"])
    @pytest.mark.parametrize("pattern", ["measured_with", "measured_local"])
    def test_stable_over_many_calls(self, fns, pattern, exc_type):
        boom = type("Boom", (Exception,), {}) if exc_type else None
        fid, flow = unique_str("fid"), Token("flow")
        fn = fns[pattern]
        watched = [fid, flow, fn.__code__]
        if boom is not None:
            watched += [boom, boom.__name__]
        native.set_flow_id(flow)
        # 100 calls a run: a reference to None lost or kept per call shows.
        assert_no_leak(
            lambda: fns["loop"](fn, 100, fid, boom), *watched, iterations=200, warmup=1, shared=(None,)
        )
        native.set_flow_id(None)
        calls = 100 * 201
        _, agg = single(drain())
        assert agg.total_calls == calls
        assert agg.exceptions == ({"Boom": calls} if boom is not None else {})

    def test_everything_released_with_the_aggregations(self, fns):
        fid, flow = unique_str("fid"), Token("flow")
        fn = fns["measured_local"]
        # The first monitor marks the code, which keeps the id for good.
        fn(fid, None)
        drain()
        with References(fid, flow, fn.__code__) as refs:
            native.set_flow_id(flow)
            fns["loop"](fn, 1000, fid, None)
            native.set_flow_id(None)
            measured = drain()
            assert single(measured)[1].total_calls == 1000
            assert min(refs.gained()) > 0
            del measured
            assert refs.gained() == [0, 0, 0]
