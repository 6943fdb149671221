"""A small service for the pre-fork server tests: WSGI and ASGI, with /metrics."""

import os

import zel_sdk
from zel_sdk import prometheus

INTERVAL = float(os.environ.get("ZEL_TEST_INTERVAL", "0.2"))
OTLP = os.environ.get("ZEL_TEST_OTLP")

exporters = []
if OTLP:
    # Made here, in the master under --preload: every worker inherits it.
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    from opentelemetry.sdk.metrics.export import AggregationTemporality

    from zel_sdk.otel import MetricsPush

    exporters.append(MetricsPush(OTLPMetricExporter(endpoint=OTLP), temporality=AggregationTemporality.CUMULATIVE))
zel_sdk.start(interval=INTERVAL, exporters=exporters)


@zel_sdk.monitored("prefork.handle")
def handle(path):
    if path == "/fail":
        raise ValueError("asked to")
    return b"pid %d\n" % os.getpid()


_metrics = prometheus.make_wsgi_app()


def app(environ, start_response):
    path = environ["PATH_INFO"]
    if path == "/metrics":
        return _metrics(environ, start_response)
    if path == "/ping":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"pong\n"]
    try:
        body = handle(path)
    except ValueError:
        start_response("500 Internal Server Error", [("Content-Type", "text/plain")])
        return [b"failed\n"]
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]


_asgi_metrics = prometheus.make_asgi_app()


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return
    if scope["path"] == "/metrics":
        await _asgi_metrics(scope, receive, send)
        return
    body = b"pong\n" if scope["path"] == "/ping" else handle(scope["path"])
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})
