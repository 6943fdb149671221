"""Measuring under hostile keys and re-entry.

Key elements whose ``__hash__`` or ``__eq__`` run Python code, finalizers
and weak-reference callbacks can run anything in the middle of an
accounting: release the dictionary it works on, call the monitor's exit
again, or raise what a signal handler raises. (A record filed meanwhile,
and exception names with hashes of their own, are the accounting's:
test_accounting.py.) Cases that could read freed memory run in a subprocess
under the debug allocator, which turns such a read into a crash.
"""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import zel_sdk
from zel_sdk import native

from helpers import drain, single



def run_debug(source, tmp_path):
    """Run ``source`` in a new interpreter with the debug allocator."""
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        cwd=str(tmp_path),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=300,
    )


# -- the active dictionary released while the accounting uses it -------------

RELEASING_KEY = """
import os, sys
from zel_sdk import native

class Releasing:
    armed = False
    def release(self):
        if Releasing.armed:
            Releasing.armed = False
            tmp = [{{}} for _ in range(300)]  # refill the dict free list
            del tmp
            {action}
    def __hash__(self):
        {on_hash}
        return 1
    def __eq__(self, other):
        {on_eq}
        return self is other

def call(fid):
    with native.Monitor(fid):
        pass

for i in range(50):
    call("other-%d" % i)
call(Releasing())            # a first key of hash 1, for __eq__ to meet
Releasing.armed = True
pid = os.getpid()
call(Releasing())
if os.getpid() != pid:
    os._exit(0)              # the forked child got through its accounting
if {forks}:
    _, status = os.waitpid(-1, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
taken = native.get_and_swap_aggregations()
print(sum(a.total_calls for a in taken.values()))
"""


@pytest.mark.parametrize("hook", ["hash", "eq"])
@pytest.mark.parametrize(
    "action, forks", [("native.reset_after_fork()", False), ("os.fork()", True)], ids=["reset", "fork"]
)
def test_dictionary_released_by_a_key_element(tmp_path, hook, action, forks):
    source = RELEASING_KEY.format(
        action=action,
        forks=forks,
        on_hash="self.release()" if hook == "hash" else "pass",
        on_eq="self.release()" if hook == "eq" else "pass",
    )
    done = run_debug(source, tmp_path)
    assert done.returncode == 0, done.stderr
    # The reset ran in this process: everything before it is gone, and the
    # call under way is filed in the new dictionary. After a fork the parent
    # keeps all 52 calls.
    assert done.stdout.split() == (["52"] if forks else ["1"])


# -- the callers tuple read past its end --------------------------------------

CALLBACK_EXIT = """
import gc, weakref
from zel_sdk import native

def suspended(box):
    m = native.Monitor("fid")
    box.append(m)
    m.__enter__()            # first entry: callers of the generator frame
    yield
    m.__enter__()            # second entry, from a marked caller
    yield

box = []
gen = suspended(box)
namespace = {"gen": gen}
exec("def dynamic():\\n    next(gen)\\n", namespace)
namespace["dynamic"]()
monitor = box[0]
code = namespace.pop("dynamic").__code__
native.get_and_swap_aggregations(); native.get_and_swap_aggregations()
calls = []
watch = weakref.ref(code, lambda _: calls.append(monitor.__exit__(None, None, None)))
del code
gc.collect()
assert watch() is not None   # only the monitor's callers hold the code now

def marked():
    native.Monitor("marked")
    next(gen)

marked()
assert calls == [None], calls
taken = native.get_and_swap_aggregations()
print(sorted((k, a.total_calls) for k, a in taken.items()))
"""


def test_exit_run_by_the_release_of_replaced_callers(tmp_path):
    done = run_debug(CALLBACK_EXIT, tmp_path)
    assert done.returncode == 0, done.stderr
    # The exit saw the second entry's captures, which belong together.
    assert done.stdout.strip() == "[(('fid', 'marked', None), 1)]"


# -- cycles through records and sketches --------------------------------------


class Flow:
    pass


def test_flow_id_holding_its_own_record_is_collected(fns):
    flow = Flow()
    native.set_flow_id(flow)
    fns["run_with"]("fid")
    native.set_flow_id(None)
    flow.record = single(drain())[1]
    dead = weakref.ref(flow)
    del flow
    gc.collect()
    assert dead() is None


def test_sketch_whose_data_holds_it_is_collected():
    sketch = native.SketchData(1.2)
    marker = Flow()
    sketch.data = [sketch, marker]
    dead = weakref.ref(marker)
    del sketch, marker
    gc.collect()
    assert dead() is None


def test_records_are_tracked_by_the_collector(fns):
    fns["run_with"]("fid")
    _, agg = single(drain())
    assert gc.is_tracked(agg) and gc.is_tracked(agg.sketch_data)


# -- what a signal handler raises during the accounting -----------------------


class Signalling:
    """A function id whose hashing gets a signal, whose handler then raises."""

    def __init__(self, signum):
        self.signum = signum

    def __hash__(self):
        os.kill(os.getpid(), self.signum)
        for _ in range(1000):  # the handler runs between these steps
            pass
        return 1


def _exit_3(signum, frame):
    sys.exit(3)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals")
@pytest.mark.parametrize(
    "signum, handler, expected",
    [(signal.SIGINT, signal.default_int_handler, KeyboardInterrupt), (signal.SIGUSR1, _exit_3, SystemExit)],
    ids=["KeyboardInterrupt", "SystemExit"],
)
def test_exception_of_a_signal_handler_is_delivered_again(fns, lost, signum, handler, expected):
    previous = signal.signal(signum, handler)
    try:
        with pytest.raises(expected):
            fns["run_with"](Signalling(signum))
            for _ in range(100000):  # the application's next steps
                pass
    finally:
        signal.signal(signum, previous)
    # Exit went through to its end (the call, whose key could not be hashed,
    # is counted as lost) before the exception was raised again.
    assert lost() == 1


# -- collect() against a raw swapper -------------------------------------------


def test_collect_keeps_what_it_took_while_others_swap(fns):
    """A raw swapper empties the dictionary collect() is reading, between two
    of its reads (run from a profile hook, so the moment is exact)."""
    for i in range(5):
        fns["run_with"]("fid-%d" % i)
    reads = []

    def swapper(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) in ("popitem", "read_aggregations"):
            reads.append(arg.__name__)
            if len(reads) == 2:
                native.get_and_swap_aggregations()
                native.get_and_swap_aggregations().clear()

    sys.setprofile(swapper)
    try:
        records = zel_sdk.collect()
    finally:
        sys.setprofile(None)
    assert records, "the records taken before the swaps are kept"
    assert all(record.calls == 1 for record in records)
    assert len({record.function_id for record in records}) == len(records)
