"""WSGI middleware that runs each request in a flow of its own.

    from zel_sdk.wsgi import FlowMiddleware, header

    app = FlowMiddleware(app, flow_id=header("X-Tenant", default="unknown"))

``flow_id`` is called with the WSGI environ of every request. The call of the
application runs in ``zel_sdk.flow`` of what it returns, and so does each
step of the response body the server iterates (a generator's code runs
there) and its ``close()``; between the steps the server's thread is left
with the flow id it had.
"""

import logging
from typing import Any, Callable, Dict, Hashable, Iterable, Iterator, Optional

from ._hub import HUB
from ._middleware import RequestFlowMiddleware
from ._request_flow import bound_length
from .native import enter_flow, leave_flow

__all__ = ["FlowMiddleware", "header"]

Environ = Dict[str, Any]


class FlowMiddleware(RequestFlowMiddleware):
    """Run each request of ``app`` in the flow ``flow_id(environ)``; a failing
    ``flow_id`` is logged on the ``zel_sdk.wsgi`` logger."""

    _log = logging.getLogger(__name__)

    def __call__(self, environ: Environ, start_response: Callable[..., Any]) -> Iterable[bytes]:
        flow_id = self.flow_id_of(environ)
        token = enter_flow(flow_id)
        try:
            body: Iterable[bytes] = self.app(environ, start_response)
        finally:
            leave_flow(token)
        # Lists and file wrappers run no application code as they are sent;
        # handing them on as they are keeps what servers do with them (a
        # Content-Length from a one-item list, sendfile for a file).
        if isinstance(body, (list, tuple)) or type(body) is environ.get("wsgi.file_wrapper"):
            return body
        return _Body(body, flow_id)


class _Body:
    """A response iterable whose steps and ``close()`` run in a flow."""

    __slots__ = ("_body", "_iterator", "_flow_id")

    def __init__(self, body: Iterable[bytes], flow_id: Hashable) -> None:
        self._body = body
        self._iterator: Optional[Iterator[bytes]] = None
        self._flow_id = flow_id

    def __iter__(self) -> "_Body":
        return self

    def __next__(self) -> bytes:
        token = enter_flow(self._flow_id)
        try:
            if self._iterator is None:
                self._iterator = iter(self._body)
            return next(self._iterator)
        finally:
            leave_flow(token)

    def close(self) -> None:
        close = getattr(self._body, "close", None)
        if close is None:
            return
        token = enter_flow(self._flow_id)
        try:
            close()
        finally:
            leave_flow(token)


def header(name: str, default: Optional[Hashable] = None) -> Callable[[Environ], Hashable]:
    """A ``flow_id`` callable: the value of request header ``name`` (any
    case), or ``default`` when the request has none. A value longer than the
    request flows' ``max_length`` comes as its digest."""
    key = "HTTP_" + name.upper().replace("-", "_")

    def header_value(environ: Environ) -> Hashable:
        value = environ.get(key)
        if value is None:
            return default
        return bound_length(value, HUB.request_flows.limits.max_length)

    header_value.__qualname__ = "header(%r)" % (name,)
    return header_value
