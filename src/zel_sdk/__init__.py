"""Function-level performance monitoring with a native timing core."""

from ._decorator import monitored
from ._flow import flow
from ._histogram import Histogram
from ._hub import collect, is_running, request_flow_limits, start, stop
from ._mode import RunningMode, get_mode, set_mode
from ._records import OVERFLOW, CallSite, Record, merge

__all__ = [
    "OVERFLOW",
    "CallSite",
    "Histogram",
    "Record",
    "RunningMode",
    "collect",
    "flow",
    "get_mode",
    "is_running",
    "merge",
    "monitored",
    "request_flow_limits",
    "set_mode",
    "start",
    "stop",
]
