"""Flow ids that follow the context: enter_flow and leave_flow."""

import asyncio
import contextvars
import os
import threading

import pytest

from zel_sdk import native

from helpers import drain, report_from_fork



def flows_of(measured):
    return {key[1] if len(key) == native.LONG_KEY_LENGTH else key[2]: agg.total_calls for key, agg in measured.items()}


def test_context_value_wins_over_the_thread_value_and_comes_back(fns):
    native.set_flow_id("thread")
    outer = native.enter_flow("outer")
    inner = native.enter_flow("inner")
    assert native.get_flow_id() == "inner"
    fns["run_with"]("f")
    native.leave_flow(inner)
    assert native.get_flow_id() == "outer"
    fns["run_with"]("f")
    native.leave_flow(outer)
    assert native.get_flow_id() == "thread"
    fns["run_with"]("f")
    assert flows_of(drain()) == {"inner": 1, "outer": 1, "thread": 1}


def test_none_as_a_context_value_is_a_flow_of_none(fns):
    native.set_flow_id("thread")
    token = native.enter_flow(None)
    try:
        assert native.get_flow_id() is None
        fns["run_with"]("f")
    finally:
        native.leave_flow(token)
    assert flows_of(drain()) == {None: 1}


def test_set_flow_id_inside_a_block_shows_after_it(fns):
    token = native.enter_flow("ctx")
    native.set_flow_id("thread")
    assert native.get_flow_id() == "ctx"
    native.leave_flow(token)
    assert native.get_flow_id() == "thread"


def test_tasks_each_have_their_own(fns):
    async def request(name):
        token = native.enter_flow(name)
        try:
            for _ in range(100):
                fns["run_with"]("f")
                await asyncio.sleep(0)
        finally:
            native.leave_flow(token)

    async def main():
        await asyncio.gather(request("A"), request("B"))

    asyncio.run(main())
    assert flows_of(drain()) == {"A": 100, "B": 100}


def test_threads_see_the_context_they_run_in(fns):
    token = native.enter_flow("parent")
    try:
        plain = threading.Thread(target=fns["run_with"], args=("f",))
        plain.start()
        plain.join()
        copied = threading.Thread(target=contextvars.copy_context().run, args=(fns["run_with"], "f"))
        copied.start()
        copied.join()
    finally:
        native.leave_flow(token)
    assert flows_of(drain()) == {None: 1, "parent": 1}


@pytest.mark.parametrize(
    "token, error, message",
    [
        ("not a token", TypeError, "Expected a flow token"),
        (contextvars.ContextVar("other").set(1), ValueError, "Not a flow token"),
    ],
    ids=["not-a-token", "other-variable"],
)
def test_leave_flow_refuses(token, error, message):
    with pytest.raises(error, match=message):
        native.leave_flow(token)


def test_token_used_twice_or_elsewhere_is_refused():
    token = native.enter_flow("x")
    native.leave_flow(token)
    with pytest.raises(RuntimeError):
        native.leave_flow(token)
    token = native.enter_flow("y")
    try:
        with pytest.raises(ValueError):
            contextvars.copy_context().run(native.leave_flow, token)
    finally:
        native.leave_flow(token)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_forked_child_starts_with_no_flow_id(fns):
    native.set_flow_id("thread")
    token = native.enter_flow("ctx")

    def child():
        seen = [native.get_flow_id()]
        fns["run_with"]("f")
        seen.append({repr(k): v for k, v in flows_of(native.take_aggregations()).items()})
        native.leave_flow(token)  # a token of the parent's variable: still fine
        seen.append(native.get_flow_id())
        return seen

    try:
        seen = report_from_fork(child)
    finally:
        native.leave_flow(token)
    assert seen == [None, {"None": 1}, None]
    assert native.get_flow_id() == "thread"
