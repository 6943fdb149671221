"""Function-level performance monitoring with a native timing core."""

from ._decorator import monitored
from ._flow import flow
from ._histogram import Histogram
from ._hub import collect, is_running, key_limit, lost_calls, request_flow_limits, start, stop
from ._include import Inclusion, include
from ._mode import RunningMode, get_mode, set_mode
from ._records import OVERFLOW, CallSite, Record, merge
from .native import Monitor

__all__ = [
    "OVERFLOW",
    "CallSite",
    "Histogram",
    "Inclusion",
    "Monitor",
    "Record",
    "RunningMode",
    "collect",
    "flow",
    "get_mode",
    "include",
    "is_running",
    "key_limit",
    "lost_calls",
    "merge",
    "monitored",
    "request_flow_limits",
    "set_mode",
    "start",
    "stop",
]
