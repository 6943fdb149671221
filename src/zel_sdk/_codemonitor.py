"""Measuring functions by their code objects, with no wrapper (3.12 and later).

``sys.monitoring`` turns events on for single code objects. The package takes
a tool id of its own, registers the native core's callbacks for the events
that measuring needs, and turns those events on for each measured code object
only: the start and the return of a call, and for generators, coroutines and
asynchronous generators also their resumptions and yields. Exits by exception and throws into generators can
only be taken for all code at once: the native callbacks return at once for
code that is not measured, so only frames that an exception leaves pay for
them.

The tool id is one that ``sys.monitoring`` names for no one (not the
debugger's 0, coverage's 1, the profiler's 2 or the optimizer's 5): 4, else 3.
It is taken when the first code object is measured and given back when the
last one stops. With none free, measuring by code is not available and the
caller measures with the wrapper instead (``CodeMonitor.measure`` says so by
returning False).

Every function made from a measured code object is measured, whatever holds
it: the function objects stay the program's own.
"""

from __future__ import annotations

import sys
import threading
import types
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import native
from .forkable import after_fork_in_child

__all__ = ["MONITOR", "TOOL_NAME", "CodeMonitor", "unavailable"]

#: The name the package's tool id is taken under.
TOOL_NAME = "zel_sdk"

# The tool ids that sys.monitoring names for no one, the one tried first
# first: other tools that pick the first unnamed id find 3 free.
_CANDIDATES = (4, 3)

# The kinds the native core tells code objects apart by.
_PLAIN, _GENERATOR, _COROUTINE, _ASYNC_GENERATOR = 0, 1, 2, 3


def unavailable() -> Optional[str]:
    """Why this interpreter cannot measure by code object, or None."""
    if sys.version_info < (3, 12):
        return "measuring by code object needs CPython 3.12 or later"
    if not getattr(native, "_CODE_EVENTS", 0):
        return "this build of zel_sdk.native does not measure by code object on this interpreter"
    if not _frames_confirmed():
        return "the interpreter's frames are not laid out as zel_sdk.native reads them"
    return None


_probed: List[bool] = []


def _frames_confirmed() -> bool:
    """Whether the native core reads this interpreter's frames right (asked
    once, from inside a generator, as the core requires)."""
    if not _probed and sys.version_info < (3, 12):
        _probed.append(False)
    if not _probed and sys.version_info >= (3, 12):
        box: List[Any] = []

        def inside() -> Any:
            yield native._code_frames_probe(box[0])

        gen = inside()
        box.append(gen)
        try:
            _probed.append(bool(next(gen)))
        except Exception:
            _probed.append(False)
    return _probed[0]


class CodeMonitor:
    """The package's tool id and the code objects it measures.

    ``measure`` and ``release`` pair up per code object: a code object
    measured twice (by two includes) is measured until both release it, under
    the id given last."""

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self.tool: Optional[int] = None
        #: id(code) -> [code, number of holders]
        self._codes: Dict[int, List[Any]] = {}
        #: Why the last ``measure`` could not measure, if it could not.
        self.reason: Optional[str] = None

    def after_fork_in_child(self) -> None:
        """A child forked while another thread measured or released has its
        own lock (the thread holding the parent's is not there)."""
        self._lock = threading.RLock()

    def measured(self) -> List[types.CodeType]:
        """The code objects measured now."""
        with self._lock:
            return [entry[0] for entry in self._codes.values()]

    def measure(self, code: types.CodeType, function_id: str) -> bool:
        """Measure the calls of ``code`` under ``function_id``; False (nothing
        done) when measuring by code is not available here."""
        with self._lock:
            self.reason = unavailable()
            if self.reason is not None or (self.tool is None and not self._acquire()):
                return False
            if not self._still_ours() or self.tool is None or sys.version_info < (3, 12):
                return False
            kind = native._code_measure(code, function_id)
            entry = self._codes.get(id(code))
            if entry is None:
                self._codes[id(code)] = [code, 1]
            else:
                entry[1] += 1
            sys.monitoring.set_local_events(self.tool, code, _local_events(kind))
            return True

    def release(self, code: types.CodeType) -> None:
        """One holder of ``code`` is done with it; the last one stops it."""
        with self._lock:
            entry = self._codes.get(id(code))
            if entry is None:
                return
            entry[1] -= 1
            if entry[1] > 0:
                return
            del self._codes[id(code)]
            if sys.version_info < (3, 12):
                return
            if self._still_ours() and self.tool is not None:
                sys.monitoring.set_local_events(self.tool, code, 0)
            native._code_unmeasure(code)
            if not self._codes:
                self._give_back()

    # -- the tool id

    def _acquire(self) -> bool:
        if sys.version_info < (3, 12):
            return False
        monitoring = sys.monitoring
        for tool in _CANDIDATES:
            if monitoring.get_tool(tool) is not None:
                continue
            try:
                monitoring.use_tool_id(tool, TOOL_NAME)
            except ValueError:  # taken meanwhile, by another thread
                continue
            self.tool = tool
            native._code_result_notice(_tell_result)
            events = monitoring.events
            for event, callback in _callbacks():
                monitoring.register_callback(tool, event, callback)
            monitoring.set_events(tool, events.PY_UNWIND | events.PY_THROW)
            return True
        self.reason = "every sys.monitoring tool id zel_sdk may take (%s) is in use" % (
            " and ".join(map(str, _CANDIDATES)),
        )
        return False

    def _still_ours(self) -> bool:
        """Whether the tool id is still the package's: another tool may have
        freed it and taken it since. If not, what was measured is forgotten."""
        if sys.version_info < (3, 12) or self.tool is None:
            return False
        if sys.monitoring.get_tool(self.tool) == TOOL_NAME:
            return True
        self.reason = "sys.monitoring tool id %d was taken from zel_sdk" % (self.tool,)
        for code, _ in self._codes.values():
            native._code_unmeasure(code)
        self._codes.clear()
        self.tool = None
        return False

    def _give_back(self) -> None:
        if sys.version_info < (3, 12) or self.tool is None:
            return
        tool, self.tool = self.tool, None
        monitoring = sys.monitoring
        if monitoring.get_tool(tool) != TOOL_NAME:
            return
        monitoring.set_events(tool, 0)
        for event, _ in _callbacks():
            monitoring.register_callback(tool, event, None)
        monitoring.free_tool_id(tool)


def _tell_result(function_id: str, code: types.CodeType, result: Any) -> None:
    from ._decorator import tell_result

    tell_result(function_id, code.co_qualname if sys.version_info >= (3, 11) else code.co_name, type(result))


def _callbacks() -> List[Tuple[int, Callable[..., Any]]]:
    if sys.version_info < (3, 12):
        return []
    events = sys.monitoring.events
    return [
        (events.PY_START, native._code_start),
        (events.PY_RESUME, native._code_resume),
        (events.PY_THROW, native._code_throw),
        (events.PY_YIELD, native._code_yield),
        (events.PY_RETURN, native._code_return),
        (events.PY_UNWIND, native._code_unwind),
    ]


def _local_events(kind: int) -> int:
    """The local events a code object of ``kind`` needs: a generator's,
    coroutine's or asynchronous generator's resumptions and yields too, which
    tell its steps and when its frame is under way in a thread (a coroutine
    is timed from its first step to its end, time suspended included)."""
    if sys.version_info < (3, 12):
        return 0
    events = sys.monitoring.events
    if kind in (_GENERATOR, _COROUTINE, _ASYNC_GENERATOR):
        return events.PY_START | events.PY_RESUME | events.PY_YIELD | events.PY_RETURN
    return events.PY_START | events.PY_RETURN


#: The one monitor of the process.
MONITOR = CodeMonitor()
after_fork_in_child.register_resource(MONITOR.after_fork_in_child)
