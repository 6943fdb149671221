"""Serving a registry in the format the scraper asks for.

A Prometheus server with native histograms on asks first for the protobuf
exposition (``Accept: application/vnd.google.protobuf;
proto=io.prometheus.client.MetricFamily; encoding=delimited, ...``) and then,
with lower weights, for OpenMetrics and the text format. ``choose`` reads the
``Accept`` header as HTTP has it (media ranges, ``q`` weights, the earlier
range winning a tie, ``*/*`` meaning the text format), and the apps made
here answer the protobuf exposition themselves; any other answer (the text
formats with their versions and escapings, compression, ``OPTIONS``, other
methods, the favicon) comes from ``prometheus_client``'s own app, handed the
one media range chosen.
"""

from __future__ import annotations

import gzip
import logging
import socket
import threading
from socketserver import ThreadingMixIn
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple
from urllib.parse import parse_qs
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import prometheus_client
from prometheus_client.exposition import gzip_accepted

__all__ = ["CONTENT_TYPE", "PROTOBUF", "asgi_app", "choose", "protobuf_answer", "serve", "wsgi_app"]

_logger = logging.getLogger("zel_sdk")

#: What ``choose`` answers for the protobuf exposition.
PROTOBUF = "protobuf"

#: The content type of the delimited protobuf exposition.
CONTENT_TYPE = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"

_PROTOBUF_TYPE = "application/vnd.google.protobuf"
_PROTOBUF_MESSAGE = "io.prometheus.client.MetricFamily"
_TEXT_TYPES = ("application/openmetrics-text", "text/plain")
_WILDCARDS = ("*/*", "text/*")
# The protobuf answer is compressed at zlib's default level: on 10,000 native
# histograms (2 MB) level 9, the text formats', takes 1.8 times as long (72
# ms, not 40) for 3 % less.
_GZIP_LEVEL = 6

_encoder: List[Any] = []


def _protobuf() -> Any:
    """The protobuf encoder module, or None when the protobuf runtime is missing (logged once)."""
    if not _encoder:
        try:
            from . import _protobuf as module

            module.generate  # noqa: B018 - the attribute must be there
            _encoder.append(module)
        except ImportError:
            _logger.warning(
                "zel_sdk: the protobuf runtime is not installed (pip install 'zel_sdk[prometheus]'): "
                "scrapers that ask for native histograms get the text format"
            )
            _encoder.append(None)
    return _encoder[0]


def _ranges(accept: str) -> Iterable[Tuple[str, Dict[str, str], float, str]]:
    """``(media type, parameters, q, the range as written)`` of each media range of ``accept``."""
    for written in accept.split(","):
        parts = written.split(";")
        media = parts[0].strip().lower()
        if not media:
            continue
        parameters: Dict[str, str] = {}
        for part in parts[1:]:
            key, _, value = part.partition("=")
            parameters[key.strip().lower()] = value.strip().strip('"')
        try:
            weight = float(parameters.pop("q", "1"))
        except ValueError:
            continue  # a weight that cannot be read accepts nothing
        yield media, parameters, weight, written.strip()


def choose(accept: Optional[str], protobuf: bool = True) -> str:
    """What to answer a scrape's ``Accept`` header with: ``PROTOBUF``, or the
    one media range of a text format to hand to ``prometheus_client`` (``""``:
    its default, the text format 0.0.4). ``protobuf=False`` leaves the
    protobuf exposition out."""
    best, best_weight = "", 0.0
    for media, parameters, weight, written in _ranges(accept or ""):
        if weight <= best_weight or weight > 1:
            continue
        if media == _PROTOBUF_TYPE:
            if not protobuf or parameters.get("proto") != _PROTOBUF_MESSAGE:
                continue
            if parameters.get("encoding") != "delimited":
                continue  # the text and compact-text encodings are not served
            best, best_weight = PROTOBUF, weight
        elif media in _TEXT_TYPES:
            best, best_weight = written, weight
        elif media in _WILDCARDS:
            best, best_weight = "", weight
    return best


def protobuf_answer(
    registry: Any, accept_encoding: Optional[str], query: str, disable_compression: bool
) -> Optional[Tuple[str, List[Tuple[str, str]], bytes]]:
    """``(status, headers, body)`` of the protobuf exposition of ``registry``,
    or None if it cannot be made (the text format answers instead)."""
    encoder = _protobuf()
    if encoder is None:
        return None
    names = parse_qs(query).get("name[]")
    try:
        body = encoder.generate(registry, names)
    except Exception:  # a scrape still gets an answer, in the text format
        _logger.exception("zel_sdk: the protobuf exposition failed; answering in the text format")
        return None
    headers = [("Content-Type", CONTENT_TYPE)]
    if not disable_compression and gzip_accepted(accept_encoding or ""):
        body = gzip.compress(body, _GZIP_LEVEL)
        headers.append(("Content-Encoding", "gzip"))
    return "200 OK", headers, body


def wsgi_app(registry: Any, disable_compression: bool = False) -> Callable[..., Any]:
    """A WSGI app serving ``registry`` in the format each scrape asks for."""
    fallback = prometheus_client.make_wsgi_app(registry, disable_compression=disable_compression)

    def app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> Any:
        chosen = choose(environ.get("HTTP_ACCEPT"), _protobuf() is not None)
        if chosen == PROTOBUF and environ.get("REQUEST_METHOD") == "GET" and environ.get("PATH_INFO") != "/favicon.ico":
            answer = protobuf_answer(
                registry, environ.get("HTTP_ACCEPT_ENCODING"), environ.get("QUERY_STRING", ""), disable_compression
            )
            if answer is not None:
                status, headers, body = answer
                start_response(status, headers)
                return [body]
            chosen = ""
        environ = dict(environ, HTTP_ACCEPT=chosen) if chosen != PROTOBUF else environ
        return fallback(environ, start_response)

    return app


def asgi_app(registry: Any, disable_compression: bool = False) -> Callable[..., Any]:
    """An ASGI app serving ``registry`` in the format each scrape asks for."""
    fallback = prometheus_client.make_asgi_app(registry, disable_compression=disable_compression)
    return _ASGIApp(registry, fallback, disable_compression)


class _ASGIApp:
    """A class, not a function: frameworks mount an instance as an ASGI app
    (``app.add_route("/metrics", make_asgi_app())``) where they would take a
    plain function for an endpoint of theirs."""

    def __init__(self, registry: Any, fallback: Callable[..., Any], disable_compression: bool) -> None:
        self._registry = registry
        self._fallback = fallback
        self._disable_compression = disable_compression

    async def __call__(self, scope: Dict[str, Any], receive: Callable[..., Any], send: Callable[..., Any]) -> None:
        if scope.get("type") == "lifespan":
            # Served as a whole application: nothing to start or stop.
            while True:
                message = await receive()
                if message.get("type") == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif message.get("type") == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        headers = scope.get("headers") or ()
        accept = ",".join(value.decode("latin-1") for name, value in headers if name.lower() == b"accept")
        chosen = choose(accept, _protobuf() is not None) if scope.get("type") == "http" else ""
        if chosen == PROTOBUF and scope.get("method", "GET") == "GET" and scope.get("path") != "/favicon.ico":
            encoding = ",".join(value.decode("latin-1") for name, value in headers if name.lower() == b"accept-encoding")
            query = scope.get("query_string", b"").decode("latin-1")
            answer = protobuf_answer(self._registry, encoding, query, self._disable_compression)
            if answer is not None:
                status, answer_headers, body = answer
                message = await receive()
                if message.get("type") == "http.request":
                    await send(
                        {
                            "type": "http.response.start",
                            "status": int(status.split(" ")[0]),
                            "headers": [(name.encode("latin-1"), value.encode("latin-1")) for name, value in answer_headers],
                        }
                    )
                    await send({"type": "http.response.body", "body": body})
                return
            chosen = ""
        if scope.get("type") == "http":
            kept = [(name, value) for name, value in headers if name.lower() != b"accept"]
            scope = dict(scope, headers=kept + [(b"accept", chosen.encode("latin-1"))])
        await self._fallback(scope, receive, send)


class _Server(ThreadingMixIn, WSGIServer):
    """A thread per request; the threads never hold the interpreter's exit up."""

    daemon_threads = True


class _Quiet(WSGIRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass


def serve(app: Callable[..., Any], port: int, addr: str) -> Tuple[WSGIServer, threading.Thread]:
    """Serve the WSGI ``app`` on ``addr:port`` in a daemon thread: ``(server, thread)``.

    An IPv6 address (``"::"``) gets an IPv6 socket, as ``prometheus_client`` does.
    """
    family, _, _, _, address = socket.getaddrinfo(addr, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    server_class = type("_Server", (_Server,), {"address_family": family})
    server: WSGIServer = make_server(str(address[0]), port, app, server_class, handler_class=_Quiet)
    thread = threading.Thread(target=server.serve_forever, name="zel_sdk metrics", daemon=True)
    thread.start()
    return server, thread
