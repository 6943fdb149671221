"""Spellings of the public surface kept for one release after their rename.

Each warns (``DeprecationWarning``, at the line that calls it) and then does
what it did before: ``key_limit(n)`` and ``request_flow_limits(...)``, one
call that reads a setting and, given a value, sets it and returns the one
before, became ``get_*``/``set_*`` pairs, as ``get_mode``/``set_mode``.
"""

from __future__ import annotations

import warnings
from typing import Optional

from . import _hub
from ._request_flow import RequestFlowLimits

__all__ = ["key_limit", "request_flow_limits"]


def _renamed(old: str, new: str) -> None:
    # Two frames up: the caller of the deprecated function.
    warnings.warn(
        "zel_sdk.%s is deprecated and goes in the next release; use %s" % (old, new), DeprecationWarning, stacklevel=3
    )


def key_limit(limit: Optional[int] = None) -> int:
    """Deprecated: ``get_key_limit()``, or ``set_key_limit(limit)`` that
    returns the limit before."""
    _renamed("key_limit", "zel_sdk.get_key_limit() and zel_sdk.set_key_limit(limit)")
    previous = _hub.get_key_limit()
    if limit is not None:
        _hub.set_key_limit(limit)
    return previous


def request_flow_limits(max_flows: Optional[int] = None, max_length: Optional[int] = None) -> RequestFlowLimits:
    """Deprecated: ``get_request_flow_limits()``, or
    ``set_request_flow_limits(max_flows, max_length)`` that returns the
    bounds before."""
    _renamed(
        "request_flow_limits",
        "zel_sdk.get_request_flow_limits() and zel_sdk.set_request_flow_limits(max_flows, max_length)",
    )
    previous = _hub.get_request_flow_limits()
    if max_flows is not None or max_length is not None:
        _hub.set_request_flow_limits(max_flows, max_length)
    return previous
