"""Shared helpers for the Monitor tests: fresh code objects, bare threads,
a clean module state and reading back what was measured."""

import _thread
import contextlib
import itertools
import sys
import textwrap

from zel_sdk import native

_names = itertools.count()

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


class Token:
    """A hashable, weak-referenceable stand-in for ids and flow ids."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return "Token(%r)" % (self.label,)


def unique_str(label):
    """A str that no other code holds (not interned, not a constant)."""
    return "".join([label, "-", str(next(_names))])


def fresh_functions(source, filename=None, **names):
    """Compile ``source`` and return its namespace; every call gives new code objects."""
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


def drain():
    """What was measured since the last drain; leaves both dictionaries empty."""
    taken = native.get_and_swap_aggregations()
    measured = dict(taken)
    taken.clear()
    return measured


def single(measured):
    """The one (key, aggregation) pair of ``measured``."""
    assert len(measured) == 1, measured
    return next(iter(measured.items()))


def describe(code):
    """How a long key describes a calling code object."""
    return (code.co_name, code.co_filename, code.co_firstlineno)


def long_key(fid, flow, caller_codes):
    """The 14-element key for the given callers, nearest first."""
    key = [fid, flow]
    for code in list(caller_codes[:4]) + [None] * (4 - len(caller_codes[:4])):
        key.extend(describe(code) if code is not None else (None, None, None))
    return tuple(key)


@contextlib.contextmanager
def clean_state():
    """Measuring on, no flow id, both aggregation dictionaries empty."""
    native.set_zel_running_mode(1)
    native.set_flow_id(None)
    drain()
    drain()
    try:
        yield
    finally:
        native.set_zel_running_mode(1)
        native.set_flow_id(None)
        drain()
        drain()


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
