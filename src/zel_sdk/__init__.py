"""Function-level performance monitoring with a native timing core."""

from ._decorator import monitored
from ._flow import flow
from ._histogram import Histogram
from ._hub import collect, get_request_flow_limits, is_running, set_request_flow_limits, start, stop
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
    "get_request_flow_limits",
    "is_running",
    "merge",
    "monitored",
    "set_mode",
    "set_request_flow_limits",
    "start",
    "stop",
]
