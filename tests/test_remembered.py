"""The record a MonitoredFunction remembers from its last call: later calls
of the same callers and flow update it directly, and every change that could
file them elsewhere (the dictionaries changing hands, another flow, another
caller, a change of the key limit) makes them go through the key again."""

import gc
import threading
import weakref

import pytest

from zel_sdk import native

from helpers import Token, drain, fresh_functions, report_from_fork, single, unique_str

SOURCE = """
def body():
    return 1

def plain(target, n=1):
    for _ in range(n):
        target()

def marked(target, n=1):
    Monitor("remembered.caller")
    for _ in range(n):
        target()

def other_marked(target, n=1):
    Monitor("remembered.other-caller")
    for _ in range(n):
        target()
"""


@pytest.fixture
def ns():
    return fresh_functions(SOURCE)


@pytest.fixture(params=["short", "long"])
def caller(request, ns):
    """Calls the target from a marked caller (short key) or not (long key)."""
    return ns["marked" if request.param == "short" else "plain"]


@pytest.fixture
def wrapped(ns):
    return native.MonitoredFunction(ns["body"], unique_str("remembered"))


def counts(measured, fid):
    """{(caller function id, flow id): calls} of the records of `fid`."""
    found = {}
    for agg in measured.values():
        if agg.function_id == fid:
            where = (agg.caller_function_id, agg.flow_id)
            found[where] = found.get(where, 0) + agg.total_calls
    return found


def remembering_and_not(action):
    """What `action()` files with the remembered record on and off."""
    results = []
    for remember in (True, False):
        was = native._remember_records(remember)
        try:
            drain()
            results.append(action())
        finally:
            native._remember_records(was)
    return results


def test_calls_through_the_remembered_record_file_as_without_it(caller, wrapped):
    def action():
        for flow in ["a", "a", "b", None, "a"]:
            native.set_flow_id(flow)
            caller(wrapped, 50)
        native.set_flow_id(None)
        return sorted((repr(key), agg.total_calls, sum(agg.sketch_data.data)) for key, agg in drain().items())

    with_memory, without = remembering_and_not(action)
    assert with_memory == without
    assert sorted(calls for _, calls, _ in with_memory) == [50, 50, 150]


@pytest.mark.parametrize("foreign", [None, 7, object(), [1, 2]], ids=["None", "int", "object", "list"])
def test_a_record_whose_sketch_was_replaced_keeps_counting(caller, wrapped, foreign):
    """Anything stored as the remembered record's sketch is left alone: the
    calls are still counted, and nothing reads it as a sketch."""
    caller(wrapped, 2)
    (agg,) = [a for a in native.get_and_swap_aggregations().values()]
    native.get_and_swap_aggregations()  # the same dictionary active again
    agg.sketch_data = foreign
    caller(wrapped, 5)
    assert agg.total_calls == 7
    assert agg.sketch_data is foreign
    drain()


def _swap():
    return native.get_and_swap_aggregations()


def _take():
    return native.take_aggregations()


@pytest.mark.parametrize("change", [_swap, _take], ids=["swap", "take"])
def test_a_change_of_hands_sends_the_next_call_to_the_new_dictionary(caller, wrapped, change):
    caller(wrapped, 3)
    handed_out = change()
    (old,) = handed_out.values()
    caller(wrapped, 2)
    assert old.total_calls == 3
    _, new = single(drain())
    assert new.total_calls == 2
    assert new is not old


@pytest.mark.parametrize("late", ["clear", "del"])
def test_a_late_clear_of_a_dictionary_handed_out_loses_no_call(caller, wrapped, late):
    """The receiver of a swapped-out dictionary empties it once it is the
    active one again (and its record remembered): the next calls are
    counted, as a Monitor's are."""
    caller(wrapped)
    handed_out = native.get_and_swap_aggregations()
    native.get_and_swap_aggregations()  # handed_out is active again
    caller(wrapped)  # remembered: the record in handed_out
    if late == "clear":
        handed_out.clear()
    else:
        (key,) = handed_out
        del handed_out[key]
    caller(wrapped, 2)
    assert sum(agg.total_calls for agg in handed_out.values()) == 2
    del handed_out
    caller(wrapped, 3)  # the module alone holds it again: remembered once more
    _, record = single(drain())
    assert record.total_calls == 5


def test_a_new_flow_or_caller_is_filed_under_its_own_key(ns, wrapped):
    fid = wrapped.function_id
    ns["marked"](wrapped, 2)
    native.set_flow_id("other-flow")
    ns["marked"](wrapped, 3)
    native.set_flow_id(None)
    ns["other_marked"](wrapped, 4)
    ns["marked"](wrapped, 5)
    assert counts(drain(), fid) == {
        ("remembered.caller", None): 7,
        ("remembered.caller", "other-flow"): 3,
        ("remembered.other-caller", None): 4,
    }


def test_a_new_flow_object_equal_to_the_last_lands_in_the_same_record(ns, wrapped):
    first, second = "".join(["fl", "ow"]), "".join(["f", "low"])
    assert first == second and first is not second
    native.set_flow_id(first)
    ns["marked"](wrapped, 2)
    native.set_flow_id(second)
    ns["marked"](wrapped, 3)
    native.set_flow_id(None)
    _, agg = single(drain())
    assert agg.total_calls == 5


def test_after_fork_calls_land_in_the_childs_dictionary(caller, wrapped):
    caller(wrapped, 3)

    def child():
        caller(wrapped, 2)
        return sorted(agg.total_calls for agg in drain().values())

    assert report_from_fork(child) == [2]
    _, agg = single(drain())
    assert agg.total_calls == 3


def overflow_split(measured, fid):
    """{whether filed in the overflow record: calls} of the records of `fid`."""
    return {key[1] is native.OVERFLOW: agg.total_calls
            for key, agg in measured.items() if agg.function_id == fid}


def test_an_overflow_record_is_remembered_until_the_key_limit_changes(ns, wrapped):
    filler = native.MonitoredFunction(ns["body"], "remembered.filler")
    native.set_key_limit(1)
    try:
        ns["marked"](filler)
        ns["marked"](wrapped, 2)  # over the limit: the overflow record
        native.set_key_limit(0)
        ns["marked"](wrapped, 3)  # no limit now: its own key
        measured = drain()
        # Then a new dictionary: the remembered overflow record is the old one's.
        native.set_key_limit(1)
        ns["marked"](filler)
        ns["marked"](wrapped, 5)
        drained = drain()
        ns["marked"](filler)
        ns["marked"](wrapped, 4)
    finally:
        native.set_key_limit(0)
    assert overflow_split(measured, wrapped.function_id) == {True: 2, False: 3}
    assert overflow_split(drained, wrapped.function_id) == {True: 5}
    assert overflow_split(drain(), wrapped.function_id) == {True: 4}


def test_the_mode_switch_stops_the_remembered_path_too(caller, wrapped):
    caller(wrapped, 2)
    native.set_zel_running_mode(0)
    caller(wrapped, 5)
    native.set_zel_running_mode(2)
    caller(wrapped, 1)
    _, agg = single(drain())
    assert agg.total_calls == 3


def test_threads_with_their_own_flows_share_one_wrapper(ns, wrapped):
    barrier = threading.Barrier(4)

    def work(i):
        native.set_flow_id("thread-%d" % i)
        barrier.wait()
        for _ in range(200):
            ns["marked"](wrapped, 5)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert counts(drain(), wrapped.function_id) == {
        ("remembered.caller", "thread-%d" % i): 1000 for i in range(4)
    }


class ReenteringFlow:
    """A flow id whose hash calls the wrapper once more (from the accounting)."""

    def __init__(self):
        self.target = None
        self.calls = 0

    def __hash__(self):
        target, self.target = self.target, None
        if target is not None:
            self.calls += 1
            target()
        return 7

    def __eq__(self, other):
        return self is other


def test_a_call_made_while_hashing_the_key_is_counted(ns, wrapped):
    flow = ReenteringFlow()
    native.set_flow_id(flow)
    flow.target = wrapped
    ns["marked"](wrapped, 1)
    flow.target = wrapped
    drain_between = _swap()  # the remembered record is stale now
    ns["marked"](wrapped, 2)
    native.set_flow_id(None)
    assert flow.calls == 2
    assert sum(agg.total_calls for agg in drain_between.values()) == 2
    assert sum(agg.total_calls for agg in drain().values()) == 3


def test_the_memory_is_released_with_the_wrapper(ns):
    flow = Token()
    flow_ref = weakref.ref(flow)
    wrapped = native.MonitoredFunction(ns["body"], unique_str("released"))
    native.set_flow_id(flow)
    ns["marked"](wrapped, 3)
    native.set_flow_id(None)
    del flow
    drain()
    assert flow_ref() is not None  # the wrapper remembers its last key
    del wrapped
    gc.collect()
    assert flow_ref() is None


def test_a_wrapper_in_a_cycle_with_its_record_is_collected(ns):
    holder = Token()
    holder.wrapped = native.MonitoredFunction(ns["body"], unique_str("cycle"))
    native.set_flow_id(holder)  # the remembered key holds the holder
    ns["marked"](holder.wrapped, 2)
    native.set_flow_id(None)
    drain()
    drain()
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None
