"""Measuring under hostile keys and re-entry.

Key elements whose ``__hash__`` or ``__eq__`` run Python code, exception
names with hashes of their own, finalizers and weak-reference callbacks can
run anything in the middle of an accounting: release the dictionary it works
on, file the same key, call the monitor's exit again, or raise what a signal
handler raises. Cases that could read freed memory run in a subprocess under
the debug allocator, which turns such a read into a crash.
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

from helpers import FILING_HOOKS, Hooked, drain, filing_in, filing_with_hook, single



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


# -- a record filed while the accounting ran Python code ---------------------


@pytest.mark.parametrize("place, hook, nth", FILING_HOOKS)
def test_record_filed_during_filing_is_kept(call, lost, place, hook, nth):
    # The element's code makes one nested call under the same key.
    with filing_in(place):
        fid = filing_with_hook(call, hook, nth, lambda: call(fid))
        call(fid)
    records = {key[0]: agg.total_calls for key, agg in drain().items()}
    assert records[fid] == 2
    assert sum(records.values()) == (3 if hook == "eq" else 2)
    assert lost() == 0


@pytest.mark.parametrize("hook", ["hash", "eq"])
@pytest.mark.parametrize("action", ["call", "take"])
def test_code_run_while_the_book_moves_into_the_dictionary(call, lost, hook, action):
    # Moving the book into the dictionary handed out hashes each key tuple
    # (and compares keys of one hash): what that code files lands in the next
    # collection, and a take made there hands out the next dictionary.
    taken, ran = [], []

    def run():
        ran.append(hook)
        if action == "call":
            call("nested")
        else:
            taken.append(native.take_aggregations())

    hooks = Hooked.Hooks(hook, 0, run)
    first, second = Hooked(hooks), Hooked(hooks)
    call(first)
    call(second)
    hooks.left = 1
    assert native._book_records() == 2
    handed_out = native.take_aggregations()
    assert ran == [hook]
    assert sorted(agg.total_calls for agg in handed_out.values()) == [1, 1]
    assert {key[0] for key in handed_out} == {first, second}
    after = native.take_aggregations()
    if action == "call":
        assert [(key[0], agg.total_calls) for key, agg in after.items()] == [("nested", 1)]
    else:
        assert len(taken) == 1 and not taken[0] and not after
    assert lost() == 0


class NestingName(str):
    """An exception name whose n-th hash makes one nested call raising the same exception."""

    call = None
    on_hash = 0

    def __hash__(self):
        NestingName.on_hash -= 1
        if NestingName.on_hash == 0:
            NestingName.call()
        return str.__hash__(self)


@pytest.mark.parametrize("on_hash", [1, 2], ids=["look-up", "insertion"])
def test_exception_counted_once_per_call_whatever_its_name_hashes(call, on_hash):
    boom = type("Boom", (Exception,), {})
    boom.__name__ = NestingName("Boom")
    NestingName.call = lambda: call("fid", boom())
    NestingName.on_hash = on_hash
    call("fid", boom())
    _, agg = single(drain())
    assert agg.exceptions == {"Boom": agg.total_calls}


class Color:
    """Enum-like flow ids: hashing and comparing them run Python code."""

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        return isinstance(other, Color) and other.value == self.value


def test_threads_filing_fresh_keys_lose_nothing(fns):
    threads, keys, rounds = 8, 2000, 3
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for round_ in range(rounds):
            flows = [Color((round_, i)) for i in range(keys)]
            start = threading.Barrier(threads)

            def work():
                start.wait()
                for flow in flows:
                    native.set_flow_id(flow)
                    fns["run_with"]("fid")
                native.set_flow_id(None)

            workers = [threading.Thread(target=work) for _ in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            measured = drain()
            assert sum(a.total_calls for a in measured.values()) == threads * keys
            assert len(measured) == keys
    finally:
        sys.setswitchinterval(previous)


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
