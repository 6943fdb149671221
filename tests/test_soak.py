"""Soak: hundreds of thousands of requests with distinct, long tenant headers
through real servers (uvicorn for ASGI, wsgiref for WSGI), under the package's
defaults. The process stays within a stated size, the service keeps answering,
every call is counted (the overflow flow's included), and the Prometheus
series stay within their cap."""

import collections
import contextlib
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import wsgiref.simple_server

import prometheus_client
import pytest
import uvicorn

import zel_sdk
import zel_sdk.asgi
import zel_sdk.prometheus
import zel_sdk.wsgi
from zel_sdk import OVERFLOW, collect, monitored, native
from zel_sdk._hub import HUB

SANITIZER = bool(os.environ.get("ZEL_SANITIZER"))
# Under the address sanitizer everything runs several times slower.
REQUESTS = 20_000 if SANITIZER else 200_000
CLIENTS = 4
WARM_UP = 2_000
VALUE_LENGTH = 8000  # inside every server's header limit
# Growth of the server's process over the soak. Unbounded, 200,000 distinct
# values of 8,000 bytes held as flow ids would take over 1.6 GB; bounded, the
# package's part is a few MB, and the rest is the server's own (uvicorn on
# 3.14 under a loaded machine grew by 46 MB once).
GROWTH_BOUND_MB = 80
TIMEOUT = 600

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc"),
]

# One client process: `count` GET requests, each with its own X-Tenant value
# (a distinct number, then filler up to the length), over one keep-alive
# connection, or one connection per request (closed with a reset, so that no
# connection lingers in TIME_WAIT and the ports last). Prints the answers:
# "ok" ones, "overflow" ones, and any other.
CLIENT = r"""
import socket, struct, sys
host, port, count, first, length, keep_alive = sys.argv[1:]
port, count, first, length = int(port), int(count), int(first), int(length)
keep_alive = keep_alive == "1"
filler = "abcdefghijklmnopqrstuvwxyz0123456789" * (length // 36 + 1)

def connect():
    sock = socket.create_connection((host, port), timeout=60)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not keep_alive:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return sock

answers = {"ok": 0, "overflow": 0, "other": 0}
sock, pending = (connect() if keep_alive else None), b""
for i in range(first, first + count):
    value = ("%d-" % i + filler)[:length]
    if not keep_alive:
        sock, pending = connect(), b""
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tenant: %s\r\n\r\n" % value).encode("latin-1"))
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("the server closed the connection at request %d" % i)
        pending += chunk
    head, _, pending = pending.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length_of_body = 0
    for line in lines[1:]:
        name, _, field = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length_of_body = int(field)
    if keep_alive:
        while len(pending) < length_of_body:
            pending += sock.recv(65536)
    else:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            pending += chunk
        sock.close()
    body, pending = pending[:length_of_body], pending[length_of_body:]
    status = lines[0].split()[1]
    answer = body.decode() if status == b"200" else "other"
    answers[answer if answer in answers else "other"] += 1
print(answers["ok"], answers["overflow"], answers["other"])
"""


@monitored("t.soak.handle")
def handle():
    return render()


@monitored("t.soak.render")
def render():
    return b"overflow" if native.get_flow_id() is OVERFLOW else b"ok"


async def asgi_app(scope, receive, send):
    body = handle()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"%d" % len(body))]})
    await send({"type": "http.response.body", "body": body})


def wsgi_app(environ, start_response):
    body = handle()
    start_response("200 OK", [("Content-Length", str(len(body)))])
    return [body]


def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() / 2**20


@contextlib.contextmanager
def uvicorn_server():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Accepted connections inherit it: a response's two writes go out at once.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.bind(("127.0.0.1", 0))
    app = zel_sdk.asgi.FlowMiddleware(asgi_app, flow_id=zel_sdk.asgi.header("x-tenant"))
    config = uvicorn.Config(
        app, lifespan="off", loop="asyncio", http="h11", log_config=None, log_level="warning", access_log=False
    )
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, name="uvicorn")
    thread.start()
    try:
        while not server.started:
            assert thread.is_alive(), "uvicorn stopped before it started"
            thread.join(0.01)
        yield sock.getsockname()[1], True
    finally:
        server.should_exit = True
        thread.join(TIMEOUT)
        sock.close()
        assert not thread.is_alive(), "uvicorn did not stop"


class QuietHandler(wsgiref.simple_server.WSGIRequestHandler):
    def log_message(self, *args):
        pass


class WSGIServer(wsgiref.simple_server.WSGIServer):
    request_queue_size = 128  # the clients connect anew for every request


@contextlib.contextmanager
def wsgiref_server():
    app = zel_sdk.wsgi.FlowMiddleware(wsgi_app, flow_id=zel_sdk.wsgi.header("X-Tenant"))
    server = wsgiref.simple_server.make_server(
        "127.0.0.1", 0, app, server_class=WSGIServer, handler_class=QuietHandler
    )
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, name="wsgiref")
    thread.start()
    try:
        # wsgiref answers in HTTP/1.0 and closes each connection.
        yield server.server_port, False
    finally:
        server.shutdown()
        server.server_close()
        thread.join(TIMEOUT)


class Scraper:
    """Scrapes a Prometheus endpoint on loopback every ``interval`` seconds
    until stopped; keeps the largest number of series seen in one scrape."""

    COUNT = re.compile(r"^zel_call_duration_seconds_count\{(.*)\} (\S+)$", re.M)

    def __init__(self, url, interval=2.0):
        self.url = url
        self.interval = interval
        self.most_series = 0
        self.scrapes = 0
        self.last = ""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="scraper")
        self._thread.start()

    def scrape(self):
        with urllib.request.urlopen(self.url, timeout=TIMEOUT) as response:
            self.last = response.read().decode()
        self.scrapes += 1
        self.most_series = max(self.most_series, len(self.COUNT.findall(self.last)))

    def _run(self):
        while not self._stop.wait(self.interval):
            self.scrape()

    def stop(self):
        self._stop.set()
        self._thread.join(TIMEOUT)
        self.scrape()

    def counts(self):
        """Calls of the last scrape by function label (the overflow series as ``__overflow__``)."""
        calls = collections.Counter()
        for labels, value in self.COUNT.findall(self.last):
            calls[re.search(r'function="([^"]*)"', labels).group(1)] += int(float(value))
        return calls


@pytest.fixture
def defaults():
    """The package's defaults: its key limit (which the package's reset
    fixture lifts for the other tests) and the request flows' bounds."""
    HUB.key_limit = zel_sdk._collector.DEFAULT_KEY_LIMIT


# The endpoint's bound, in series of the text format: 2,000 label sets of the
# default grid (105 series each) and the overflow series' own.
LABEL_SETS = 2000
MAX_SERIES = LABEL_SETS * 105 + 113


@pytest.fixture
def metrics():
    """A Prometheus endpoint with flow labels on loopback; its URL."""
    registry = prometheus_client.CollectorRegistry()
    server, thread = zel_sdk.prometheus.start_http_server(
        0, addr="127.0.0.1", registry=registry, flow_label=True, max_series=MAX_SERIES
    )
    try:
        yield "http://127.0.0.1:%d/metrics" % server.server_port, registry
    finally:
        server.shutdown()
        server.server_close()
        thread.join(TIMEOUT)
        zel_sdk.prometheus.register(registry).close()


@pytest.mark.parametrize("serve", [uvicorn_server, wsgiref_server], ids=["asgi-uvicorn", "wsgi-wsgiref"])
def test_distinct_long_tenants_stay_bounded(serve, defaults, metrics):
    url, _ = metrics
    max_flows, max_length = zel_sdk.get_request_flow_limits()
    with serve() as (port, keep_alive):

        def send(clients, per_client, first):
            """Requests from ``clients`` processes at once; their answers (ok, overflow, other)."""
            started = [
                subprocess.Popen(
                    [sys.executable, "-c", CLIENT, "127.0.0.1", str(port), str(per_client),
                     str(first + c * per_client), str(VALUE_LENGTH), "1" if keep_alive else "0"],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    universal_newlines=True,
                )
                for c in range(clients)
            ]
            answers = [0, 0, 0]
            for client in started:
                out, err = client.communicate(timeout=TIMEOUT)
                assert client.returncode == 0, err
                answers = [a + int(n) for a, n in zip(answers, out.split())]
            return answers

        # Warm up until every bound is reached (the flows admitted, the
        # series at their cap, a scrape of them all), then soak from there.
        warm_up = send(1, WARM_UP, 0)
        scraper = Scraper(url)
        scraper.scrape()
        before = rss_mb()
        started = time.monotonic()
        answers = send(CLIENTS, REQUESTS // CLIENTS, WARM_UP)
        elapsed = time.monotonic() - started
        scraper.stop()
        growth = rss_mb() - before
    total = WARM_UP + REQUESTS
    print("%d requests in %.0f s, the process grew by %.1f MB" % (REQUESTS, elapsed, growth))
    # The service answered every request, and the first max_flows values had their own flow.
    ok, overflow, other = (a + w for a, w in zip(answers, warm_up))
    assert other == 0
    assert (ok, overflow) == (max_flows, total - max_flows), elapsed
    # Every call counted: per flow in collect(), and in Prometheus.
    calls = collections.Counter()
    lengths = set()
    for record in collect():
        if record.function_id == "t.soak.handle":
            calls[record.flow_id] += record.calls
            if record.flow_id is not OVERFLOW:
                lengths.add(len(record.flow_id))
    assert sum(calls.values()) == total
    assert calls[OVERFLOW] == total - max_flows
    assert len(calls) == max_flows + 1
    assert lengths == {max_length}
    # Two functions over max_flows + 1 flows are more label sets than the cap.
    assert scraper.scrapes >= 3
    assert scraper.most_series <= LABEL_SETS + 1
    by_function = scraper.counts()
    assert by_function["__overflow__"] > 0
    assert sum(by_function.values()) == 2 * total
    if not SANITIZER:  # its quarantine keeps freed memory: the size tells nothing
        assert growth < GROWTH_BOUND_MB, "grew by %.1f MB over %d requests" % (growth, REQUESTS)
