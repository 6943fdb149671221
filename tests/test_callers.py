"""Who called a monitored function, as seen in the aggregation keys."""

import gc
import sys
import tracemalloc
import types

import pytest

from zel_sdk import native

from helpers import (
    BARE_ENTRY_CODE,
    MONITORED_SOURCE,
    Chain,
    References,
    Token,
    assert_no_leak,
    describe,
    drain,
    fresh_functions,
    gc_disabled,
    long_key,
    run_bare_thread,
    single,
    suspended_frame,
    unique_str,
)


class TestUnmarkedCallers:
    @pytest.mark.parametrize("depth", [0, 1, 2, 3, 4, 6])
    def test_long_key_describes_up_to_four_callers_nearest_first(self, depth):
        chain = Chain(depth)
        chain.run()
        key, agg = single(drain())
        codes = chain.caller_codes()
        assert key == long_key(chain.fid, None, codes)
        assert len(key) == 14
        assert agg.caller_function_id is None
        expected_callers = tuple(codes[:4]) + (None,) * (4 - len(codes[:4]))
        assert agg.callers == expected_callers
        assert all(a is b for a, b in zip(agg.callers, expected_callers))

    def test_short_chain_ends_in_none_triplets(self):
        chain = Chain(1)
        chain.run()
        key, _ = single(drain())
        assert key[2:5] == describe(chain.caller(1).__code__)
        assert key[5:8] == describe(BARE_ENTRY_CODE)
        assert key[8:] == (None,) * 6

    def test_frame_without_caller_gives_four_none_triplets(self):
        ns = fresh_functions(MONITORED_SOURCE)
        fid = unique_str("gen")
        gen, frame = suspended_frame(ns)
        with native.Monitor(fid, frame):
            pass
        key, agg = single(drain())
        assert key == (fid, None) + (None,) * 12
        assert agg.callers == (None, None, None, None)

    def test_walk_starts_above_the_given_frame(self):
        # leaf binds its monitor to the frame of c2: c2 itself, c1 and leaf
        # are not callers of that frame.
        ns = fresh_functions(
            """
            def leaf(fid):
                with Monitor(fid, sys._getframe(2)):
                    pass
            def c1(fid):
                leaf(fid)
            def c2(fid):
                c1(fid)
            def c3(fid):
                c2(fid)
            """
        )
        fid = unique_str("bound")
        run_bare_thread(ns["c3"], fid)
        key, agg = single(drain())
        assert key == long_key(fid, None, [ns["c3"].__code__, BARE_ENTRY_CODE])
        assert agg.code_obj is ns["c2"].__code__

    def test_flow_id_is_second_in_long_key(self):
        chain = Chain(2)
        flow = Token("flow")
        chain.run(flow=flow)
        key, agg = single(drain())
        assert key == long_key(chain.fid, flow, chain.caller_codes())
        assert agg.flow_id is flow

    def test_two_call_sites_in_one_caller_share_the_key(self):
        source = """
            def leaf(fid):
                with Monitor(fid):
                    pass
            def caller(fid):
                leaf(fid)
                leaf(fid)
            """
        first = fresh_functions(source, filename="<same-caller>")
        # Same text, same file name: other code objects with equal descriptions.
        second = fresh_functions(source, filename="<same-caller>")
        assert first["caller"].__code__ is not second["caller"].__code__
        fid = unique_str("sites")

        def entry():
            first["caller"](fid)
            second["caller"](fid)

        run_bare_thread(entry)
        key, agg = single(drain())
        assert key == long_key(fid, None, [first["caller"].__code__, entry.__code__, BARE_ENTRY_CODE])
        assert agg.total_calls == 4


# Each caller position gets one kind of mark: a str id, an int offered as
# id (a record without id), or the linked flag alone.
MARK_CASES = [
    pytest.param({1: "id"}, 1, id="first-caller"),
    pytest.param({2: "id"}, 2, id="unmarked-first-marked-second"),
    pytest.param({4: "id"}, 4, id="fourth-caller"),
    pytest.param({1: "id", 3: "id"}, 1, id="nearest-wins"),
    pytest.param({5: "id"}, None, id="fifth-caller-never-seen"),
    pytest.param({1: "linked"}, None, id="linked-only"),
    pytest.param({1: "linked", 2: "id"}, 2, id="linked-then-marked"),
    pytest.param({1: "int"}, None, id="int-id-not-stored"),
    pytest.param({1: "int", 3: "id"}, 3, id="int-then-marked"),
]


class TestMarkedCallers:
    @pytest.mark.parametrize("how", ["inside", "from_below"])
    @pytest.mark.parametrize("marks, expected", MARK_CASES)
    def test_nearest_marked_caller_within_four(self, marks, expected, how):
        chain = Chain(6)
        ids = {}
        for pos, kind in marks.items():
            if kind == "linked":
                native.mark_linked_code(chain.caller(pos).__code__)
                continue
            ids[pos] = unique_str("caller%d" % pos) if kind == "id" else 1000 + pos
        if how == "inside":
            chain.marks = ids
        else:
            chain.marks_from_below = ids
        flow = Token("flow")
        chain.run(flow=flow)

        measured = {k: v for k, v in drain().items() if k[0] is chain.fid}
        key, agg = single(measured)
        if expected is None:
            assert key == long_key(chain.fid, flow, chain.caller_codes())
            assert agg.caller_function_id is None
        else:
            assert key == (chain.fid, ids[expected], flow)
            assert agg.caller_function_id is ids[expected]
            assert agg.callers == ()

    def test_caller_monitored_itself_gives_short_keys(self):
        ns = fresh_functions(
            """
            def leaf(fid):
                with Monitor(fid):
                    pass
            def outer(outer_fid, fid):
                with Monitor(outer_fid):
                    leaf(fid)
            """
        )
        outer_fid, fid = unique_str("outer"), unique_str("inner")
        run_bare_thread(ns["outer"], outer_fid, fid)
        measured = drain()
        assert set(measured) == {
            (fid, outer_fid, None),
            long_key(outer_fid, None, [BARE_ENTRY_CODE]),
        }

    def test_mark_set_later_changes_the_key(self):
        chain = Chain(2)
        chain.run()
        before = single(drain())[0]
        chain.marks = {2: unique_str("late")}
        chain.run()
        after = single(drain())[0]
        assert before == long_key(chain.fid, None, chain.caller_codes())
        assert after == (chain.fid, chain.marks[2], None)


class TestReferenceCounts:
    # The walk passes the frames of c1 and c2 (and of the leak check between
    # leaf and c1) and their code objects.
    SOURCE = """
        def leaf(fid):
            with Monitor(fid):
                pass
        def c1(fid, n):
            frame = sys._getframe()
            watched = [frame, frame.f_back, frame.f_code, frame.f_back.f_code, fid]
            assert_no_leak(lambda: leaf(fid), *watched, iterations=n, shared=(None,))
        def c2(fid, n, mark):
            if mark is not None:
                Monitor(mark)
            c1(fid, n)
        """

    @pytest.mark.parametrize("marked", [False, True], ids=["long-key", "short-key"])
    def test_capture_keeps_reference_counts(self, marked):
        ns = fresh_functions(self.SOURCE, assert_no_leak=assert_no_leak)
        fid = unique_str("rc")
        mark = unique_str("mark") if marked else None
        n = 5000
        run_bare_thread(ns["c2"], fid, n, mark)
        _, agg = single(drain())
        assert agg.total_calls == n + 10
        assert (agg.caller_function_id is mark) if marked else (agg.caller_function_id is None)

    def test_refcounts_of_callers_back_after_aggregation_dropped(self):
        chain = Chain(3)
        chain.run()  # marks leaf's code, which keeps a reference to the id
        drain()
        codes = chain.caller_codes()
        with References(chain.fid, *codes[:3]) as refs:
            chain.repeat = 200
            chain.run()
            measured = drain()
            assert single(measured)[1].total_calls == 200
            del measured
            assert refs.gained() == [0, 0, 0, 0]


# -- the frames walked: records of the thread's stack or frame objects -------

SHAPES = """
import asyncio, functools, sys

def plain(target):
    return target()

def nested(target):
    return plain(target)

def via_builtin(target):
    return list(map(lambda _: target(), [0]))

def in_comprehension(target):
    return [target() for _ in range(1)]

def in_generator(target):
    def gen():
        yield target()
    return list(gen())

def in_coroutine(target):
    async def coro():
        return target()
    return asyncio.run(coro())

def in_class_body(target):
    class Body:
        made = target()
    return Body

def raising(target):
    try:
        raise KeyError
    finally:
        target()

def unwinding(target):
    try:
        raising(target)
    except KeyError:
        pass

def via_partial(target):
    return functools.partial(plain, target)()

def under_with(target):
    with Monitor("shapes.block"):
        return target()

def in_exec(target):
    exec("target()", {"target": target})

def make_monitor():
    return Monitor("shapes.made-elsewhere")

def entered_elsewhere(target):
    # Made in a frame that has ended by the time it is entered.
    with make_monitor():
        return target()

def entered_deeper(target):
    m = Monitor("shapes.entered-deeper")
    return plain(lambda: enter_and_call(m, target))

def enter_and_call(m, target):
    with m:
        return target()
"""

SHAPE_NAMES = [
    "plain", "nested", "via_builtin", "in_comprehension", "in_generator", "in_coroutine",
    "in_class_body", "unwinding", "via_partial", "under_with", "in_exec", "entered_elsewhere",
    "entered_deeper",
]


def keys_of_shape(ns, name, records):
    """The keys one call of each kind files from shape `name`, frame records
    walked or not."""
    wrapped = native.MonitoredFunction(lambda: None, unique_str("wrapped"))
    fid = unique_str("with")

    def with_monitor():
        with native.Monitor(fid):
            pass

    with_monitor.__name__ = "with_monitor"
    previous = native._walk_frame_records(records)
    try:
        drain()
        ns[name](wrapped)
        ns[name](with_monitor)
        return {key[0]: key for key in drain()}, wrapped.function_id, fid
    finally:
        native._walk_frame_records(previous)


@pytest.mark.parametrize("name", SHAPE_NAMES)
def test_frame_records_name_the_callers_that_frame_objects_do(name):
    ns = fresh_functions(SHAPES)
    walked, wrapped_id, with_id = keys_of_shape(ns, name, True)
    objects, wrapped_id2, with_id2 = keys_of_shape(ns, name, False)
    swap_ids = {wrapped_id2: wrapped_id, with_id2: with_id}
    assert {swap_ids.get(k, k): (swap_ids.get(v[0], v[0]),) + v[1:] for k, v in objects.items()} == walked
    assert wrapped_id in walked and with_id in walked


def allocated_before_the_call(records):
    """What is allocated between a caller's start and its monitored call's
    (bytes, for each of the calls after the first): a frame object for the
    caller, where capture makes one, and the int each reading is."""
    ns = fresh_functions("def caller(target, mark):\n    mark()\n    target()\n")
    marks = []

    def mark():
        marks.append(tracemalloc.get_traced_memory()[0])

    wrapped = native.MonitoredFunction(mark, unique_str("no-frame"))
    previous = native._walk_frame_records(records)
    tracemalloc.start()
    try:
        for _ in range(4):
            ns["caller"](wrapped, mark)
    finally:
        tracemalloc.stop()
        native._walk_frame_records(previous)
    drain()
    return [after - before for before, after in zip(marks[::2], marks[1::2])][1:]


@pytest.mark.skipif(sys.version_info < (3, 11), reason="frames are frame objects before 3.11")
def test_a_call_from_a_new_frame_makes_no_frame_object():
    records, objects = allocated_before_the_call(True), allocated_before_the_call(False)
    # A frame object is over 100 bytes; the readings' ints take less.
    assert all(size < 100 for size in records), records
    assert all(b - a >= 100 for a, b in zip(records, objects)), (records, objects)
