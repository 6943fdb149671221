"""Deep recursion through the native wrapper.

Each monitored call runs the wrapped function from C: a recursion through
``MonitoredFunction`` uses C stack at every level, where from 3.11 on a
Python-to-Python call uses none. The wrapper must never let the stack run
out: it raises ``RecursionError`` saying why, in the main thread and in
threads with small stacks, and otherwise goes as deep as the interpreter
does. Every case runs in a child interpreter, so that a crash fails the case
instead of ending the test run; under the sanitizer run the child inherits
the sanitizer's environment.
"""

import json
import os
import resource
import sys
import textwrap

import pytest

# The child recurses until something gives and prints what stopped it.
CHILD = r"""
import json, sys, threading
import zel_sdk
from zel_sdk import native

SHAPE = {shape!r}
sys.setrecursionlimit({limit})
if {disabled}:
    native.set_zel_running_mode(0)  # measuring off

depth = [0]

def plain(n):
    return rec(n + 1)

@zel_sdk.monitored("deep.rec")
def rec(n, *, step=1):
    depth[0] = n
    if SHAPE == "through a plain function":
        return plain(n)
    if SHAPE == "keyword call":
        return rec(n + step, step=step)
    if SHAPE == "C recursion at every level" and n % 16 == 0:
        # The deepest calls still run C code that recurses on its own count
        # of C recursion; it must find no more room than the stack has.
        try:
            repr(NESTED)
        except RecursionError:
            pass
    return rec(n + 1)

class Node:
    @zel_sdk.monitored("deep.method")
    def walk(self, n):
        depth[0] = n
        return self.walk(n + 1)

NESTED = []
for _ in range(2000):
    NESTED = [NESTED]

def probe():
    try:
        if SHAPE == "method":
            Node().walk(0)
        else:
            rec(0)
    except RecursionError as error:
        out["error"] = str(error)
    out["depth"] = depth[0]

out = {{}}
stack = {stack}
if stack:
    threading.stack_size(stack)
    thread = threading.Thread(target=probe)
    thread.start()
    thread.join()
else:
    probe()
records = zel_sdk.collect()
out["calls"] = sum(r.calls for r in records)
out["lost"] = native.get_lost_calls()
print(json.dumps(out))
"""

SHAPES = ["direct", "through a plain function", "keyword call", "method"]


def run_child(run_python, shape="direct", stack=0, limit=10**6, disabled=False):
    done = run_python(CHILD.format(shape=shape, stack=stack, limit=limit, disabled=disabled))
    assert done.returncode == 0, "child died (status %d): %s" % (done.returncode, done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_refused_by_the_wrapper(out):
    assert "monitored function 'deep." in out.get("error", ""), out
    assert "C stack" in out["error"]


def main_stack_bytes():
    soft, _ = resource.getrlimit(resource.RLIMIT_STACK)
    return None if soft == resource.RLIM_INFINITY else soft


@pytest.mark.parametrize("shape", SHAPES)
def test_a_recursion_as_deep_as_the_main_stack_allows_ends_in_recursion_error(run_python, shape):
    out = run_child(run_python, shape)
    assert_refused_by_the_wrapper(out)
    stack = main_stack_bytes()
    if stack is not None and stack >= 8 << 20 and not os.environ.get("ZEL_SANITIZER"):
        # Some 500 to 700 bytes of C stack a level; the margin left for the
        # error is 256 KiB.
        assert out["depth"] >= 5000, out
    # Every call that ran was measured; the refused one never started.
    assert out["calls"] == out["depth"] + 1, out
    assert out["lost"] == 0, out


# 3.14 refuses stacks below 52 KiB.
SMALL_STACKS = ([32 << 10] if sys.version_info < (3, 14) else []) + [64 << 10, 256 << 10, 1 << 20]


@pytest.mark.parametrize("stack", SMALL_STACKS)
@pytest.mark.parametrize("shape", ["direct", "through a plain function"])
def test_threads_with_small_stacks_get_recursion_error_not_a_crash(run_python, stack, shape):
    out = run_child(run_python, shape, stack=stack)
    assert_refused_by_the_wrapper(out)
    assert out["depth"] >= 5
    assert out["calls"] == out["depth"] + 1 and out["lost"] == 0, out


def test_the_stack_is_checked_while_measuring_is_off(run_python):
    out = run_child(run_python, "direct", stack=256 << 10, disabled=True)
    assert_refused_by_the_wrapper(out)
    assert out["calls"] == 0


@pytest.mark.skipif(sys.version_info < (3, 12), reason="before 3.12 C code recurses on the Python count, which plain code shares")
def test_c_code_at_the_deepest_level_finds_no_more_room_than_the_stack_has(run_python):
    # The nested repr needs 2000 units of the interpreter's count of C
    # recursion; a wrapper that gave back every unit its calls took would let
    # it run on a stack that is almost used up.
    out = run_child(run_python, "C recursion at every level")
    assert "error" in out and out["lost"] == 0, out


def test_the_recursion_limit_stops_a_monitored_recursion_where_it_stops_a_plain_one(run_python):
    # 3.12 counted two units of C recursion per monitored call, so that the
    # default limit of 1000 was out of reach (about 750 calls).
    source = textwrap.dedent(
        """
        import sys, zel_sdk
        def depth_of(f):
            seen = [0]
            def rec(n):
                seen[0] = n
                return rec(n + 1)
            rec = f(rec)
            try:
                rec(0)
            except RecursionError as error:
                return seen[0], str(error)
        print(depth_of(lambda f: f))
        print(depth_of(zel_sdk.monitored("limit.rec")))
        """
    )
    done = run_python(source)
    assert done.returncode == 0, done.stderr[-3000:]
    plain, monitored = done.stdout.splitlines()
    assert monitored == plain
