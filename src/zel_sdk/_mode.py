"""The running mode of the native core."""

import enum

from . import native

__all__ = ["RunningMode", "get_mode", "set_mode"]


class RunningMode(enum.IntEnum):
    """Whether monitored calls are measured.

    ``STANDBY`` is stored and reported like the others and measures exactly
    as ``ENABLED``; only ``DISABLED`` turns measuring off.
    """

    DISABLED = 0
    ENABLED = 1
    STANDBY = 2


def set_mode(mode: int) -> None:
    """Switch every thread to ``mode`` (a ``RunningMode`` or its value).

    Monitors take the change at their next construction, entry or exit.
    """
    native.set_zel_running_mode(int(RunningMode(mode)))


def get_mode() -> RunningMode:
    """The current running mode."""
    return RunningMode(native.get_zel_running_mode())
