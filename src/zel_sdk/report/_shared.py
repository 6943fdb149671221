"""What the table and the JSON form of a report share: ids as text, the
window and the process of a collection, and the quantiles shown."""

from __future__ import annotations

import math
import os
import platform
import socket
import sys
import time
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

from ._summary import plain

__all__ = ["QUANTILES", "Window", "as_text", "check_lost", "finite", "process_info", "report_window"]

#: The quantiles each row and each record show, by name.
QUANTILES = (("p50", 0.5), ("p90", 0.9), ("p99", 0.99))

Window = Tuple[float, float]


def as_text(value: Any) -> str:
    """A one-line text for an id of any type."""
    if isinstance(value, str):
        text = plain(value)
    else:
        try:
            text = str(value)
        except Exception:
            text = "<%s object>" % type(value).__name__
    return text if text.isprintable() else "".join(c if c.isprintable() else "?" for c in text)


def finite(value: float) -> float:
    """NaN (the quantile of no calls) as 0."""
    return 0.0 if math.isnan(value) else value


def _process_start() -> float:
    """Wall-clock time at which this process started (Linux), or failing
    that the time this module was imported."""
    try:
        with open("/proc/self/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks = int(fields[19])  # field 22 of the file, counted after the name
        with open("/proc/stat") as system:
            boot = next(int(line.split()[1]) for line in system if line.startswith("btime "))
        return boot + ticks / os.sysconf("SC_CLK_TCK")
    except Exception:
        return _IMPORTED


_IMPORTED = time.time()


def report_window(window: Optional[Sequence[float]]) -> Window:
    """``(start, end)`` in wall-clock seconds; by default the life of the process so far."""
    if window is None:
        return (_process_start(), time.time())
    start, end = window
    return (float(start), float(end))


def process_info(
    argv: Optional[Sequence[str]], processes: int = 1, process: Optional[Mapping[str, Any]] = None
) -> Dict[str, Any]:
    """What a report says of the process: pid, host, command line, Python
    version, and how many processes measured the records; this process, or
    the one a saved report names (``process``)."""
    if process is not None:
        return {
            "pid": process["pid"],
            "host": as_text(process["host"]),
            "argv": [as_text(arg) for arg in process["argv"]],
            "python": as_text(process["python"]),
            "processes": process.get("processes", 1),
        }
    if isinstance(processes, bool) or not isinstance(processes, int) or processes < 1:
        raise ValueError("processes must be a count (an int >= 1), not %r" % (processes,))
    return {
        "pid": os.getpid(),
        "host": socket.gethostname(),
        "argv": [as_text(arg) for arg in (sys.argv if argv is None else argv)],
        "python": platform.python_version(),
        "processes": processes,
    }


def check_lost(lost_calls: int) -> int:
    """``lost_calls``, refused unless a count."""
    if isinstance(lost_calls, bool) or not isinstance(lost_calls, int) or lost_calls < 0:
        raise ValueError("lost_calls must be a count (an int >= 0), not %r" % (lost_calls,))
    return lost_calls
