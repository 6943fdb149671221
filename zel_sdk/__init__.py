"""Function-level performance monitoring with a native timing core."""

from .collection import collect
from .decorator import monitored
from .mode import RunningMode, get_mode, set_mode
from .records import CallSite, Record, merge

__all__ = ["CallSite", "Record", "RunningMode", "collect", "get_mode", "merge", "monitored", "set_mode"]
