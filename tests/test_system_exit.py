"""A call that ends the program: SystemExit with status 0 is a clean end, not
an error; any other status is counted as the exception SystemExit, whichever
way the call is measured."""

import asyncio

import pytest

import zel_sdk
from zel_sdk import collect, monitored, native


def _function(error):
    @monitored(function_id="exit.function")
    def leave():
        raise error

    with pytest.raises(SystemExit):
        leave()


def _monitor(error):
    with pytest.raises(SystemExit):
        with native.Monitor("exit.monitor"):
            raise error


def _generator(error):
    @monitored(function_id="exit.generator")
    def steps():
        yield 1
        raise error

    made = steps()
    next(made)
    with pytest.raises(SystemExit):
        next(made)


def _coroutine(error):
    @monitored(function_id="exit.coroutine")
    async def leave():
        await asyncio.sleep(0)
        raise error

    with pytest.raises(SystemExit):
        asyncio.run(leave())


def included(error):
    raise error


def _included(error):
    # Measured by code object on 3.12 and later (wrapped before, where the
    # module's name is bound to the wrapper).
    with zel_sdk.include(included):
        with pytest.raises(SystemExit):
            globals()["included"](error)


WAYS = {"function": _function, "monitor": _monitor, "generator": _generator, "coroutine": _coroutine,
        "included": _included}


class Status(int):
    """An int subclass as the code: its value is what counts."""


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize(
    "error, counted",
    [
        (SystemExit(), False),
        (SystemExit(None), False),
        (SystemExit(0), False),
        (SystemExit(False), False),
        (SystemExit(Status(0)), False),
        (SystemExit(1), True),
        (SystemExit(-1), True),
        (SystemExit(2**70), True),
        (SystemExit("stopped: no stock"), True),  # printed, status 1
        (SystemExit(0.0), True),  # not an int: printed, status 1
        (SystemExit(0, "extra"), True),  # the code is the args tuple
        (SystemExit, False),  # raised as a class: made without a code
    ],
    ids=["no-args", "None", "0", "False", "int-subclass-0", "1", "-1", "huge", "message", "float", "two-args",
         "class"],
)
def test_an_exit_is_an_error_unless_its_status_is_0(way, error, counted):
    WAYS[way](error)
    function_id = __name__ + ".included" if way == "included" else "exit." + way
    (record,) = [r for r in collect() if r.function_id == function_id]
    assert record.calls == 1
    assert record.exceptions == ((("SystemExit", 1),) if counted else ())


def test_other_exceptions_and_subclasses_keep_their_names():
    class Quit(SystemExit):
        pass

    for error in (Quit(0), Quit(4), KeyboardInterrupt(), ValueError(0)):
        try:
            _function(error)
        except BaseException:
            pass
    (record,) = [r for r in collect() if r.function_id == "exit.function"]
    assert record.calls == 4
    assert record.exceptions == (("KeyboardInterrupt", 1), ("Quit", 1), ("ValueError", 1))
