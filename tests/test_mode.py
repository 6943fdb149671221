"""The running mode: set for every thread at once, DISABLED alone measuring nothing, anything else
refused."""

import pytest
from helpers import in_thread

from zel_sdk import RunningMode, collect, get_mode, monitored, native, set_mode


def collected(*function_ids):
    """The records collected now, by function id, for the ids given."""
    return {r.function_id: r for r in collect() if r.function_id in function_ids}


@pytest.mark.parametrize("mode", list(RunningMode))
def test_mode_round_trip_and_measuring(mode):
    @monitored("t.moded")
    def moded():
        pass

    set_mode(mode)
    assert get_mode() is mode
    assert native.get_zel_running_mode() == mode.value
    moded()
    recorded = collected("t.moded")
    set_mode(RunningMode.ENABLED.value)
    assert get_mode() is RunningMode.ENABLED
    assert ("t.moded" in recorded) == (mode is not RunningMode.DISABLED)


@pytest.mark.parametrize("mode", [3, -1, "ENABLED"])
def test_invalid_mode_is_refused(mode):
    set_mode(RunningMode.STANDBY)
    with pytest.raises(ValueError):
        set_mode(mode)
    assert get_mode() is RunningMode.STANDBY


def test_a_mode_set_in_one_thread_holds_in_every_thread():
    @monitored("t.moded.thread")
    def moded():
        pass

    set_mode(RunningMode.DISABLED)
    in_thread(moded)
    assert in_thread(get_mode) is RunningMode.DISABLED
    set_mode(RunningMode.ENABLED)
    in_thread(moded)
    assert collected("t.moded.thread")["t.moded.thread"].calls == 1
