"""Monitor construction, entry and destruction, and its states."""

import sys
import threading

import pytest

from zel_sdk import native

from helpers import (
    References,
    Token,
    assert_no_leak,
    drain,
    fresh_functions,
    in_thread,
    in_threads,
    single,
    suspended_frame,
    unique_str,
)


@pytest.fixture(params=["construct", "construct_in_two_steps"], ids=["call", "new-then-init"])
def construct(request, fns):
    """A fresh function that builds a monitor from its arguments, by calling the
    type or by ``__new__`` followed by ``__init__``."""
    return fns[request.param]


def enter_and_exit(m):
    assert m.__enter__() is None
    assert m.__exit__(None, None, None) is None


class TestConstruction:
    @pytest.mark.parametrize("mode", [1, 2], ids=["enabled", "standby"])
    def test_measures_and_marks_own_frame(self, fns, mode):
        native.set_zel_running_mode(mode)
        fid = unique_str("fid")
        fns["run_with"](fid)
        assert native.get_function_id(fns["run_with"].__code__) == fid
        key, agg = single(drain())
        assert key[0] is fid
        assert agg.code_obj is fns["run_with"].__code__
        assert agg.total_calls == 1

    @pytest.mark.parametrize("args", [(), ("fid",), ("fid", None), (1, 2, 3)])
    def test_disabled_mode_gives_disabled_monitor(self, construct, args):
        native.set_zel_running_mode(0)
        m = construct(*args)
        assert native.get_function_id(construct.__code__) is None
        native.set_zel_running_mode(1)
        enter_and_exit(m)
        assert drain() == {}

    def test_frame_argument_binds_and_marks_that_frame(self, construct, fns):
        fid = unique_str("fid")
        gen, frame = suspended_frame(fns)
        m = construct(fid, frame)
        assert native.get_function_id(frame.f_code) == fid
        assert native.get_function_id(construct.__code__) is None
        enter_and_exit(m)
        key, agg = single(drain())
        assert agg.code_obj is frame.f_code
        assert key == (fid, None) + (None,) * 12

    def test_frame_by_keyword_is_ignored(self, construct, fns):
        fid = unique_str("fid")
        gen, frame = suspended_frame(fns)
        m = construct(fid, frame=frame)
        assert native.get_function_id(frame.f_code) is None
        assert native.get_function_id(construct.__code__) == fid
        enter_and_exit(m)
        _, agg = single(drain())
        assert agg.code_obj is construct.__code__

    @pytest.mark.parametrize(
        "second",
        [None, 42, "frame", [], sys._getframe().f_code, sys._getframe],
        ids=["None", "int", "str", "list", "code", "function"],
    )
    def test_second_argument_not_a_frame_disables(self, construct, second):
        fid = unique_str("fid")
        m = construct(fid, second)
        assert native.get_function_id(construct.__code__) is None
        enter_and_exit(m)
        assert drain() == {}

    def test_rejected_frame_argument_is_not_held(self, construct):
        fid, rejected = Token("fid"), Token("not a frame")
        with References(fid, rejected) as refs:
            m = construct(fid, rejected)
            assert refs.gained()[1] == 0
            del m
            assert refs.gained() == [0, 0]

    @pytest.mark.parametrize(
        "args, kwargs",
        [((), {}), ((1, 2, 3), {}), (("a", None, None, None), {}), ((), {"function_id": "x"})],
        ids=["none", "three", "four", "keyword-only"],
    )
    def test_unparseable_arguments_give_disabled_monitor(self, construct, args, kwargs):
        m = construct(*args, **kwargs)
        assert sys.exc_info() == (None, None, None)
        enter_and_exit(m)
        assert drain() == {}

    def test_new_alone_is_a_disabled_monitor(self):
        m = native.Monitor.__new__(native.Monitor)
        enter_and_exit(m)
        assert m.__exit__(ValueError, ValueError(), None) is None
        assert drain() == {}
        del m

    def test_with_binds_none(self, fns):
        def action(m):
            with m as bound:
                return bound

        assert fns["run_manual"](unique_str("fid"), action) is None
        assert single(drain())[1].total_calls == 1


class TestModeChanges:
    def test_switched_off_before_entry_disables_for_good(self, fns):
        def action(m):
            native.set_zel_running_mode(0)
            m.__enter__()
            native.set_zel_running_mode(1)
            m.__exit__(None, None, None)
            enter_and_exit(m)

        fns["run_manual"](unique_str("fid"), action)
        assert drain() == {}

    def test_reconstruction_reenables(self, fns):
        fid = unique_str("fid")

        def action(m):
            native.set_zel_running_mode(0)
            m.__enter__()
            native.set_zel_running_mode(1)
            m.__init__(fid)
            enter_and_exit(m)

        fns["run_manual"](unique_str("first"), action)
        key, agg = single(drain())
        assert key[0] is fid


class TestCapturesAndReleases:
    def test_second_entry_replaces_captures(self, fns):
        first_flow, second_flow = Token("first"), Token("second")
        fid, caller_id = unique_str("fid"), unique_str("caller")
        seen = {}

        def action(m):
            native.set_flow_id(first_flow)
            m.__enter__()
            # Mark the code that calls run_manual (this test), then enter again.
            native.Monitor(caller_id, sys._getframe(2))
            native.set_flow_id(second_flow)
            m.__enter__()
            native.set_flow_id(None)
            # Two swaps leave the same dictionary active and empty the
            # module's caches, which keep what they saw until a swap.
            native.get_and_swap_aggregations()
            native.get_and_swap_aggregations()
            seen["gained"] = refs.gained()
            m.__exit__(None, None, None)

        with References(first_flow, sys._getframe().f_code) as refs:
            fns["run_manual"](fid, action)
        assert seen == {"gained": [0, 0]}
        key, agg = single(drain())
        assert key == (fid, caller_id, second_flow)
        assert agg.flow_id is second_flow
        assert agg.callers == ()

    @pytest.mark.parametrize("stage", ["constructed", "entered", "exited"])
    def test_destruction_releases_everything(self, stage):
        fid, flow = Token("fid"), Token("flow")
        frame = sys._getframe()
        watched = [fid, flow, frame, frame.f_code]
        back = frame.f_back
        while back is not None and len(watched) < 8:
            watched.append(back.f_code)
            back = back.f_back
        del back

        def construct_and_drop():
            native.set_flow_id(flow)
            m = native.Monitor(fid, frame)
            if stage != "constructed":
                m.__enter__()
            if stage == "exited":
                m.__exit__(None, None, None)
            native.set_flow_id(None)
            del m
            assert len(drain()) == (1 if stage == "exited" else 0)

        assert_no_leak(construct_and_drop, *watched, iterations=200)

    def test_reinitialisation_releases_the_first_captures(self):
        first, second, flow = Token("first"), Token("second"), Token("flow")
        frame = sys._getframe()
        with References(first, flow) as refs:
            native.set_flow_id(flow)
            m = native.Monitor(first, frame)
            m.__enter__()
            native.set_flow_id(None)
            m.__init__(second, frame)
            assert refs.gained() == [0, 0]
        # Not entered since the new construction: nothing to account.
        assert m.__exit__(None, None, None) is None
        assert drain() == {}
        m.__enter__()
        m.__exit__(None, None, None)
        assert single(drain())[0][0] is second

    def test_exit_without_entry_records_nothing(self, fns):
        def action(m):
            assert m.__exit__(None, None, None) is None
            assert m.__exit__(ValueError, ValueError("x"), None) is None

        fns["run_manual"](unique_str("fid"), action)
        assert drain() == {}


class TestThreads:
    @pytest.mark.parametrize("where", ["enter-in-thread", "exit-in-thread"])
    def test_enter_and_exit_on_different_threads(self, fns, where):
        main_flow, thread_flow = Token("main"), Token("thread")
        fid = unique_str("fid")

        def with_thread_flow(step):
            def run():
                native.set_flow_id(thread_flow)
                try:
                    step()
                finally:
                    native.set_flow_id(None)

            in_thread(run)

        def action(m):
            native.set_flow_id(main_flow)
            if where == "enter-in-thread":
                with_thread_flow(m.__enter__)
                m.__exit__(None, None, None)
            else:
                m.__enter__()
                with_thread_flow(lambda: m.__exit__(None, None, None))

        fns["run_manual"](fid, action)
        _, agg = single(drain())
        expected = thread_flow if where == "enter-in-thread" else main_flow
        assert agg.flow_id is expected
        assert agg.total_calls == 1

    def test_threads_with_own_flow_ids_get_own_keys(self, fns):
        n_threads, calls = 8, 50
        fid = unique_str("fid")
        flows = [Token(i) for i in range(n_threads)]
        barrier = threading.Barrier(n_threads)

        def work(flow):
            native.set_flow_id(flow)
            try:
                barrier.wait(timeout=60)
                for _ in range(calls):
                    fns["run_with"](fid)
                    assert native.get_flow_id() is flow
            finally:
                native.set_flow_id(None)

        with References(*flows) as refs:
            in_threads(work, [(flow,) for flow in flows])
            measured = drain()
            assert sorted(a.flow_id.label for a in measured.values()) == list(range(n_threads))
            assert all(a.total_calls == calls for a in measured.values())
            assert all(key[1] is a.flow_id for key, a in measured.items())
            del measured
            assert refs.gained() == [0] * n_threads

    def test_threads_under_one_key_add_up(self):
        n_threads, calls = 8, 500
        ns = fresh_functions(
            """
            def leaf(fid):
                with Monitor(fid):
                    pass
            def work(fid, calls, barrier):
                Monitor("shared-caller")
                barrier.wait()
                for _ in range(calls):
                    leaf(fid)
            """
        )
        fid = unique_str("fid")
        barrier = threading.Barrier(n_threads)
        in_threads(ns["work"], [(fid, calls, barrier)] * n_threads)
        key, agg = single(drain())
        assert key == (fid, "shared-caller", None)
        assert agg.total_calls == n_threads * calls
        assert sum(agg.sketch_data.data) == n_threads * calls


FORK_SCRIPT = """
import os, sys
from zel_sdk import native

def measured(fid):
    m = native.Monitor(fid)
    m.__enter__()
    return m

native.set_flow_id("parent-flow")
m = measured("spans-fork")
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        m.__exit__(None, None, None)
        taken = native.get_and_swap_aggregations()
        report = sorted((k[0], k[1], a.total_calls) for k, a in taken.items())
        os.write(write_end, repr(report).encode())
    finally:
        os._exit(0)
os.close(write_end)
child = b""
while True:
    chunk = os.read(read_end, 4096)
    if not chunk:
        break
    child += chunk
os.waitpid(pid, 0)
taken = native.get_and_swap_aggregations()
print(child.decode())
print(sorted((k[0], k[1], a.total_calls) for k, a in taken.items()))
"""


def test_monitor_entered_before_fork_exits_in_child(run_python):
    result = run_python(FORK_SCRIPT)
    assert result.returncode == 0, result.stderr
    child, parent = result.stdout.splitlines()
    # The child accounts into its own fresh dictionary, under the flow id
    # captured at entry; the parent's dictionary is untouched by the child.
    assert child == repr([("spans-fork", "parent-flow", 1)])
    assert parent == "[]"
