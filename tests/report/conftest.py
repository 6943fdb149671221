"""Records the report's tests render: hand-made, past the key limit, and of a real program."""

import time

import pytest

import zel_sdk
from zel_sdk import CallSite, collect, monitored
from zel_sdk._hub import HUB

from .common import make


@pytest.fixture
def records():
    """Records of three functions, in an order other than that of their totals."""
    return [
        make("t.middle", 5_000_000, 70, [1, 0, 3], exceptions=(("KeyError", 1), ("ValueError", 2))),
        make("t.small", 40_000, 30, [2, 5, 1], caller=(CallSite("main", "/src/app.py", 12),)),
        make("t.large", 9_000_000_000, 110, [4, 4]),
    ]


@pytest.fixture
def overflowed():
    """Records of a real ``collect()`` past the key limit: ``t.many`` called
    on five flows with room for two keys, so that its overflow record holds
    the calls of the other three."""

    @monitored("t.many")
    def many():
        pass

    HUB.key_limit = 2
    for flow_id in ["a", "b", "c", "d", "e"]:
        with zel_sdk.flow(flow_id):
            many()
    records = collect()
    assert sorted((r.overflow, r.calls) for r in records) == [(False, 1), (False, 1), (True, 3)]
    return records


@pytest.fixture
def program():
    """Records of real nested and recursive monitored calls, and the wall
    time of the outermost call of ``fib``."""

    @monitored("t.fib")
    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    @monitored("t.leaf")
    def leaf(n):
        return sum(range(n))

    @monitored("t.ping")
    def ping(n):
        return leaf(50) + (pong(n - 1) if n else 0)

    @monitored("t.pong")
    def pong(n):
        return ping(n - 1) if n else leaf(10)

    @monitored("t.outer")
    def outer():
        fib(6)
        ping(5)
        return leaf(1000) + leaf(2000)

    def unmonitored_layer(depth):
        # Enough plain frames that the inner call is filed under them.
        return unmonitored_layer(depth - 1) if depth else leaf(5)

    @monitored("t.far")
    def far():
        return unmonitored_layer(5)

    started = time.perf_counter_ns()
    fib(16)
    elapsed = time.perf_counter_ns() - started
    for _ in range(3):
        outer()
    far()
    return collect(), elapsed
