"""The accounting that every way of measuring files its calls through: the
key a call is filed under and the record it names in the active dictionary
(past the key limit, its function's overflow record), while the code that
filing runs does what it likes; the record a caller remembers from its last
call; and the calls that could not be filed."""

import contextvars
import gc
import sys
import threading
import weakref

import pytest

from zel_sdk import native

from helpers import (
    FILING_HOOKS,
    Hooked,
    Token,
    active_dict,
    drain,
    filing_in,
    filing_with_hook,
    fresh_functions,
    report_from_fork,
    single,
    unique_str,
)


@pytest.fixture
def key_limit():
    yield native.set_key_limit
    native.set_key_limit(0)


def with_flow(flow, call, *args):
    native.set_flow_id(flow)
    try:
        call(*args)
    finally:
        native.set_flow_id(None)


# -- a record filed while the accounting ran Python code ---------------------


@pytest.mark.parametrize("place, hook, nth", FILING_HOOKS)
def test_record_filed_during_filing_is_kept(call, lost, place, hook, nth):
    # The element's code makes one nested call under the same key.
    with filing_in(place):
        fid = filing_with_hook(call, hook, nth, lambda: call(fid))
        call(fid)
    records = {key[0]: agg.total_calls for key, agg in drain().items()}
    assert records[fid] == 2
    assert sum(records.values()) == (3 if hook == "eq" else 2)
    assert lost() == 0


@pytest.mark.parametrize("hook", ["hash", "eq"])
@pytest.mark.parametrize("action", ["call", "take"])
def test_code_run_while_the_book_moves_into_the_dictionary(call, lost, hook, action):
    # Moving the book into the dictionary handed out hashes each key tuple
    # (and compares keys of one hash): what that code files lands in the next
    # collection, and a take made there hands out the next dictionary.
    taken, ran = [], []

    def run():
        ran.append(hook)
        if action == "call":
            call("nested")
        else:
            taken.append(native.take_aggregations())

    hooks = Hooked.Hooks(hook, 0, run)
    first, second = Hooked(hooks), Hooked(hooks)
    call(first)
    call(second)
    hooks.left = 1
    assert native._book_records() == 2
    handed_out = native.take_aggregations()
    assert ran == [hook]
    assert sorted(agg.total_calls for agg in handed_out.values()) == [1, 1]
    assert {key[0] for key in handed_out} == {first, second}
    after = native.take_aggregations()
    if action == "call":
        assert [(key[0], agg.total_calls) for key, agg in after.items()] == [("nested", 1)]
    else:
        assert len(taken) == 1 and not taken[0] and not after
    assert lost() == 0


class NestingName(str):
    """An exception name whose n-th hash makes one nested call raising the same exception."""

    call = None
    on_hash = 0

    def __hash__(self):
        NestingName.on_hash -= 1
        if NestingName.on_hash == 0:
            NestingName.call()
        return str.__hash__(self)


@pytest.mark.parametrize("on_hash", [1, 2], ids=["look-up", "insertion"])
def test_exception_counted_once_per_call_whatever_its_name_hashes(call, on_hash):
    boom = type("Boom", (Exception,), {})
    boom.__name__ = NestingName("Boom")
    NestingName.call = lambda: call("fid", boom())
    NestingName.on_hash = on_hash
    call("fid", boom())
    _, agg = single(drain())
    assert agg.exceptions == {"Boom": agg.total_calls}


class Color:
    """Enum-like flow ids: hashing and comparing them run Python code."""

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        return isinstance(other, Color) and other.value == self.value


def test_threads_filing_fresh_keys_lose_nothing(fns):
    threads, keys, rounds = 8, 2000, 3
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for round_ in range(rounds):
            flows = [Color((round_, i)) for i in range(keys)]
            start = threading.Barrier(threads)

            def work():
                start.wait()
                for flow in flows:
                    native.set_flow_id(flow)
                    fns["run_with"]("fid")
                native.set_flow_id(None)

            workers = [threading.Thread(target=work) for _ in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            measured = drain()
            assert sum(a.total_calls for a in measured.values()) == threads * keys
            assert len(measured) == keys
    finally:
        sys.setswitchinterval(previous)


# -- the key limit -----------------------------------------------------------


def test_new_keys_beyond_the_limit_go_to_their_functions_overflow(call, key_limit):
    key_limit(3)
    for fid in ("f", "g"):
        for i in range(10):
            with_flow("flow-%d" % i, call, fid)
    with_flow("flow-0", call, "f")  # an existing key is still counted under itself
    taken = native.take_aggregations()
    overflow = native.OVERFLOW
    assert sum(agg.total_calls for agg in taken.values()) == 21
    assert len(taken) == 5
    assert taken["f", "runner", "flow-0"].total_calls == 2
    assert taken["f", overflow, overflow].total_calls == 7
    assert taken["g", overflow, overflow].total_calls == 10
    record = taken["f", overflow, overflow]
    assert (record.callers, record.caller_function_id, record.flow_id) == ((), overflow, overflow)


def test_no_limit_by_default_and_at_zero(call, key_limit, fresh_module):
    assert fresh_module.get_key_limit() == 0
    key_limit(5)
    assert native.get_key_limit() == 5
    key_limit(0)
    for i in range(50):
        with_flow(i, call, "f")
    assert len(native.take_aggregations()) == 50


@pytest.mark.parametrize(
    "bad, error", [(-1, ValueError), ("3", TypeError), (1.5, TypeError), (2**70, OverflowError)]
)
def test_key_limit_refuses(bad, error, key_limit):
    with pytest.raises(error):
        key_limit(bad)
    assert native.get_key_limit() == 0


def test_memory_stays_bounded_under_a_runaway_flow(call, key_limit):
    key_limit(100)
    for i in range(20000):
        with_flow(("request", i), call, "f")
    taken = native.take_aggregations()
    assert len(taken) == 101
    assert sum(agg.total_calls for agg in taken.values()) == 20000


# -- lost calls -----------------------------------------------------------------


class RaisingHash:
    def __hash__(self):
        raise RuntimeError("no hash")


class RaisingEq:
    def __hash__(self):
        return 5

    def __eq__(self, other):
        raise RuntimeError("no comparison")


@pytest.mark.parametrize(
    "flow",
    [[1], {"a": 1}, RaisingHash()],
    ids=["list", "dict", "raising-hash"],
)
def test_calls_that_cannot_be_filed_are_counted(call, lost, flow):
    with_flow(flow, call, "f")
    with_flow(flow, call, "f")
    assert lost() == 2
    assert drain() == {}
    assert sys.exc_info() == (None, None, None)


def test_key_that_cannot_be_compared_is_counted(call, lost):
    with_flow(RaisingEq(), call, "f")  # filed: nothing to compare with yet
    with_flow(RaisingEq(), call, "f")
    assert lost() == 1
    _, agg = single(drain())
    assert agg.total_calls == 1


def test_unhashable_function_id_is_counted(fns, lost):
    fns["run_with"]([1])
    assert lost() == 1


def test_lost_calls_outlive_swaps_and_takes(call, lost):
    with_flow([1], call, "f")
    native.get_and_swap_aggregations()
    native.take_aggregations()
    assert lost() == 1


def test_no_context_value_is_needed_to_count(call, lost):
    context = contextvars.Context()
    context.run(with_flow, [2], call, "f")
    assert lost() == 1


# -- the remembered record ------------------------------------------------------
#
# The record a MonitoredFunction remembers from its last call: later calls
# of the same callers and flow update it directly, and every change that could
# file them elsewhere (the dictionaries changing hands, another flow, another
# caller, a change of the key limit) makes them go through the key again.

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


@pytest.fixture(params=["decorator", "code object"])
def wrapped(request, ns):
    """The function measured by the decorator, or (3.12 and later) by its
    code object, whose calls remember their record as the decorator's do."""
    fid = unique_str("remembered")
    if request.param == "decorator":
        yield native.MonitoredFunction(ns["body"], fid)
        return
    from zel_sdk._codemonitor import MONITOR, unavailable

    if unavailable() is not None:
        pytest.skip(unavailable())
    body = ns["body"]
    assert MONITOR.measure(body.__code__, fid), MONITOR.reason
    body.function_id = fid
    yield body
    MONITOR.release(body.__code__)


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
    handed_out.clear()
    del handed_out  # emptied and let go of with no call between
    caller(wrapped, 3)
    _, record = single(drain())
    assert record.total_calls == 3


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
        # Set while no measured call is being accounted (a swap, which files
        # the records of the calls so far under their keys): counts the calls
        # made from the hash then.
        self.outside = False
        self.outside_calls = 0

    def __hash__(self):
        target, self.target = self.target, None
        if target is not None:
            self.calls += 1
            self.outside_calls += self.outside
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
    flow.outside = True
    drain_between = _swap()  # the remembered record is stale now
    flow.outside = False
    ns["marked"](wrapped, 2)
    native.set_flow_id(None)
    assert flow.calls == 2
    # By code object a call made inside the hash while a call is accounted is
    # not measured (no event reaches a tool while its callback runs); one made
    # while the swap files the records is. The second hash runs in one or the
    # other, and its call is in the dictionary active after the swap.
    by_code = wrapped is ns["body"]
    assert sum(agg.total_calls for agg in drain_between.values()) == 1 + (not by_code)
    later = flow.outside_calls if by_code else 1
    assert sum(agg.total_calls for agg in drain().values()) == 2 + later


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


# -- the remembered record of a coroutine's function ----------------------------
#
# The coroutines of a monitored async function end where its calls would be
# filed: through the record the function remembers, which each coroutine
# reaches through the reference it holds to the function.

COROUTINE_SOURCE = """
import types

@types.coroutine
def pause():
    yield

async def body():
    await pause()

def finish(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration:
        pass

def marked(target, n=1):
    Monitor("remembered.caller")
    for _ in range(n):
        finish(target())

def plain(target, n=1):
    for _ in range(n):
        finish(target())
"""


@pytest.fixture
def coroutines():
    return fresh_functions(COROUTINE_SOURCE)


def async_monitored(coroutines, label):
    return native.MonitoredFunction(coroutines["body"], unique_str(label), coroutine=True)


@pytest.mark.parametrize("shape", ["marked", "plain"], ids=["short", "long"])
def test_coroutines_end_through_their_functions_remembered_record(coroutines, shape):
    """A dictionary handed out by a swap and active again is its receiver's
    to change: a record put in the remembered one's place from Python gets
    the calls that follow, as a look-up of the key finds it, the remembered
    one none (else they were lost); once the dictionaries change hands the
    remembered record is stale."""
    run, wrapped = coroutines[shape], async_monitored(coroutines, "remembered-async")
    active = active_dict()
    run(wrapped)
    ((key, remembered),) = active.items()
    placed = active[key] = native.Aggregation()
    run(wrapped, 4)
    was = native._remember_records(False)
    try:
        run(wrapped)
    finally:
        native._remember_records(was)
    assert (remembered.total_calls, placed.total_calls) == (1, 5)
    native.get_and_swap_aggregations()  # what is remembered is stale now
    run(wrapped, 2)
    _, agg = single(drain())
    assert agg.total_calls == 2 and agg is not remembered


def test_a_coroutine_outliving_its_function_files_through_the_function_it_holds(coroutines):
    wrapped = async_monitored(coroutines, "outlived")
    coroutines["marked"](wrapped)
    coro = wrapped()
    coro.send(None)  # suspended, measuring
    function = weakref.ref(wrapped)
    del wrapped
    gc.collect()
    assert function() is not None
    coroutines["finish"](coro)
    del coro
    gc.collect()
    assert function() is None
    assert sorted(agg.total_calls for agg in drain().values()) == [1, 1]


def test_a_coroutine_in_a_cycle_with_its_function_ends_when_collected(coroutines):
    wrapped = async_monitored(coroutines, "cycle-async")
    coroutines["marked"](wrapped)
    wrapped.pending = wrapped()  # the function, its __dict__, its coroutine
    wrapped.pending.send(None)
    function = weakref.ref(wrapped)
    # The wrapper's __dict__ is the wrapped function's: the cycle goes
    # through the function, which the namespace holds no longer.
    del wrapped, coroutines["body"]
    gc.collect()
    assert function() is None
    closed = [agg for agg in drain().values() if agg.exceptions]
    assert [(agg.total_calls, agg.exceptions) for agg in closed] == [(1, {"GeneratorExit": 1})]
