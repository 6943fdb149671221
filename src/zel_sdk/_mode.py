"""The running mode of the native core, and the package's own work, which it never measures."""

import enum
import functools
from typing import Any, Callable, Optional, TypeVar, cast

from . import native

__all__ = ["OwnWork", "RunningMode", "get_mode", "in_own_work", "own_work", "set_mode"]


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


class OwnWork:
    """``with OwnWork():`` marks the package's own work in the calling
    thread (its exports, its shared files, its report, its set-up): the calls
    that thread makes meanwhile are not measured, whatever they call;
    other threads measure as before. Nests; never raises into the block."""

    __slots__ = ("_before",)

    def __enter__(self) -> "OwnWork":
        try:
            self._before: Optional[bool] = native._own_work(True)
        except Exception:  # a module torn down at the interpreter's end
            self._before = None
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._before is not None:
            try:
                native._own_work(self._before)
            except Exception:
                pass


def in_own_work() -> bool:
    """Whether the calling thread does the package's own work."""
    try:
        inside = native._own_work(True)
        native._own_work(inside)
    except Exception:
        return False
    return bool(inside)


F = TypeVar("F", bound=Callable[..., Any])


def own_work(function: F) -> F:
    """``function``, whose every call is the package's own work (``OwnWork``)."""

    @functools.wraps(function)
    def own(*args: Any, **kwargs: Any) -> Any:
        with OwnWork():
            return function(*args, **kwargs)

    return cast(F, own)
