"""A clean start after fork: reset_after_fork and the forked children."""

import json
import multiprocessing
import os
import subprocess
import sys
import threading
import weakref

import pytest

import zel_sdk.native as native

from helpers import (
    References,
    Token,
    active_dict,
    gc_disabled,
    measured_call,
    report_from_fork,
    with_failing_allocation,
)


# -- reset_after_fork in this process ---------------------------------------


def test_reset_after_fork_starts_over(fresh_module):
    module = fresh_module
    swap = module.get_and_swap_aggregations
    module.set_zel_running_mode(2)
    types = module.Monitor, module.Aggregation, module.SketchData
    code = compile("pass", "<reset>", "exec")
    module.mark_linked_code(code)

    held = swap()
    held["kept"] = 1
    only_module = swap()
    dropped = Token()
    only_module["dropped"] = dropped
    dropped = weakref.ref(dropped)
    del only_module
    measured_call(module, "discarded")  # lands in `held`, which is active again

    flow_id = Token()
    with References(flow_id) as refs:
        module.set_flow_id(flow_id)

        assert module.reset_after_fork() is None

        assert dropped() is None
        assert held.pop("kept") == 1
        assert len(held) == 1 and type(next(iter(held.values()))) is module.Aggregation

        first, second, third = swap(), swap(), swap()
        assert first == {} and second == {}
        assert first is not second and first is third
        assert first is not held and second is not held

        assert module.get_flow_id() is None
        assert refs.gained() == [0]
    module.set_flow_id("after-reset")
    assert module.get_flow_id() == "after-reset"
    module.set_flow_id(None)

    assert module.get_zel_running_mode() == 2
    assert (module.Monitor, module.Aggregation, module.SketchData) == types
    assert module.check_linked_code(code) is True


def reset_with_failing_allocation(reset, nth):
    """Run ``reset`` with allocation ``nth`` failing, the collector off and the
    dict free list empty, so that each new dict is an allocation of its own."""
    with gc_disabled():
        spare = [{} for _ in range(200)]
        try:
            return with_failing_allocation(nth, reset)
        finally:
            del spare


@pytest.mark.parametrize("failing", [0, 1], ids=["first-dict", "second-dict"])
def test_reset_that_cannot_make_its_dicts_keeps_the_old_ones(fresh_module, failing):
    module = fresh_module
    swap = module.get_and_swap_aggregations
    module.set_zel_running_mode(2)
    active = swap()
    inactive = swap()
    active["kept"] = 1
    flow_id = Token()
    module.set_flow_id(flow_id)
    reset = module.reset_after_fork

    with pytest.raises(MemoryError):
        reset_with_failing_allocation(reset, failing)

    assert swap() is active and active == {"kept": 1}
    assert swap() is inactive
    assert module.get_flow_id() is flow_id
    assert module.get_zel_running_mode() == 2

    assert reset() is None
    assert swap() is not active
    module.set_flow_id(None)


def test_reset_that_cannot_make_a_new_flow_key(fresh_module):
    module = fresh_module
    swap = module.get_and_swap_aggregations
    active = swap()
    active["old"] = 1
    flow_id = Token()
    reset = module.reset_after_fork

    with References(flow_id) as refs:
        module.set_flow_id(flow_id)
        with pytest.raises(RuntimeError) as info:
            # The two new dicts are the first two allocations, the key the third.
            reset_with_failing_allocation(reset, 2)
        assert str(info.value) == "Failed to create TLS key for flow_id"
        assert refs.gained() == [0]

    assert module.get_flow_id() is None
    with pytest.raises(RuntimeError, match=r"^TLS key not initialized$"):
        module.set_flow_id(flow_id)
    first, second = swap(), swap()
    assert first == {} and second == {}
    assert first is not active and second is not active

    assert reset() is None
    module.set_flow_id("new-key")
    assert module.get_flow_id() == "new-key"
    module.set_flow_id(None)


def test_reset_leaves_other_threads_flow_ids_alone(fresh_module):
    module = fresh_module
    token = Token()
    stored, reset_done = threading.Event(), threading.Event()
    seen = []

    def worker():
        module.set_flow_id(token)
        stored.set()
        reset_done.wait(timeout=60)
        seen.append(module.get_flow_id())

    with References(token) as refs:
        thread = threading.Thread(target=worker)
        thread.start()
        try:
            assert stored.wait(timeout=60)
            module.reset_after_fork()
            # The old key is gone; the worker's slot keeps its reference.
            assert refs.gained() == [1]
        finally:
            reset_done.set()
            thread.join()
    assert seen == [None]


# -- forked children -----------------------------------------------------------


def child_view():
    dicts = [native.get_and_swap_aggregations(), native.get_and_swap_aggregations()]
    flow_id = native.get_flow_id()
    native.set_flow_id("child-flow")
    return {
        "dicts": [sorted(repr(key) for key in d) for d in dicts],
        "distinct": dicts[0] is not dicts[1],
        "flow_id": repr(flow_id),
        "flow_id_set": native.get_flow_id(),
        "mode": native.get_zel_running_mode(),
    }


def report_from_multiprocessing(view):
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    process = context.Process(target=lambda: sender.send(view()))
    process.start()
    sender.close()
    try:
        report = receiver.recv()
    finally:
        process.join()
    assert process.exitcode == 0
    return report


@pytest.fixture
def parent_state():
    """The imported module measuring, with a flow id and an entry in its active dict."""
    native.set_zel_running_mode(2)
    native.set_flow_id("parent-flow")
    active = active_dict()
    active["parent-key"] = "parent-value"
    measured_call(native, "parent-measured")
    return active


@pytest.mark.parametrize("start", [report_from_fork, report_from_multiprocessing], ids=["os.fork", "multiprocessing"])
def test_forked_child_starts_clean(parent_state, start):
    report = start(child_view)
    assert report == {
        "dicts": [[], []],
        "distinct": True,
        "flow_id": "None",
        "flow_id_set": "child-flow",
        "mode": 2,
    }
    # The parent keeps everything.
    assert native.get_flow_id() == "parent-flow"
    assert parent_state["parent-key"] == "parent-value"
    assert any(type(value) is native.Aggregation for value in parent_state.values())


FAILING_RESOURCE = r"""
import json, os, sys
import zel_sdk.native as native
from zel_sdk.forkable import after_fork_in_child

ran = []

def failing():
    raise RuntimeError("resource failed on purpose")

after_fork_in_child.register_resource(lambda: ran.append("before"))
after_fork_in_child.register_resource(failing)
after_fork_in_child.register_resource(lambda: ran.append("after"))
native.set_flow_id("parent-flow")

read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    os.write(write_end, json.dumps({"ran": ran, "flow_id": repr(native.get_flow_id())}).encode())
    os._exit(0)
os.close(write_end)
with os.fdopen(read_end) as pipe:
    child = json.loads(pipe.read())
_, status = os.waitpid(pid, 0)
print(json.dumps({"child": child, "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1,
                  "parent_ran": ran, "parent_flow_id": native.get_flow_id()}))
"""


def test_failing_fork_resource_does_not_stop_the_others(run_python):
    result = run_python(FAILING_RESOURCE)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report == {
        "child": {"ran": ["before", "after"], "flow_id": "None"},
        "exit": 0,
        "parent_ran": [],
        "parent_flow_id": "parent-flow",
    }
    assert "resource failed on purpose" in result.stderr


# -- forks made by threads, with the collector running ----------------------

FORKED_BY_A_THREAD = r"""
import os, sys, threading, time
import zel_sdk
from zel_sdk import multiprocess

rounds = []
zel_sdk.start(interval=0.02, exporters=[lambda records: rounds.append(os.getpid())],
              multiprocess_dir=sys.argv[1])

@zel_sdk.monitored("fork.work")
def work():
    pass

children = []

def fork_one():
    pid = os.fork()
    if pid == 0:
        for _ in range(3):
            work()
        # The child ends when this thread's function ends (SystemExit ends a
        # thread quietly).
        raise SystemExit
    children.append(pid)

# A fork storm: 4 threads, each forking 5 children, and the main thread
# forking 10 of its own meanwhile (or waiting for them).
threads = [threading.Thread(target=lambda: [fork_one() for _ in range(5)]) for _ in range(4)]
for thread in threads:
    thread.start()
if sys.argv[4] == "main-forks-too":
    for _ in range(10):
        pid = os.fork()
        if pid == 0:
            for _ in range(3):
                work()
            raise SystemExit  # its last round at exit
        children.append(pid)
for thread in threads:
    thread.join()
if os.getpid() != int(sys.argv[2]):
    raise SystemExit  # never reached in a child: its thread returned above
# The main thread waits, as a server's does: the collector must run meanwhile.
before = len(rounds)
threading.Event().wait(1.0)
print("rounds", len(rounds) - before)
deadline = time.monotonic() + 30
ended = 0
for pid in children:
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            ended += status == 0
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
print("ended", ended)
records = multiprocess.MultiProcessReader(sys.argv[1]).collect()
print("calls", sum(r.calls for r in records if r.function_id == "fork.work"))
"""


@pytest.mark.skipif(
    bool(os.environ.get("ZEL_SANITIZER")),
    reason="the address sanitizer's allocator is not fork-safe: a child forked while another thread "
    "allocates waits on its lock for ever",
)
@pytest.mark.parametrize("main", ["main-waits", "main-forks-too"])
def test_forks_made_by_threads_keep_the_collector_running_and_let_children_end(tmp_path, main):
    shared = tmp_path / "shared"
    shared.mkdir()
    script = tmp_path / "storm.py"
    script.write_text(FORKED_BY_A_THREAD)
    # The script knows its own pid from its parent's view: it is this Popen's.
    process = subprocess.Popen(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c",
         "import os, sys; sys.argv[2] = str(os.getpid()); exec(open(sys.argv[3]).read())",
         str(shared), "0", str(script), main],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    out, err = process.communicate(timeout=100)
    assert process.returncode == 0, err
    lines = dict(line.split() for line in out.splitlines())
    # 50 rounds were due in the second the main thread waited.
    assert int(lines["rounds"]) >= 10, out
    children = 30 if main == "main-forks-too" else 20
    assert int(lines["ended"]) == children, out
    assert int(lines["calls"]) == 3 * children, out


HELD_FORK = r"""
import json, logging, os, sys, threading, time

# A fork held between the package's before-fork hook and the fork itself
# (before-fork hooks run last registered first; logging's, which takes its
# lock until the fork is over, is registered before this one).
gate, held = threading.Event(), threading.Event()

def hold():
    if threading.current_thread().name == sys.argv[1]:
        held.set()
        gate.wait()

os.register_at_fork(before=hold)
import zel_sdk

zel_sdk.start(interval=3600)

def running():
    return any(t.name == "zel_sdk-collector" for t in threading.enumerate())

def fork_and_reap():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)

seen = {}

def meanwhile():
    held.wait()
    seen["held"] = running()
    other = threading.Thread(target=fork_and_reap)
    other.start()
    other.join()
    seen["another fork over"] = running()
    gate.set()

if sys.argv[1] == "MainThread":
    watcher = threading.Thread(target=meanwhile)
    watcher.start()
    fork_and_reap()
    watcher.join()
else:
    forker = threading.Thread(target=fork_and_reap, name="forker")
    forker.start()
    meanwhile()
    forker.join()
deadline = time.monotonic() + 10
while not running() and time.monotonic() < deadline:
    time.sleep(0.001)
seen["both over"] = running()
print(json.dumps(seen, sort_keys=True))
"""


@pytest.mark.parametrize("holder", ["MainThread", "forker"])
def test_the_collector_comes_back_once_the_last_fork_under_way_is_over(holder):
    # Another thread's fork begins and ends while the first is under way: the
    # collector must not run again under the first one.
    result = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", HELD_FORK, holder],
        capture_output=True, text=True, timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout) == {"held": False, "another fork over": False, "both over": True}


MAIN_THREAD_FORKS = r"""
import multiprocessing, os, sys, threading, time, warnings
# Every warning on stderr ("error" would hide the fork's: the interpreter
# clears what its warning raises).
warnings.simplefilter("always")
import zel_sdk

rounds = []
zel_sdk.start(interval=0.2, exporters=[lambda records: rounds.append(1)])

def by_forkpty():
    pid, fd = os.forkpty()
    if pid == 0:
        os._exit(0)
    status = os.waitpid(pid, 0)[1]
    os.close(fd)
    return status

def by_multiprocessing():
    process = multiprocessing.get_context("fork").Process(target=int)
    process.start()
    process.join()
    return process.exitcode

fork = globals()["by_" + sys.argv[1]]
for _ in range(20):
    assert fork() == 0
# The collector runs again, once.
deadline = time.monotonic() + 30
while not rounds and time.monotonic() < deadline:
    time.sleep(0.01)
print(len(rounds) > 0, [t.name for t in threading.enumerate()].count("zel_sdk-collector"))
"""


@pytest.mark.parametrize("way", ["forkpty", "multiprocessing"])
def test_forks_made_by_the_main_thread_warn_nothing_and_leave_the_collector_running(way):
    # From 3.12 on a fork while other threads run warns (from 3.13 on after
    # the fork's hooks, which must not have started the collector again).
    result = subprocess.run(
        [sys.executable, "-c", MAIN_THREAD_FORKS, way], capture_output=True, text=True, timeout=120
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "True 1\n"
