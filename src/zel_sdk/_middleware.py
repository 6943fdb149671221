"""What the ASGI and WSGI middleware share: the application and how a request's flow id is chosen."""

import logging
from typing import Any, Callable, Hashable

from ._flow import check_hashable
from ._hub import HUB

__all__ = ["RequestFlowMiddleware"]


class RequestFlowMiddleware:
    """What the ASGI and WSGI middleware share: the application ``app`` and
    ``flow_id``, the callable that chooses the flow id of each request.

    If ``flow_id`` raises or returns something that cannot be hashed, the
    request still runs, with flow id None, and the error is logged. Pick a
    flow id of few values (a route template, a tenant): every distinct flow
    id makes series of its own. What ``flow_id`` returns is bounded in
    length and in distinct values per process (``HUB.request_flows``): a
    request beyond the bounds runs in the overflow flow.
    """

    _log: logging.Logger

    def __init__(self, app: Callable[..., Any], flow_id: Callable[[Any], Hashable]) -> None:
        if not callable(flow_id):
            raise TypeError("flow_id must be a callable of the request, not %s" % type(flow_id).__name__)
        self.app = app
        self.flow_id = flow_id

    def flow_id_of(self, request: Any) -> Hashable:
        """``flow_id(request)`` within the request flow bounds, or None
        (logged with its traceback) when it raises or is not hashable: a
        request never fails over its flow id."""
        try:
            flow_id = self.flow_id(request)
            check_hashable(flow_id)
            return HUB.request_flows.admit(flow_id)
        except Exception:
            self._log.exception("choosing the flow id of a request failed; it runs with flow id None")
            return None
