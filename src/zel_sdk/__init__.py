"""Function-level performance monitoring with a native timing core."""

#: The release, in one place: the build reads it from this line.
__version__ = "0.1.0"

from ._cli.include import Inclusion, include
from ._decorator import monitored
from ._deprecated import key_limit, request_flow_limits  # noqa: F401 (deprecated spellings, not in __all__)
from ._flow import flow
from ._histogram import Histogram
from ._hub import (
    collect,
    get_key_limit,
    get_request_flow_limits,
    is_running,
    lost_calls,
    set_key_limit,
    set_request_flow_limits,
    start,
    stop,
)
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
    "get_key_limit",
    "get_mode",
    "get_request_flow_limits",
    "include",
    "is_running",
    "lost_calls",
    "merge",
    "monitored",
    "set_key_limit",
    "set_mode",
    "set_request_flow_limits",
    "start",
    "stop",
]
