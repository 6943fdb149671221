"""ASGI middleware that runs each request in a flow of its own.

    from zel_sdk.asgi import FlowMiddleware, header

    app = FlowMiddleware(app, flow_id=header("x-tenant", default="unknown"))

``flow_id`` is called with the connection scope of every HTTP and WebSocket
request, and the whole request (everything the application awaits for it,
and the tasks it creates) runs in ``zel_sdk.flow`` of what it returns.
Lifespan events pass through untouched.
"""

import logging
from typing import Any, Callable, Dict, Hashable, Optional

from ._hub import HUB
from ._middleware import RequestFlowMiddleware
from ._request_flow import bound_length
from .native import enter_flow, leave_flow

__all__ = ["FlowMiddleware", "header"]

Scope = Dict[str, Any]
_REQUESTS = frozenset(("http", "websocket"))


class FlowMiddleware(RequestFlowMiddleware):
    """Run each request of ``app`` in the flow ``flow_id(scope)``; a failing
    ``flow_id`` is logged on the ``zel_sdk.asgi`` logger."""

    _log = logging.getLogger(__name__)

    async def __call__(self, scope: Scope, receive: Any, send: Any) -> None:
        if scope.get("type") not in _REQUESTS:
            await self.app(scope, receive, send)
            return
        token = enter_flow(self.flow_id_of(scope))
        try:
            await self.app(scope, receive, send)
        finally:
            leave_flow(token)


def header(name: str, default: Optional[Hashable] = None) -> Callable[[Scope], Hashable]:
    """A ``flow_id`` callable: the first value of request header ``name``
    (any case), decoded as Latin-1, or ``default`` when there is none. A
    value longer than the request flows' ``max_length`` comes as its digest."""
    wanted = name.lower().encode("latin-1")

    def header_value(scope: Scope) -> Hashable:
        for key, value in scope.get("headers") or ():
            if key.lower() == wanted:
                text: str = value.decode("latin-1")
                return bound_length(text, HUB.request_flows.limits.max_length)
        return default

    header_value.__qualname__ = "header(%r)" % (name,)
    return header_value
