"""The package's own work (its exports, shared files, report and set-up) is
never measured: a thread marks it with ``OwnWork``, and the calls that thread
makes meanwhile are not filed, however they are measured, while every other
thread's are."""

import asyncio
import os
import threading

import pytest

import zel_sdk
from zel_sdk import collect, monitored, native
from zel_sdk._mode import OwnWork

from helpers import in_thread


def calls(function_id):
    return sum(r.calls for r in collect() if r.function_id == function_id)


@monitored(function_id="own.plain")
def plain():
    return 1


@monitored(function_id="own.steps")
def steps():
    yield 1


@monitored(function_id="own.waits")
async def waits():
    await asyncio.sleep(0)


def _with():
    with native.Monitor("own.with"):
        pass


def by_code():
    return 1


WAYS = {
    "own.plain": plain,
    __name__ + ".by_code": lambda: globals()["by_code"](),  # measured by code object from 3.12 on
    "own.steps": lambda: list(steps()),
    "own.waits": lambda: asyncio.run(waits()),
    "own.with": _with,
}


@pytest.mark.parametrize("function_id", sorted(WAYS))
def test_calls_made_in_own_work_are_not_measured(function_id, request):
    if function_id.endswith(".by_code"):
        inclusion = zel_sdk.include(by_code)
        request.addfinalizer(inclusion.undo)
    call = WAYS[function_id]
    with OwnWork():
        call()
        with OwnWork():  # nested: the outer one still holds after it
            call()
        call()
    assert calls(function_id) == 0
    call()
    assert calls(function_id) == 1
    assert native._own_work(False) is False


def test_other_threads_are_measured_meanwhile():
    inside, done = threading.Event(), threading.Event()

    def package_thread():
        with OwnWork():
            plain()
            inside.set()
            done.wait(30)
            plain()

    worker = threading.Thread(target=package_thread)
    worker.start()
    try:
        assert inside.wait(30)
        for _ in range(10):
            plain()
        in_thread(lambda: [plain() for _ in range(5)])
    finally:
        done.set()
        worker.join(30)
    assert calls("own.plain") == 15


def test_a_thread_that_ends_in_own_work_leaves_the_others_measured():
    def ends_inside():
        OwnWork().__enter__()  # never left
        plain()

    in_thread(ends_inside)
    plain()
    in_thread(plain)
    assert calls("own.plain") == 2


def test_an_error_in_the_block_leaves_own_work():
    with pytest.raises(KeyError):
        with OwnWork():
            raise KeyError("x")
    plain()
    assert calls("own.plain") == 1


def test_a_call_under_way_when_own_work_starts_ends_measured():
    @monitored(function_id="own.outer")
    def outer():
        with OwnWork():
            plain()

    outer()
    assert (calls("own.outer"), calls("own.plain")) == (1, 0)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_in_own_work_is_in_it_until_it_leaves():
    read, write = os.pipe()
    with OwnWork():
        pid = os.fork()
        if pid == 0:  # the child
            code = 1
            try:
                plain()
                before = calls("own.plain")
                native._own_work(False)
                plain()
                after = calls("own.plain")
                os.write(write, b"%d %d" % (before, after))
                code = 0
            finally:
                os._exit(code)
    os.close(write)
    _, status = os.waitpid(pid, 0)
    answer = os.read(read, 100).decode()
    os.close(read)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert answer == "0 1"


class Refuses:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def test_the_flag_takes_any_truth_value_and_a_failing_one_changes_nothing():
    assert native._own_work([1]) is False
    try:
        plain()
        with pytest.raises(ZeroDivisionError):
            native._own_work(Refuses())
        plain()
        assert native._own_work(0) is True
    finally:
        native._own_work(False)
    plain()
    assert calls("own.plain") == 1


def test_the_packages_own_calls_give_no_notice_and_the_programs_still_do():
    from zel_sdk._notices import notices

    @monitored(function_id="own.makes")
    def makes():
        return (x for x in [1])

    told = len(notices)
    with OwnWork():
        list(makes())
    assert notices[told:] == []
    list(makes())
    assert [text for text in notices[told:] if "own.makes" in text] != []
