"""Flow ids from request data: bounded in length and in distinct values per process."""

import asyncio
import collections
import logging
import gc
import threading
import time
import tracemalloc

import pytest

import zel_sdk
import zel_sdk.asgi
import zel_sdk.wsgi
from zel_sdk import OVERFLOW, collect, monitored, native
from zel_sdk._hub import HUB
from zel_sdk._request_flow import MIN_MAX_LENGTH, RequestFlows, bound_length

from export_helpers import in_forked_child


@pytest.fixture
def request_flows():
    """``set_request_flow_limits``, for a test that sets them (the package's
    reset fixture empties the table and brings the defaults back)."""
    return zel_sdk.set_request_flow_limits


@monitored("t.request_flow.handle")
def handle():
    return native.get_flow_id()


def wsgi_app(environ, start_response):
    seen = handle()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [repr(seen).encode()]


def wsgi_request(app, tenant):
    """The body ``app`` answers a GET with ``X-Tenant: tenant`` (none for None) with."""
    environ = {"REQUEST_METHOD": "GET", "PATH_INFO": "/", "wsgi.input": None}
    if tenant is not None:
        environ["HTTP_X_TENANT"] = tenant
    statuses = []
    body = b"".join(app(environ, lambda status, headers, exc_info=None: statuses.append(status)))
    assert statuses == ["200 OK"]
    return body.decode()


def calls_by_flow():
    calls = collections.Counter()
    for record in collect():
        if record.function_id == "t.request_flow.handle":
            calls[record.flow_id] += record.calls
    return calls


# -- length --------------------------------------------------------------------


@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("max_length", [MIN_MAX_LENGTH, 128])
def test_long_values_become_readable_digests_of_max_length(kind, max_length):
    def make(text):
        return text if kind is str else text.encode("latin-1")

    exact = make("t" * max_length)
    assert bound_length(exact, max_length) is exact
    long_a = make("tenant-a-" + "x" * 8000)
    long_b = make("tenant-a-" + "x" * 7999 + "y")  # differs only in its last character
    digest_a, digest_b = bound_length(long_a, max_length), bound_length(long_b, max_length)
    assert type(digest_a) is kind and len(digest_a) == len(digest_b) == max_length
    assert digest_a != digest_b
    assert bound_length(make("tenant-a-" + "x" * 8000), max_length) == digest_a  # equal values, equal digests
    prefix = long_a[: max_length - 17]
    assert digest_a[: max_length - 17] == prefix and digest_a[max_length - 17 : max_length - 16] == make("~")
    # A digest is itself short enough: bounding it again keeps it.
    assert bound_length(digest_a, max_length) == digest_a


def test_a_digest_is_the_same_in_every_process(run_python):
    source = "from zel_sdk._request_flow import bound_length; print(bound_length('é' * 500 + '\\udc80', 40))"
    outputs = {run_python(source).stdout for _ in range(2)}
    assert len(outputs) == 1
    assert outputs == {bound_length("é" * 500 + "\udc80", 40) + "\n"}


class Tenant:
    """A flow id of the program's own class: kept as it is."""

    def __init__(self, name):
        self.name = name


BIG_TENANT = Tenant("x" * 10_000)


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (42, 42),
        (2 ** 2000, OVERFLOW),
        (1.5, 1.5),
        (("tenant", "/orders/{id}"), ("tenant", "/orders/{id}")),
        (("tenant", "x" * 200), OVERFLOW),
        (tuple(range(100)), OVERFLOW),
        (frozenset(["a" * 300]), OVERFLOW),
        (BIG_TENANT, BIG_TENANT),
        (OVERFLOW, OVERFLOW),
    ],
    ids=["none", "bool", "int", "huge-int", "float", "tuple", "tuple-long-item", "tuple-many-items",
         "frozenset", "own-class", "overflow"],
)
def test_values_that_cannot_be_shortened_are_measured(value, expected):
    assert bound_length(value, 128) == expected


@pytest.mark.parametrize("module", [zel_sdk.asgi, zel_sdk.wsgi])
def test_header_gives_long_values_as_digests(module, request_flows):
    request_flows(max_length=40)
    long_value = "acme-" + "z" * 9000
    choose = module.header("X-Tenant", default="none")
    if module is zel_sdk.asgi:
        request = {"type": "http", "headers": [(b"x-tenant", long_value.encode("latin-1"))]}
        empty = {"type": "http", "headers": []}
    else:
        request, empty = {"HTTP_X_TENANT": long_value}, {}
    assert choose(request) == bound_length(long_value, 40)
    assert choose(request).startswith("acme-zzz") and len(choose(request)) == 40
    assert choose(empty) == "none"


# -- distinct values -----------------------------------------------------------


def test_values_beyond_max_flows_run_in_the_overflow_flow_counted_exactly(request_flows, caplog):
    request_flows(max_flows=3)
    app = zel_sdk.wsgi.FlowMiddleware(wsgi_app, flow_id=zel_sdk.wsgi.header("X-Tenant"))
    sent = ["a", "b", None, "c", "d", "e" * 5000, "a", "f", "c", "e" * 5000]
    with caplog.at_level(logging.DEBUG, logger="zel_sdk"):
        seen = [wsgi_request(app, tenant) for tenant in sent]
    assert seen == ["'a'", "'b'", "None", "'c'", "OVERFLOW", "OVERFLOW", "'a'", "OVERFLOW", "'c'", "OVERFLOW"]
    assert calls_by_flow() == {"a": 2, "b": 1, None: 1, "c": 2, OVERFLOW: 4}
    assert HUB.request_flows.admitted() == 3
    told = [r for r in caplog.records if "overflow flow" in r.getMessage()]
    # Once, at DEBUG: a notice of the package's, out of the program's logging.
    assert [(r.name, r.levelno) for r in told] == [("zel_sdk", logging.DEBUG)]
    assert told[0].getMessage() == "requests have had 3 distinct flow ids; requests with further ones run in the overflow flow"


def test_asgi_middleware_is_bounded_too(request_flows):
    request_flows(max_flows=2, max_length=30)

    async def app(scope, receive, send):
        scope["seen"] = handle()

    middleware = zel_sdk.asgi.FlowMiddleware(app, flow_id=lambda scope: scope["tenant"])

    async def requests():
        seen = []
        for tenant in ["short", "long-" + "q" * 100, "third", "short"]:
            scope = {"type": "http", "tenant": tenant}
            await middleware(scope, None, None)
            seen.append(scope["seen"])
        return seen

    digest = bound_length("long-" + "q" * 100, 30)
    assert asyncio.run(requests()) == ["short", digest, OVERFLOW, "short"]
    assert calls_by_flow() == {"short": 2, digest: 1, OVERFLOW: 1}


class Yielding:
    """A flow id whose hashing lets other threads run."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        time.sleep(0)
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Yielding) and other.name == self.name


def test_admission_is_exact_under_threads():
    flows = RequestFlows(max_flows=100)
    results = []
    start = threading.Barrier(8)

    def admit(thread):
        start.wait()
        results.extend(flows.admit(Yielding("t%d-%d" % (thread, i))) for i in range(500))

    threads = [threading.Thread(target=admit, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    admitted = [r for r in results if r is not OVERFLOW]
    assert len(admitted) == len(set(admitted)) == flows.admitted() == 100
    assert len(results) == 8 * 500


def test_an_admitted_value_comes_back_as_the_object_admitted():
    flows = RequestFlows(max_flows=10)
    first = "".join(["tenant", "-1"])
    again = "".join(["tenant", "-1"])
    assert first is not again
    assert flows.admit(first) is first
    assert flows.admit(again) is first


def test_limits_are_checked_and_none_keeps_a_bound(request_flows):
    limits = zel_sdk.get_request_flow_limits
    assert limits() == (1000, 64)
    request_flows(max_length=40)
    assert limits() == (1000, 40)
    request_flows(max_flows=0)
    assert limits() == (0, 40)
    for bad in [dict(max_flows=-1), dict(max_flows=True), dict(max_flows=2.0), dict(max_length=MIN_MAX_LENGTH - 1),
                dict(max_length="128"), dict(max_flows=5, max_length=1)]:
        with pytest.raises(ValueError):
            request_flows(**bad)
    assert limits() == (0, 40)
    # With no value admitted, every request runs in the overflow flow.
    app = zel_sdk.wsgi.FlowMiddleware(wsgi_app, flow_id=zel_sdk.wsgi.header("X-Tenant"))
    assert wsgi_request(app, "a") == "OVERFLOW"


def test_a_forked_child_keeps_the_values_and_admits_more(request_flows):
    request_flows(max_flows=3)
    HUB.request_flows.admit("parent")
    # A request of another thread holds the lock at the moment of the fork.
    with HUB.request_flows._lock:
        outcome = in_forked_child(lambda: [repr(HUB.request_flows.admit(v)) for v in ["parent", "child", "x", "y"]])
    assert outcome == ["'parent'", "'child'", "'x'", "OVERFLOW"]
    assert HUB.request_flows.admitted() == 1


@pytest.mark.parametrize("wide", [False, True], ids=["latin-1", "wide"])
def test_a_hostile_key_costs_a_bounded_number_of_bytes(request_flows, wide):
    """Keys made of 8,000-character header values through the middleware:
    the native records, their keys and the flow values admitted for them stay
    under 1,000 bytes a key (the value kept whole would take over 8,000)."""
    requests = 5000
    request_flows(max_flows=requests + 1)
    fill = "\U0001f600" if wide else "a"
    app = zel_sdk.wsgi.FlowMiddleware(wsgi_app, flow_id=zel_sdk.wsgi.header("X-Tenant"))
    wsgi_request(app, "warm-up")
    collect()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for i in range(requests):
            wsgi_request(app, "%d-" % i + fill * 8000)
        gc.collect()
        per_key = (tracemalloc.get_traced_memory()[0] - before) / requests
    finally:
        tracemalloc.stop()
    assert HUB.request_flows.admitted() == requests + 1
    assert sum(calls_by_flow().values()) == requests
    assert per_key < 1000, per_key
