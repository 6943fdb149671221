"""Helpers shared by the tests; the fixtures are in ``conftest.py``.

The package's state: the autouse fixture ``package_state`` (conftest.py)
calls ``reset_package()`` before and after every test, so each test starts
with no background collector and no key limit, the imported
``zel_sdk.native`` measuring (mode ENABLED), no flow id on the main thread,
both aggregation dictionaries empty, the module's caches emptied (every swap
empties them) and nothing waiting for ``collect()``. A test that needs
another state sets it up and leaves the rest to the fixture.

What is here:

- state: ``reset_package``, ``drain`` (what was measured since the last
  drain; the dictionary taken is emptied), ``active_dict`` (the active
  dictionary, left active), ``single``, ``measured_call``;
- stand-ins for ids: ``Token``, ``EqualFlow``, ``unique_str``, and
  ``Hooked`` ids whose hash or comparison runs code while a call is filed
  (``filing_with_hook``, in the book or a dictionary held by the test:
  ``filing_in``; the cases ``FILING_HOOKS``);
- code to measure: ``fresh_functions`` (new code objects on every call, so no
  marks left by another test), ``MONITORED_SOURCE``, ``suspended_frame``,
  ``Chain``, ``describe`` and ``long_key`` (how a key names its callers);
- threads: ``in_thread`` and ``in_threads`` (``threading.Thread``, errors
  raised again in the caller) and ``run_bare_thread`` (a ``_thread`` thread,
  whose callers are exactly known);
- reference counts: ``reference_counts`` (what holds objects, whatever the
  interpreter),
  ``References`` and the leak check ``assert_no_leak``;
- what the interpreter does: ``TUPLE_KEEPS_HASH``, ``FIRST_UNCACHED_INT``;
- failures: ``with_failing_allocation`` (needs ``_testcapi``) and
  ``gc_disabled``;
- servers on loopback for an app: ``asgi_server`` (uvicorn) and
  ``wsgi_server`` (wsgiref, a thread per request), context managers that
  give the base URL and stop the server;
- what the machine lacks: ``missing`` (skip, or fail under CI).
"""

import _thread
import contextlib
import gc
import itertools
import json
import os
import socket
import socketserver
import sys
import textwrap
import threading
import traceback
import wsgiref.simple_server

import pytest

from zel_sdk import native

try:
    import _testcapi
except ImportError:  # interpreters built without the test module
    _testcapi = None

_names = itertools.count()


# -- what the machine lacks -----------------------------------------------


def missing(message):
    """Skip the test for want of a tool, or fail it under CI (``CI=true``),
    whose machine is set up to have it."""
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


# -- what the interpreter does --------------------------------------------

# From 3.14 on a tuple keeps its hash once computed: hashing a key tuple
# again asks none of its elements.
TUPLE_KEEPS_HASH = sys.version_info >= (3, 14)


def _first_uncached_int():
    for n in range(1 << 16):
        if int(str(n)) is not int(str(n)):
            return n
    raise AssertionError("every int below 65536 is cached")


# The ints below this one are shared objects of the interpreter's (up to 256
# until 3.14, up to 1024 from 3.15 on): counting references to them means
# nothing.
FIRST_UNCACHED_INT = _first_uncached_int()


# -- the native state -----------------------------------------------------


def drain():
    """What was measured since the last drain, taken for good (as collect()
    takes it): two drains leave both native dictionaries new, none of them
    one a swap handed out (which turns the remembered record off while it
    is active)."""
    return dict(native.take_aggregations())


def reset_package():
    """Everything the package keeps in its clean state: no background
    collector, no multi-process directory, no key limit, no request flow
    admitted (the default bounds), measuring on, no flow id on this thread,
    both native dictionaries and the caches empty, nothing waiting for
    ``collect()``."""
    from zel_sdk._hub import COLLECT, HUB
    from zel_sdk._request_flow import DEFAULT_MAX_FLOWS, DEFAULT_MAX_LENGTH

    HUB.stop(flush=False)
    HUB.unshare(write=False)
    HUB.key_limit = 0
    HUB.request_flows.clear()
    HUB.request_flows.set_limits(DEFAULT_MAX_FLOWS, DEFAULT_MAX_LENGTH)
    native.set_zel_running_mode(1)
    native.set_flow_id(None)
    drain()
    drain()
    HUB.take(COLLECT)


def active_dict():
    """The active dictionary, left active: swapped out and back in."""
    active = native.get_and_swap_aggregations()
    native.get_and_swap_aggregations()
    return active


def single(measured):
    """The one (key, aggregation) pair of ``measured``."""
    assert len(measured) == 1, measured
    return next(iter(measured.items()))


def measured_call(module, function_id):
    """One call measured by ``module.Monitor`` (of any module object)."""
    with module.Monitor(function_id):
        pass


# -- stand-ins for ids ----------------------------------------------------


class Token:
    """A hashable, weak-referenceable object, equal only to itself."""

    def __init__(self, label=None):
        self.label = label

    def __repr__(self):
        return "Token(%r)" % (self.label,)


class EqualFlow:
    """Objects equal to one another by label, but distinct objects."""

    def __init__(self, label):
        self.label = label

    def __eq__(self, other):
        return isinstance(other, EqualFlow) and other.label == self.label

    def __hash__(self):
        return hash(self.label)


class Hooked:
    """Function ids of one hash, each equal only to itself, of which the
    n-th hash or the n-th comparison (``hook`` "hash" or "eq", counted over
    all the ids made with the same ``hooks``) runs ``hooks.action()``.

    Where the calls go to the book (the active dictionary held by the module
    alone), a key's parts are hashed once when the call is filed and
    compared with those of a record of the same hash already filed; its key
    tuple is hashed (and compared) when the book moves into the dictionary
    handed out. Where they go straight into a dictionary held elsewhere, the
    key is hashed when it is looked up and, before 3.14, again when it is
    inserted, and compared at the look-up and at the insertion alike.
    """

    class Hooks:
        def __init__(self, hook, nth, action):
            self.hook, self.left, self.action = hook, nth, action

        def ask(self, hook):
            if hook == self.hook:
                self.left -= 1
                if self.left == 0:
                    self.action()

    def __init__(self, hooks):
        self.hooks = hooks

    def __hash__(self):
        self.hooks.ask("hash")
        return 7

    def __eq__(self, other):
        self.hooks.ask("eq")
        return self is other


@contextlib.contextmanager
def filing_in(place):
    """Calls filed in the book ("book": the active dictionary held by the
    module alone, as between two ``collect()``), or straight into the active
    dictionary ("dictionary": held by the caller too, as after the old
    swaps); yields that dictionary, or None."""
    if place == "book":
        yield None
        return
    held = active_dict()
    try:
        yield held
    finally:
        del held


# Where filing a call runs a key element's code: (place, hook, nth) as
# filing_in and Hooked take them. From 3.14 on no hash is asked at a
# dictionary's insertion (the key tuple keeps the one the look-up computed).
FILING_HOOKS = [
    pytest.param("book", "hash", 1, id="book-hash"),
    pytest.param("book", "eq", 1, id="book-eq"),
    pytest.param("dictionary", "hash", 1, id="hash-look-up"),
    pytest.param(
        "dictionary",
        "hash",
        2,
        id="hash-insertion",
        marks=pytest.mark.skipif(TUPLE_KEEPS_HASH, reason="no hash is asked at insertion from 3.14 on"),
    ),
    pytest.param("dictionary", "eq", 1, id="eq-look-up"),
    pytest.param("dictionary", "eq", 2, id="eq-insertion"),
]


def filing_with_hook(call, hook, nth, action):
    """A Hooked function id for ``call(fid)`` to file, whose hook runs
    ``action()``. For comparisons, a call under another Hooked id of the
    same hash is filed first, with nothing armed."""
    hooks = Hooked.Hooks(hook, 0, action)
    if hook == "eq":
        call(Hooked(hooks))
    hooks.left = nth
    return Hooked(hooks)


def unique_str(label):
    """A str that no other code holds (not interned, not a constant)."""
    return "".join([label, "-", str(next(_names))])


# -- code to measure ------------------------------------------------------

# Functions for the usual monitored calls. Compiled anew for every test so
# that the code objects carry no marks left by another test.
MONITORED_SOURCE = """
def run_with(fid, exc=None):
    with Monitor(fid):
        if exc is not None:
            raise exc

def run_manual(fid, action):
    m = Monitor(fid)
    try:
        return action(m)
    finally:
        del m

def construct(*args, **kwargs):
    return Monitor(*args, **kwargs)

def construct_in_two_steps(*args, **kwargs):
    m = Monitor.__new__(Monitor)
    m.__init__(*args, **kwargs)
    return m

def suspended():
    yield
"""


def fresh_functions(source, filename=None, **names):
    """Compile ``source`` and return its namespace; every call gives new code objects.

    Each call gets a file name of its own unless ``filename`` is given.
    """
    if filename is None:
        filename = "<monitored-%d>" % next(_names)
    namespace = {"Monitor": native.Monitor, "native": native, "sys": sys}
    namespace.update(names)
    exec(compile(textwrap.dedent(source), filename, "exec"), namespace)
    return namespace


def suspended_frame(namespace):
    """The frame of a suspended generator: a frame that has no caller."""
    gen = namespace["suspended"]()
    next(gen)
    return gen, gen.gi_frame


def describe(code):
    """How a long key describes a calling code object."""
    return (code.co_name, code.co_filename, code.co_firstlineno)


def long_key(fid, flow, caller_codes):
    """The 14-element key for the given callers, nearest first."""
    key = [fid, flow]
    for code in list(caller_codes[:4]) + [None] * (4 - len(caller_codes[:4])):
        key.extend(describe(code) if code is not None else (None, None, None))
    return tuple(key)


def chain_source(depth):
    """Source of a chain ``c<depth> -> ... -> c1 -> leaf``.

    ``leaf`` measures one call per ``ctx.repeat``; caller ``c<i>`` first
    constructs ``Monitor(ctx.marks[i])`` when ``i`` is in ``ctx.marks`` (which
    marks its own code); ``leaf`` marks the code of the frame ``i`` levels up
    with ``Monitor(id, frame)`` for each entry of ``ctx.marks_from_below``.
    """
    lines = [
        "def leaf(ctx):",
        "    for level, mark in ctx.marks_from_below.items():",
        "        Monitor(mark, sys._getframe(level))",
        "    for _ in range(ctx.repeat):",
        "        with Monitor(ctx.fid):",
        "            pass",
    ]
    for i in range(1, depth + 1):
        below = "leaf" if i == 1 else "c%d" % (i - 1)
        lines += [
            "def c%d(ctx):" % i,
            "    if %d in ctx.marks:" % i,
            "        Monitor(ctx.marks[%d])" % i,
            "    return %s(ctx)" % below,
        ]
    return "\n".join(lines) + "\n"


class Chain:
    """A fresh chain of ``depth`` callers above a monitored ``leaf``."""

    def __init__(self, depth):
        self.depth = depth
        self.ns = fresh_functions(chain_source(depth))
        self.fid = unique_str("leaf")
        self.marks = {}
        self.marks_from_below = {}
        self.repeat = 1

    def caller(self, i):
        return self.ns["c%d" % i]

    def caller_codes(self):
        """Callers of ``leaf`` nearest first, ending with the thread's entry."""
        return [self.caller(i).__code__ for i in range(1, self.depth + 1)] + [BARE_ENTRY_CODE]

    def top(self):
        return self.ns["c%d" % self.depth] if self.depth else self.ns["leaf"]

    def run(self, flow=None):
        return run_bare_thread(self.top(), self, flow=flow)


# -- threads --------------------------------------------------------------


def in_threads(function, arguments):
    """Run ``function(*args)`` for each ``args`` of ``arguments``, each on a
    ``threading.Thread`` of its own, all at once; wait for all of them.

    Returns the results in order; the first exception raised in a thread (in
    the order of ``arguments``) is raised again here.
    """
    outcomes = [{} for _ in arguments]

    def target(outcome, args):
        try:
            outcome["value"] = function(*args)
        except BaseException as exc:  # handed to the calling thread
            outcome["error"] = exc

    threads = [threading.Thread(target=target, args=pair) for pair in zip(outcomes, arguments)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for outcome in outcomes:
        if "error" in outcome:
            raise outcome["error"]
    return [outcome["value"] for outcome in outcomes]


def in_thread(function, *args):
    """Run ``function(*args)`` on a new thread, wait for it and return its result."""
    return in_threads(function, [args])[0]


def _bare_entry(fn, args, flow, box, done):
    try:
        if flow is not None:
            native.set_flow_id(flow)
        box["result"] = fn(*args)
    except BaseException as exc:  # handed back to the calling thread
        box["error"] = exc
    finally:
        try:
            native.set_flow_id(None)
        finally:
            done.release()


BARE_ENTRY_CODE = _bare_entry.__code__


def run_bare_thread(fn, *args, flow=None):
    """Run ``fn(*args)`` on a thread started by ``_thread``.

    The thread's frame chain is only ``_bare_entry`` (whose frame has no
    caller) and ``fn``, so the callers of ``fn`` are exactly known. The
    thread's flow id is ``flow`` while ``fn`` runs and is emptied afterwards.
    """
    box = {}
    done = _thread.allocate_lock()
    done.acquire()
    _thread.start_new_thread(_bare_entry, (fn, args, flow, box, done))
    done.acquire()
    if "error" in box:
        raise box["error"]
    return box.get("result")


# -- reference counts -----------------------------------------------------

_CALL_REFERENCES = 0


def reference_counts(*objects):
    """The references that hold each object, other than those of the calls
    measuring it: 1 for an object that one local of the caller's holds.

    ``sys.getrefcount`` also counts what the calls passing an object on
    hold, and that depends on the interpreter and on the code around the
    call (from 3.14 on, a call may borrow a local's reference instead of
    taking one). Passed as positional arguments (not ``*args``), every
    object gets the same number of those, measured once and taken off here.
    """
    return [sys.getrefcount(o) - _CALL_REFERENCES for o in objects]


def _call_references():
    probe = object()
    return reference_counts(probe)[0] - 1


_CALL_REFERENCES = _call_references()


class References:
    """Reference counts of some objects on entry to a ``with`` block, for
    comparison inside it::

        with References(value) as refs:
            holder.value = value
            assert refs.gained() == [1]

    ``gained()`` is, per object, the references it has gained since entry
    (negative for references lost). Garbage is collected before every count,
    and every count is taken in a call of the same shape, where this object
    holds the only extra reference; so the first count is taken on entry,
    not while the constructor's arguments still hold the objects.
    """

    def __init__(self, *objects):
        self.objects = objects
        self.before = None

    def __enter__(self):
        self.before = self._counts()
        return self

    def __exit__(self, *exc_info):
        return False

    def _counts(self):
        gc.collect()
        return [sys.getrefcount(o) for o in self.objects]

    def gained(self):
        return [now - then for now, then in zip(self._counts(), self.before)]


def assert_no_leak(action, *objects, iterations=1000, warmup=10, shared=()):
    """Run ``action()`` many times: no object may gain or lose a reference.

    ``action`` first runs ``warmup`` times (caches, free lists, marks and the
    first records settle), then ``iterations`` times between two counts of
    ``References``: every object of ``objects`` must end with the count it
    started with. ``shared`` objects (None, small ints: other code holds and
    drops them too) may drift, but by less than one reference an iteration.
    """
    for _ in range(warmup):
        action()
    with References(*objects, *shared) as refs:
        for _ in range(iterations):
            action()
        gained = refs.gained()
    count = len(objects)
    assert gained[:count] == [0] * count, "references gained over %d runs: %r" % (iterations, gained)
    assert all(abs(g) < iterations for g in gained[count:]), gained


# -- failures -------------------------------------------------------------


def with_failing_allocation(nth, call, *args):
    """``call(*args)`` while allocation number ``nth`` (from 0) fails.

    Allocations are counted from the call on: where ``call`` is a Python
    function, whatever its own call allocates counts too. Skips the test on
    an interpreter built without ``_testcapi``.

    From 3.14 on, making an int of up to 30 bits allocates nothing these
    hooks can fail; an int beyond that, a list's growth and the rest can.
    """
    if _testcapi is None:
        pytest.skip("needs _testcapi")
    _testcapi.set_nomemory(nth, nth + 1)
    try:
        return call(*args)
    finally:
        _testcapi.remove_mem_hooks()


@contextlib.contextmanager
def gc_disabled():
    """The cyclic collector off inside the block (on again if it was on)."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def report_from_fork(view):
    """Run ``view()`` in a child made with ``os.fork`` and return its JSON result."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            with os.fdopen(write_end, "w") as pipe:
                pipe.write(json.dumps(view()))
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    return json.loads(data)


# --- servers on loopback for an app -----------------------------------------------

#: Seconds a server of the tests' own gets to stop.
SERVER_TIMEOUT = 60


def loopback_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    return sock


@contextlib.contextmanager
def asgi_server(app):
    sock = loopback_socket()
    import uvicorn

    config = uvicorn.Config(app, lifespan="on", loop="asyncio", http="h11", log_config=None, log_level="warning")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, name="uvicorn")
    thread.start()
    try:
        while not server.started:
            if not thread.is_alive():
                raise RuntimeError("uvicorn stopped before it started")
            thread.join(0.01)
        yield "http://127.0.0.1:%d" % sock.getsockname()[1]
    finally:
        server.should_exit = True
        thread.join(SERVER_TIMEOUT)
        sock.close()
        assert not thread.is_alive(), "uvicorn did not stop"


class ThreadingWSGIServer(socketserver.ThreadingMixIn, wsgiref.simple_server.WSGIServer):
    daemon_threads = True


class QuietHandler(wsgiref.simple_server.WSGIRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def wsgi_server(app):
    server = wsgiref.simple_server.make_server(
        "127.0.0.1", 0, app, server_class=ThreadingWSGIServer, handler_class=QuietHandler
    )
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, name="wsgiref")
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_port
    finally:
        server.shutdown()
        server.server_close()
        thread.join(SERVER_TIMEOUT)
