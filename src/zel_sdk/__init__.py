"""Function-level performance monitoring with a native timing core."""

from ._collection import collect
from ._collector import is_running, start, stop
from ._decorator import monitored
from ._flow import flow
from ._histogram import Histogram
from ._mode import RunningMode, get_mode, set_mode
from ._records import OVERFLOW, CallSite, Record, merge
from ._request_flow import get_request_flow_limits, set_request_flow_limits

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
