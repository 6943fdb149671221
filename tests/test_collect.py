"""Collection: native aggregations made into records, and collect()."""

import os
import threading

import pytest
from export_helpers import in_forked_child
from records_helpers import NO_CALLER, SHORT_KEY, aggregation

from zel_sdk import CallSite, collect, merge, monitored, native
from zel_sdk._collection import record_from
from zel_sdk._hub import HUB


@pytest.mark.parametrize(
    "key, expected",
    [
        (("f", "g", 7), ("f", "g", 7)),
        (
            ("f", 7, "a", "a.py", 1, "b", "b.py", 2) + NO_CALLER * 2,
            ("f", (("a", "a.py", 1), ("b", "b.py", 2)), 7),
        ),
        (("f", None) + NO_CALLER * 4, ("f", (), None)),
    ],
    ids=["short", "two-callers", "no-caller"],
)
def test_record_identity_from_key(key, expected):
    result = record_from(key, aggregation([10]))
    assert result.key == expected
    with pytest.raises(AttributeError):
        result.calls = 2
    # A caller id stays a str; calling functions become a tuple of CallSites.
    assert type(result.caller) is type(expected[1])
    if type(expected[1]) is tuple:
        assert [type(site) for site in result.caller] == [CallSite] * len(expected[1])


@pytest.mark.parametrize("calls", [0, 4])
def test_aggregation_without_sketch(calls):
    bare = native.Aggregation()
    bare.total_calls, bare.exceptions = calls, {}
    result = record_from(SHORT_KEY, bare)
    assert (result.calls, result.buckets, result.histogram.zeros) == (calls, (), calls)


@monitored("t.once")
def once():
    pass


def test_collect_empties_what_it_takes():
    # A dictionary taken and left filled comes back into use two swaps later.
    for _ in range(3):
        once()
        assert [r.calls for r in collect() if r.function_id == "t.once"] == [1]
    assert collect() == []
    assert native.get_and_swap_aggregations() == {}
    assert native.get_and_swap_aggregations() == {}


@monitored("t.busy")
def busy():
    pass


def test_concurrent_calls_are_collected_exactly_once():
    threads, calls = 4, 3000
    start = threading.Barrier(threads + 1)

    def worker(flow):
        native.set_flow_id(flow)
        start.wait()
        for _ in range(calls):
            busy()

    workers = [threading.Thread(target=worker, args=("flow-%d" % i,)) for i in range(threads)]
    for thread in workers:
        thread.start()
    start.wait()
    collections = []
    while any(thread.is_alive() for thread in workers):
        collections.append(collect())
    for thread in workers:
        thread.join()
    collections.append(collect())

    merged = [r for r in merge(*collections) if r.function_id == "t.busy"]
    assert sorted((r.flow_id, r.calls) for r in merged) == [("flow-%d" % i, calls) for i in range(threads)]


@monitored("t.forked")
def forked_work():
    pass


@monitored("t.forked.caller")  # the same key in parent and child
def forked_calls(count):
    for _ in range(count):
        forked_work()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_records_of_a_forked_child_merge_with_the_parents():
    forked_calls(2)

    def in_child():
        forked_calls(3)
        return collect()

    # A collection in progress at fork time must not block the child's.
    with HUB._lock:
        taken = in_forked_child(in_child, timeout=10)
    child = [r for r in taken if r.function_id == "t.forked"]
    parent = [r for r in collect() if r.function_id == "t.forked"]
    # The child starts empty: the parent's pending calls are not in it.
    assert [r.calls for r in child] == [3]
    assert [r.calls for r in parent] == [2]
    assert [r.calls for r in merge(parent, child)] == [5]
