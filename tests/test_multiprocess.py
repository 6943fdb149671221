"""Statistics shared by the processes of one service through a directory.

The unit tests fork children that measure and end in each of the ways a
worker ends; the server tests run gunicorn (sync and uvicorn workers) and
read /metrics from whichever worker answers, and once through a real
Prometheus server.
"""

import atexit
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import time

import pytest
from export_helpers import (  # noqa: F401 (fixtures)
    APPS,
    first_answer,
    free_port,
    get,
    gunicorn,
    gunicorn_options,
    needs,
    prometheus_server,
    query,
)

import zel_sdk
from zel_sdk import multiprocess
from zel_sdk._hub import HUB

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")



@zel_sdk.monitored("mp.work")
def work(fail=False):
    if fail:
        raise KeyError("x")


def calls_of(records, function_id="mp.work"):
    return sum(record.calls for record in records if record.function_id == function_id)


def child(body):
    """Fork a child that runs ``body`` and ends as a process does; returns its pid."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports by its status
        code = 3
        try:
            signal.alarm(60)
            body()
            code = 0
        finally:
            # The exit functions, as at a worker's normal end (a test
            # process's child must not unwind into the test runner).
            atexit._run_exitfuncs()
            os._exit(code)
    return pid


def twenty_calls():
    for _ in range(20):
        work()


def wait(pid):
    _, status = os.waitpid(pid, 0)
    return status


class TestDirectory:
    def test_children_ending_normally_are_summed_exactly(self, tmp_path):
        zel_sdk.start(interval=60, multiprocess_dir=str(tmp_path))

        def body():
            for _ in range(250):
                work()
            try:
                work(fail=True)
            except KeyError:
                pass

        pids = [child(body) for _ in range(4)]
        for _ in range(7):
            work()
        assert all(wait(pid) == 0 for pid in pids)
        reader = multiprocess.MultiProcessReader(tmp_path)
        records = reader.collect()
        assert calls_of(records) == 4 * 251 + 7
        errors = [r for r in records if r.function_id == "mp.work" and r.exceptions]
        assert sum(count for r in errors for _, count in r.exceptions) == 4
        # Four ended children and this process.
        assert reader.processes == 5
        names = sorted(os.listdir(tmp_path))
        assert names == [".lock", "retired.json"] + sorted(
            n for n in names if n.startswith("zel-%d-" % os.getpid())
        )

    def test_a_killed_process_keeps_what_it_wrote(self, tmp_path):
        zel_sdk.start(interval=60, multiprocess_dir=str(tmp_path))
        ready_r, ready_w = os.pipe()

        def body():
            for _ in range(100):
                work()
            HUB.write_shared()
            for _ in range(5):
                work()  # measured after the last write: lost with the process
            os.write(ready_w, b"x")
            time.sleep(60)

        pid = child(body)
        assert os.read(ready_r, 1) == b"x"
        os.kill(pid, signal.SIGKILL)
        wait(pid)
        reader = multiprocess.MultiProcessReader(tmp_path)
        assert calls_of(reader.collect()) == 100
        # Folded into the retired total: the count stays, the files go.
        assert calls_of(reader.collect()) == 100
        assert not [n for n in os.listdir(tmp_path) if n.startswith("zel-%d-" % pid)]

    def test_a_fold_that_died_before_removing_the_files_counts_them_once(self, tmp_path):
        zel_sdk.start(interval=60, multiprocess_dir=str(tmp_path))
        worker = child(twenty_calls)
        assert wait(worker) == 0

        def fold_and_die():
            # The reader dies right after writing the retired total, before
            # removing the ended worker's files.
            multiprocess.MultiProcessReader._remove = lambda self, stem: os.kill(os.getpid(), signal.SIGKILL)
            multiprocess.MultiProcessReader(tmp_path).collect()

        folder = child(fold_and_die)
        assert os.WTERMSIG(wait(folder)) == signal.SIGKILL
        with open(tmp_path / "retired.json") as retired:
            assert [stem.split("-")[1] for stem in json.load(retired)["folded"]] == [str(worker)]
        assert [n for n in os.listdir(tmp_path) if n.startswith("zel-%d-" % worker)]
        reader = multiprocess.MultiProcessReader(tmp_path)
        assert calls_of(reader.collect()) == 20
        assert not [n for n in os.listdir(tmp_path) if n.startswith(("zel-%d-" % worker, "zel-%d-" % folder))]
        assert calls_of(reader.collect()) == 20

    def test_multiprocessing_children_flush_at_their_end(self, tmp_path):
        zel_sdk.start(interval=60, multiprocess_dir=str(tmp_path))
        context = multiprocessing.get_context("fork")
        pool = context.Pool(3)
        pool.map(_pooled, range(300))
        pool.close()  # workers end as they do when their work is done
        pool.join()
        reader = multiprocess.MultiProcessReader(tmp_path)
        assert calls_of(reader.collect()) == 300

    def test_counts_never_go_back_while_processes_come_and_go(self, tmp_path):
        zel_sdk.start(interval=0.01, multiprocess_dir=str(tmp_path))
        reader = multiprocess.MultiProcessReader(tmp_path)
        seen = [0]
        running = []
        for _ in range(30):
            running.append(child(twenty_calls))
            if len(running) > 3:
                assert wait(running.pop(0)) == 0
            count = calls_of(reader.collect())
            assert count >= seen[-1]
            seen.append(count)
        for pid in running:
            assert wait(pid) == 0
        assert calls_of(reader.collect()) == 30 * 20
        # One pair of files per live process (this one), the retired total
        # and the directory lock.
        # (A write in progress has a temporary file of its own beside them.)
        assert len([n for n in os.listdir(tmp_path) if not n.endswith(".tmp")]) == 4

    def test_identities_survive_the_files(self, tmp_path):
        zel_sdk.start(interval=60, multiprocess_dir=str(tmp_path))
        odd = os.fsdecode(b"tenant_\xff")
        with zel_sdk.flow(odd):
            work()
        with zel_sdk.flow(42):
            work()
        records = multiprocess.MultiProcessReader(tmp_path).collect()
        flows = sorted(str(r.flow_id) for r in records if r.function_id == "mp.work")
        assert flows == sorted(["42", odd])
        own = [r for r in zel_sdk.collect() if r.function_id == "mp.work"]
        assert {r.caller for r in records if r.function_id == "mp.work"} == {r.caller for r in own}

    def test_undecodable_and_unprintable_identities_break_no_scrape(self, tmp_path):
        pytest.importorskip("prometheus_client")
        from export_helpers import Unprintable
        from prometheus_client import CollectorRegistry, generate_latest
        from prometheus_client.parser import text_string_to_metric_families

        from zel_sdk import prometheus

        zel_sdk.start(interval=60, multiprocess_dir=str(tmp_path))
        registry = CollectorRegistry()
        collector = prometheus.register(registry, flow_label=True)
        try:
            for flow in (os.fsdecode(b"tenant_\xff"), Unprintable(), None):
                with zel_sdk.flow(flow):
                    work()
            text = generate_latest(registry).decode("utf-8")
        finally:
            collector.close()
        flows = {
            sample.labels["flow"]: sample.value
            for family in text_string_to_metric_families(text)
            for sample in family.samples
            if sample.name == "zel_call_duration_seconds_count" and sample.labels["function"] == "mp.work"
        }
        assert flows == {"tenant_\\xff": 1.0, "<unprintable Unprintable>": 1.0, "": 1.0}

    @pytest.mark.parametrize(
        "directory, message",
        [
            ("{tmp}/missing", "does not exist"),
            ("{tmp}/a-file", "does not exist"),
            ("/proc/self", "is not writable"),
        ],
    )
    def test_bad_directories_are_refused_at_start(self, tmp_path, directory, message):
        (tmp_path / "a-file").write_text("")
        with pytest.raises(ValueError, match=message):
            zel_sdk.start(multiprocess_dir=directory.format(tmp=tmp_path))
        assert not zel_sdk.is_running()

    def test_the_environment_names_the_directory(self, tmp_path, monkeypatch):
        monkeypatch.setenv("ZEL_SDK_MULTIPROC_DIR", str(tmp_path / "missing"))
        with pytest.raises(ValueError, match="ZEL_SDK_MULTIPROC_DIR: .*does not exist"):
            zel_sdk.start()
        monkeypatch.setenv("ZEL_SDK_MULTIPROC_DIR", str(tmp_path))
        zel_sdk.start(interval=60)
        work()
        assert calls_of(multiprocess.MultiProcessReader(tmp_path).collect()) == 1


# --- what a reader meets in the directory -----------------------------------------


def ended_stem(directory, pid=4242, token="0123456789ab"):
    """The files of an ended process (an unlocked lock file), without data."""
    stem = "zel-%d-%s" % (pid, token)
    (directory / (stem + ".lock")).write_bytes(b"")
    return stem


def measure_elsewhere_and_here(directory):
    """A forked child's 20 calls, then 7 here: the counts every read must show."""
    zel_sdk.start(interval=60, multiprocess_dir=str(directory))
    assert wait(child(twenty_calls)) == 0
    for _ in range(7):
        work()


class TestHostileFiles:
    @pytest.mark.parametrize(
        "content, why",
        [
            (b"", "empty"),
            (b'{"format": 1, "records": [["mp.wo', "not-json"),
            (b'{"format": 1, "records": [], "pid": "\xff\xfe"}'.replace(b"\\xff\\xfe", b"\xff\xfe"), "not-utf8"),
            (b"[1, 2]", "format"),
            (b'{"format": 2, "records": []}', "format"),
            (b'{"format": 1, "records": [["mp.work", ["f", null], null, "3", 0, 0.0, {}, 0, [], 3]]}', "malformed"),
            (b'{"format": 1, "records": [["mp.work", ["f", null], null, 3, 0, 0.0, {}, 0, [1, -1], 3]]}', "malformed"),
            (b'{"format": 1, "records": [["mp.work"]]}', "malformed"),
            (b'{"format": 1, "records": [], "folded": 7}', "malformed"),
        ],
    )
    def test_an_unreadable_file_is_moved_aside_and_the_rest_counted(self, tmp_path, caplog, content, why):
        stem = ended_stem(tmp_path)
        (tmp_path / (stem + ".json")).write_bytes(content)
        measure_elsewhere_and_here(tmp_path)
        reader = multiprocess.MultiProcessReader(tmp_path)
        with caplog.at_level("WARNING", logger="zel_sdk"):
            for _ in range(3):
                assert calls_of(reader.collect()) == 27
        assert (tmp_path / (stem + ".json.unreadable-" + why)).read_bytes() == content
        assert not (tmp_path / (stem + ".json")).exists()
        assert not (tmp_path / (stem + ".lock")).exists()
        said = [r.getMessage() for r in caplog.records if stem in r.getMessage()]
        assert len(said) == 1 and why in said[0], said

    def test_an_unreadable_retired_total_is_moved_aside(self, tmp_path, caplog):
        (tmp_path / "retired.json").write_bytes(b'{"format": 1, "recor')
        measure_elsewhere_and_here(tmp_path)
        with caplog.at_level("WARNING", logger="zel_sdk"):
            assert calls_of(multiprocess.MultiProcessReader(tmp_path).collect()) == 27
        assert (tmp_path / "retired.json.unreadable-not-json").exists()
        assert any("retired.json" in r.getMessage() for r in caplog.records)

    @pytest.mark.parametrize(
        "kind", ["fifo", "socket", "symlink", "fifo-lock", "fifo-directory-lock", "folder-directory-lock"]
    )
    def test_nothing_in_the_directory_blocks_a_reader_or_is_followed(self, tmp_path, kind):
        import socket
        import threading

        stem = ended_stem(tmp_path)
        data = tmp_path / (stem + ".json")
        # A document a symbolic link would lead to: its calls must not count.
        (tmp_path / "elsewhere.json").write_text(
            json.dumps({"format": 1, "records": [["mp.work", ["f", None], None, 500, 500, 500.0, {}, 0, [500], 0]]})
        )
        held = []
        if kind == "fifo":
            os.mkfifo(str(data))
        elif kind == "socket":
            # Bound by a name relative to the folder: the full path may be
            # past the 108 bytes a socket's address holds.
            server = socket.socket(socket.AF_UNIX)
            here = os.getcwd()
            os.chdir(str(tmp_path))
            try:
                server.bind(data.name)
            finally:
                os.chdir(here)
            held.append(server)
        elif kind == "symlink":
            os.symlink(str(tmp_path / "elsewhere.json"), str(data))
        elif kind == "fifo-lock":
            (tmp_path / (stem + ".lock")).unlink()
            os.mkfifo(str(tmp_path / (stem + ".lock")))
        elif kind == "fifo-directory-lock":
            os.mkfifo(str(tmp_path / ".lock"))
        else:
            os.mkdir(str(tmp_path / ".lock"))
        measure_elsewhere_and_here(tmp_path)
        outcome = []
        reader = threading.Thread(
            target=lambda: outcome.append(calls_of(multiprocess.MultiProcessReader(tmp_path).collect())), daemon=True
        )
        reader.start()
        reader.join(20)
        for sock in held:
            sock.close()
        assert outcome == [27]

    def test_a_reader_that_may_only_read(self, tmp_path):
        import tempfile

        # In /tmp itself: the reader runs as another user, who may not pass
        # through a private TMPDIR on the way to the directory.
        shared = tempfile.mkdtemp(prefix="zel-ro-", dir="/tmp")
        try:
            os.chmod(shared, 0o755)
            measure_elsewhere_and_here(shared)
            # A process that ended (its totals not folded yet) and a fold that
            # was cut short: its files are in the retired total already.
            assert wait(child(twenty_calls)) == 0
            multiprocess.MultiProcessReader(shared).collect()
            assert wait(child(twenty_calls)) == 0
            HUB.sharing.flush()
            for name in os.listdir(shared):
                os.chmod(os.path.join(shared, name), 0o644)
            script = (
                "import os, sys\n"
                "from zel_sdk import multiprocess\n"
                "os.setgid(65534); os.setuid(65534)\n"
                "records = multiprocess.MultiProcessReader(sys.argv[1]).collect()\n"
                "print(sum(r.calls for r in records if r.function_id == 'mp.work'))\n"
            )
            if os.geteuid() != 0:
                pytest.skip("needs root to read as another user")
            before = sorted(os.listdir(shared))
            result = subprocess.run(
                [sys.executable, "-c", script, shared], capture_output=True, text=True, timeout=60
            )
            assert (result.returncode, result.stderr) == (0, "")
            assert int(result.stdout) == 67
            assert sorted(os.listdir(shared)) == before  # nothing folded or removed
            assert calls_of(multiprocess.MultiProcessReader(shared).collect()) == 67
        finally:
            HUB.stop(flush=False)
            HUB.unshare(write=False)
            import shutil

            shutil.rmtree(shared, ignore_errors=True)


def test_a_fork_while_another_thread_reads_leaves_the_readers_lock_behind(tmp_path):
    """The child of a fork made while a thread holds the readers' lock keeps
    no copy of it: once that thread lets go, the child reads the directory
    and ends, and the parent's readers read on."""
    import threading

    measure_elsewhere_and_here(tmp_path)
    held, release = threading.Event(), threading.Event()

    def read_slowly():
        with multiprocess._DirectoryLock(str(tmp_path)):
            held.set()
            release.wait(30)

    reader = threading.Thread(target=read_slowly)
    reader.start()
    held.wait(10)
    pid = child(lambda: multiprocess.MultiProcessReader(tmp_path).collect())
    release.set()
    reader.join()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = None
    assert status == 0
    assert calls_of(multiprocess.MultiProcessReader(tmp_path).collect()) == 27


CLOSERANGE_PROGRAM = """
import os, sys
import zel_sdk
from zel_sdk import multiprocess

directory, log_path = sys.argv[1], sys.argv[2]
zel_sdk.start(interval=60, multiprocess_dir=directory)

@zel_sdk.monitored("cr.work")
def work():
    pass

for _ in range(5):
    work()
multiprocess.MultiProcessReader(directory).collect()  # written once
os.closerange(3, 256)
log = open(log_path, "a")
pid = os.fork()
if pid == 0:
    for _ in range(3):
        work()
    # A reader here finds the parent's lock gone and folds its files.
    multiprocess.MultiProcessReader(directory).collect()
    log.write("child\\n")
    log.flush()
    sys.exit(0)
_, status = os.waitpid(pid, 0)
for _ in range(2):
    work()
log.write("parent %d\\n" % status)
log.flush()
"""


def test_a_program_that_closes_the_lock_descriptor(tmp_path):
    log = tmp_path / "program.log"
    shared = tmp_path / "shared"
    shared.mkdir()
    result = subprocess.run(
        [sys.executable, "-c", CLOSERANGE_PROGRAM, str(shared), str(log)],
        capture_output=True, text=True, timeout=60,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert log.read_text() == "child\nparent 0\n"
    records = multiprocess.MultiProcessReader(shared).collect()
    assert calls_of(records, "cr.work") == 10
    for name in os.listdir(shared):
        assert os.path.getsize(os.path.join(shared, name)) == 0 or not name.endswith(".lock")


def test_the_lock_descriptor_is_not_inherited(tmp_path):
    zel_sdk.start(interval=60, multiprocess_dir=str(tmp_path))
    fd = HUB.sharing._member._lock_fd
    assert fd >= 0 and not os.get_inheritable(fd)
    import fcntl

    assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC


def _pooled(i):
    work()
    return i


# --- real pre-fork servers ------------------------------------------------------


def metric_calls(text):
    from prometheus_client.parser import text_string_to_metric_families

    total = 0.0
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if sample.name == "zel_call_duration_seconds_count" and sample.labels["function"] == "prefork.handle":
                total += sample.value
    return total


def settled(base, expected, timeout=20):
    """Read /metrics until the sum reaches ``expected``: every worker writes
    within an interval (more on a loaded machine), and no read may ever show
    more than was called."""
    deadline = time.monotonic() + timeout
    while True:
        seen = metric_calls(get(base + "/metrics"))
        assert seen <= expected
        if seen == expected or time.monotonic() > deadline:
            return seen
        time.sleep(0.1)


def requests(base, count):
    """``count`` answered requests. A worker that a recycling server stops
    may reset a connection it has accepted but not read from (uvicorn's
    worker does): that request was never handled, and is sent again."""
    for _ in range(count):
        for attempt in range(5):
            try:
                get(base + "/work")
                break
            except ConnectionResetError:
                if attempt == 4:
                    raise
                time.sleep(0.05)


SERVERS = {
    "sync": ("-w", "3"),
    "sync-preload": ("-w", "3", "--preload"),
    "sync-recycled": ("-w", "3", "--max-requests", "40", "--max-requests-jitter", "15"),
    "sync-preload-recycled": ("-w", "3", "--preload", "--max-requests", "40", "--max-requests-jitter", "15"),
    "uvicorn": ("-w", "3", "-k", "uvicorn.workers.UvicornWorker"),
    "uvicorn-recycled": ("-w", "3", "-k", "uvicorn.workers.UvicornWorker", "--max-requests", "40"),
}


@pytest.mark.slow
@pytest.mark.parametrize("server", sorted(SERVERS))
def test_every_read_of_metrics_is_exact(gunicorn, server):
    if "uvicorn" in server:
        needs("uvicorn.workers")
    app = "prefork_app:asgi" if "uvicorn" in server else "prefork_app:app"
    base, directory, _ = gunicorn(*SERVERS[server], app=app)
    # Under recycling, requests go on until three workers have come and gone
    # (a uvicorn worker looks at its count only every tenth of a second, so
    # a fast client can send 300 before the first one ends).
    sent = 0
    while sent < 300 or ("recycled" in server and retired_processes(directory) < 3):
        assert sent < 3000, "the workers were not recycled"
        requests(base, 100)
        sent += 100
        # The last interval's calls written by every worker; the read also
        # files the ended workers' counts in the retired total.
        assert settled(base, float(sent)) == sent
    reads = [metric_calls(get(base + "/metrics")) for _ in range(12)]
    assert reads == [float(sent)] * 12
    if "recycled" in server:
        # The files left are the live processes' (three workers and the
        # master, give or take one being replaced right now).
        live = [n for n in os.listdir(directory) if n.endswith(".lock") and n.startswith("zel-")]
        assert len(live) <= 6


def retired_processes(directory):
    """How many ended processes the retired total holds."""
    try:
        return json.loads((directory / "retired.json").read_text())["processes"]
    except FileNotFoundError:
        return 0


@pytest.mark.slow
def test_a_killed_worker_loses_at_most_its_last_interval(gunicorn):
    base, directory, master = gunicorn("-w", "2")
    requests(base, 100)
    assert settled(base, 100.0) == 100.0
    workers = {int(n.split("-")[1]) for n in os.listdir(directory) if n.startswith("zel-") and n.endswith(".lock")}
    workers.discard(master.pid)
    for pid in workers:
        os.kill(pid, signal.SIGKILL)
    time.sleep(1.5)  # gunicorn starts new workers
    requests(base, 20)
    assert settled(base, 120.0) == 120.0


@pytest.mark.slow
def test_prometheus_sees_no_reset_through_recycling(gunicorn, prometheus_server):
    base, _, _ = gunicorn("-w", "3", "--max-requests", "30", "--max-requests-jitter", "10")
    server = prometheus_server(base[len("http://") :])
    sent = 0
    deadline = time.monotonic() + 12
    while time.monotonic() < deadline:
        requests(base, 25)
        sent += 25
        time.sleep(0.3)
    time.sleep(3)
    expression = 'sum(zel_call_duration_seconds_count{function="prefork.handle"})'
    total = query(server, expression)
    assert float(total[0]["value"][1]) == sent
    resets = query(server, 'sum(resets(zel_call_duration_seconds_count{function="prefork.handle"}[5m]))')
    assert float(resets[0]["value"][1]) == 0


# --- python -m zel_sdk run: every process of the program ------------------------

POOL_PROGRAM = """
import multiprocessing, os, sys

def work(i):
    return i * 2

if __name__ == "__main__":
    pool = multiprocessing.get_context("fork").Pool(3)
    # Flushed, or the forked child's exit writes it once more.
    print(sum(pool.map(work, range(90))), flush=True)
    pool.close()
    pool.join()
    pid = os.fork()
    if pid == 0:
        for i in range(5):
            work(i)
        sys.exit(0)
    os.waitpid(pid, 0)
    work(1)
"""


def run_report(tmp_path, *arguments, **popen):
    report = tmp_path / "report.json"
    process = subprocess.run(
        [sys.executable, "-m", "zel_sdk", "run", "-o", str(report)] + list(arguments),
        capture_output=True,
        text=True,
        timeout=120,
        **popen,
    )
    return process, (json.loads(report.read_text()) if report.exists() else None)


def test_run_reports_the_programs_forked_processes(tmp_path):
    program = tmp_path / "pooled.py"
    program.write_text(POOL_PROGRAM)
    process, document = run_report(tmp_path, "--include", "__main__", str(program))
    assert process.returncode == 0, process.stderr
    assert process.stdout == "8010\n"
    (work_,) = [f for f in document["functions"] if f["function_id"] == "__main__.work"]
    # 90 in the pool's workers, 5 in the forked child, 1 here.
    assert work_["calls"] == 96
    assert document["process"]["processes"] >= 3


@pytest.mark.slow
def test_run_reports_every_gunicorn_worker(tmp_path):
    needs("gunicorn")
    port = free_port()
    report = tmp_path / "report.json"
    env = dict(os.environ, PYTHONPATH=str(APPS))
    server = subprocess.Popen(
        [sys.executable, "-m", "zel_sdk", "run", "-o", str(report), "--include", "plain_app",
         "-m", "gunicorn", "-w", "3", "-b", "127.0.0.1:%d" % port, *gunicorn_options(), "plain_app:app"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=str(tmp_path),
    )
    try:
        base = "http://127.0.0.1:%d" % port
        pids = {first_answer(base + "/first", server).split()[1]}
        pids |= {get(base + "/work").split()[1] for _ in range(119)}
    finally:
        server.send_signal(signal.SIGTERM)
        _, errors = server.communicate(timeout=60)
    assert server.returncode == 0, errors
    document = json.loads(report.read_text())
    (handle,) = [f for f in document["functions"] if f["function_id"] == "plain_app.handle"]
    assert handle["calls"] == 120
    # The workers that served requests; the master measured nothing.
    assert document["process"]["processes"] == len(pids)


@pytest.mark.slow
def test_many_recycles_keep_the_directory_bounded(gunicorn):
    base, directory, _ = gunicorn("-w", "2", "--max-requests", "5")
    for burst in range(8):
        requests(base, 50)
        time.sleep(0.3)
        assert metric_calls(get(base + "/metrics")) >= 50 * burst
    assert settled(base, 400.0) == 400.0
    # About 80 workers came and went; what stays is the live ones' files
    # (two workers and the master), the retired total and the lock.
    names = os.listdir(directory)
    assert len([n for n in names if n.endswith(".lock") and n.startswith("zel-")]) <= 3
    assert len(names) <= 3 * 2 + 2


FORKING = """
import os, sys, threading, warnings
# Every warning on stderr ("error" would hide the fork's: the interpreter
# clears what its warning raises).
warnings.simplefilter("always")
import zel_sdk

@zel_sdk.monitored("fork.work")
def work():
    pass

zel_sdk.start(interval=0.01)
for _ in range(20):
    work()
    pid = os.fork()
    if pid == 0:
        work()
        os._exit(0 if threading.active_count() == 2 else 5)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
assert [t.name for t in threading.enumerate()].count("zel_sdk-collector") == 1
print(sum(r.calls for r in zel_sdk.collect() if r.function_id == "fork.work"))
"""


def test_forking_with_the_collector_running_warns_nothing():
    # From 3.12 on a fork with other threads running warns; the collector's
    # thread is ended before each fork and started again after it.
    result = subprocess.run([sys.executable, "-c", FORKING], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "20\n"
