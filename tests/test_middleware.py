"""The ASGI and WSGI flow middleware, behind real servers on loopback."""

import asyncio
import collections
import concurrent.futures
import contextlib
import contextvars
import logging
import threading
import wsgiref.simple_server
import wsgiref.util

import httpx
import pytest

import zel_sdk.asgi
import zel_sdk.wsgi
from helpers import asgi_server, wsgi_server
from zel_sdk import collect, monitored, native


CONCURRENT = 8
CALLS = 50
TIMEOUT = 60


@monitored("t.web.handle")
def handle():
    return native.get_flow_id()


@monitored("t.web.job")
def job():
    return native.get_flow_id()


@monitored("t.web.chunk")
def chunk():
    return native.get_flow_id()


def flows_of(*function_ids):
    """Calls collected now, counted by flow id, per function id."""
    calls = {function_id: collections.Counter() for function_id in function_ids}
    for record in collect():
        if record.function_id in calls:
            calls[record.function_id][record.flow_id] += record.calls
    return {function_id: dict(counts) for function_id, counts in calls.items()}


def tenants(count=CONCURRENT):
    return ["tenant-%d" % i for i in range(count)]


def get_all(base_url, header_values):
    """GET ``base_url`` once per value, all at once, with ``X-Tenant`` set to it
    (no header for None); the response bodies in order."""

    async def main():
        # No proxy from the environment: the servers are on loopback.
        async with httpx.AsyncClient(base_url=base_url, timeout=TIMEOUT, trust_env=False) as client:
            responses = await asyncio.gather(
                *(client.get("/", headers={} if value is None else {"X-Tenant": value}) for value in header_values)
            )
        for response in responses:
            assert response.status_code == 200, response.text
        return [response.text for response in responses]

    return asyncio.run(main())


@pytest.fixture
def serve():
    """``serve(kind, app)`` starts a real ``"asgi"`` (uvicorn) or ``"wsgi"``
    (wsgiref, a thread per request) server for ``app`` on a free loopback
    port and returns its base URL; every server is stopped at teardown."""
    with contextlib.ExitStack() as stack:

        def start(kind, app):
            return stack.enter_context((asgi_server if kind == "asgi" else wsgi_server)(app))

        yield start


# -- ASGI --------------------------------------------------------------------------


class ConcurrentASGIApp:
    """Once ``size`` requests are in, each makes CALLS monitored calls with an
    await between them, one more in a task it creates, and answers with the
    flow id it saw."""

    def __init__(self, size):
        self.size = size
        self.arrived = 0
        self.all_in = None
        self.lifespan = []

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                self.lifespan.append(message["type"])
                await send({"type": message["type"] + ".complete"})
                if message["type"] == "lifespan.shutdown":
                    return
        if self.all_in is None:
            self.all_in = asyncio.Event()
        self.arrived += 1
        if self.arrived == self.size:
            self.all_in.set()
        await asyncio.wait_for(self.all_in.wait(), TIMEOUT)
        for _ in range(CALLS):
            seen = handle()
            await asyncio.sleep(0)
        await asyncio.get_running_loop().create_task(_call(job))
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": str(seen).encode()})


async def _call(function):
    return function()


def test_asgi_requests_are_each_filed_under_their_own_flow(serve):
    app = ConcurrentASGIApp(CONCURRENT + 1)
    scope_types = []

    def tenant(scope):
        scope_types.append(scope["type"])
        return zel_sdk.asgi.header("x-tenant", default="no tenant")(scope)

    names = tenants()
    url = serve("asgi", zel_sdk.asgi.FlowMiddleware(app, flow_id=tenant))
    assert get_all(url, names + [None]) == names + ["no tenant"]
    expected = {name: CALLS for name in names + ["no tenant"]}
    assert flows_of("t.web.handle", "t.web.job") == {
        "t.web.handle": expected,
        "t.web.job": {name: 1 for name in expected},
    }
    assert scope_types == ["http"] * (CONCURRENT + 1)


# -- WSGI --------------------------------------------------------------------------


class ConcurrentWSGIApp:
    """Once ``size`` requests are in, each makes CALLS monitored calls, hands
    a job to a thread pool under a copy of its context, and streams its
    answer from a generator that makes one monitored call per chunk."""

    def __init__(self, size, pool):
        self.barrier = threading.Barrier(size, timeout=TIMEOUT)
        self.pool = pool

    def __call__(self, environ, start_response):
        self.barrier.wait()
        for _ in range(CALLS):
            handle()
        handed = self.pool.submit(contextvars.copy_context().run, job).result(TIMEOUT)
        start_response("200 OK", [("Content-Type", "text/plain")])
        return self.stream(handed)

    @staticmethod
    def stream(handed):
        yield str(handed).encode()
        for _ in range(3):
            if chunk() != handed:
                yield b" (chunk in another flow)"


def test_wsgi_requests_are_each_filed_under_their_own_flow(serve):
    names = tenants()
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        app = ConcurrentWSGIApp(CONCURRENT + 1, pool)
        url = serve("wsgi", zel_sdk.wsgi.FlowMiddleware(app, flow_id=zel_sdk.wsgi.header("X-Tenant", "no tenant")))
        assert get_all(url, names + [None]) == names + ["no tenant"]
        # The pool's workers keep no flow id of a request.
        assert set(pool.map(lambda _: native.get_flow_id(), range(4))) == {None}
    everyone = names + ["no tenant"]
    assert flows_of("t.web.handle", "t.web.job", "t.web.chunk") == {
        "t.web.handle": {name: CALLS for name in everyone},
        "t.web.job": {name: 1 for name in everyone},
        "t.web.chunk": {name: 3 for name in everyone},
    }


def test_wsgi_body_steps_run_in_the_flow_and_the_thread_keeps_its_own():
    closed = []

    class Body:
        def __iter__(self):
            yield str(chunk()).encode()
            yield str(chunk()).encode()

        def close(self):
            closed.append(native.get_flow_id())

    listed = [b"as is"]
    bodies = {"/stream": Body(), "/list": listed}

    def app(environ, start_response):
        start_response("200 OK", [])
        return bodies[environ["PATH_INFO"]]

    middleware = zel_sdk.wsgi.FlowMiddleware(app, flow_id=lambda environ: "request")
    environ = {}
    wsgiref.util.setup_testing_defaults(environ)
    native.set_flow_id("server thread")
    try:
        environ["PATH_INFO"] = "/list"
        assert middleware(environ, lambda *args: None) is listed
        environ["PATH_INFO"] = "/stream"
        body = middleware(environ, lambda *args: None)
        seen = []
        for part in body:
            seen.append(part)
            seen.append(native.get_flow_id())
        body.close()
    finally:
        native.set_flow_id(None)
    assert seen == [b"request", "server thread", b"request", "server thread"]
    assert closed == ["request"]


# -- both --------------------------------------------------------------------------


def one_call_asgi(scope, receive, send):
    async def run():
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                await send({"type": message["type"] + ".complete"})
                if message["type"] == "lifespan.shutdown":
                    return
        seen = handle()
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": repr(seen).encode()})

    return run()


def one_call_wsgi(environ, start_response):
    seen = handle()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [repr(seen).encode()]


APPS = {"asgi": (zel_sdk.asgi, one_call_asgi), "wsgi": (zel_sdk.wsgi, one_call_wsgi)}


def raises(request):
    raise KeyError("no tenant")


def unhashable(request):
    return ["tenant"]


@pytest.mark.parametrize("choose", [raises, unhashable], ids=["raises", "unhashable"])
@pytest.mark.parametrize("kind", sorted(APPS))
def test_a_failing_flow_choice_does_not_fail_the_request(serve, caplog, kind, choose):
    module, app = APPS[kind]
    url = serve(kind, module.FlowMiddleware(app, flow_id=choose))
    with caplog.at_level(logging.ERROR, logger=module.__name__):
        assert get_all(url, ["a", "b"]) == ["None", "None"]
    assert flows_of("t.web.handle") == {"t.web.handle": {None: 2}}
    failures = [r for r in caplog.records if r.name == module.__name__]
    assert len(failures) == 2
    assert all(r.levelno == logging.ERROR and r.exc_info for r in failures)


@pytest.mark.parametrize("kind", sorted(APPS))
def test_flow_id_must_be_callable(kind):
    module, app = APPS[kind]
    with pytest.raises(TypeError, match="flow_id must be a callable"):
        module.FlowMiddleware(app, flow_id="tenant")


@pytest.mark.parametrize(
    "module, request_with, header_name",
    [
        (zel_sdk.asgi, lambda value: {"type": "http", "headers": [(b"x-tenant", value.encode("latin-1"))]}, "X-Tenant"),
        (zel_sdk.wsgi, lambda value: {"HTTP_X_TENANT": value}, "x-tenant"),
    ],
    ids=["asgi", "wsgi"],
)
def test_header_reads_the_value_in_any_case_or_gives_the_default(module, request_with, header_name):
    choose = module.header(header_name, default="none")
    assert choose(request_with("acme é")) == "acme é"
    assert choose({}) == "none"
    assert module.header(header_name)({}) is None
