"""Set-up without code: the console script, settings from the environment,
every process of a program set up through a sitecustomize, and a push at exit.

The programs run here are ordinary ones: a stdlib module run with -m, a
multiprocessing program using spawn, a gunicorn app, a batch script; each
is checked for its own output and status and for the numbers that arrived.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from export_helpers import (  # noqa: F401 (fixtures)
    APPS,
    first_answer,
    free_port,
    get,
    gunicorn_options,
    needs,
    pushgateway,
    receiver,
    silent_receiver,
)

SCRIPT = Path(sys.executable).with_name("zel-sdk")


def zel_sdk(*arguments, env=None, cwd=None, timeout=120, **popen):
    """Run the console script with ``arguments``."""
    return subprocess.run(
        [str(SCRIPT)] + list(arguments),
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, **(env or {})),
        cwd=cwd,
        **popen,
    )


def python(*arguments, env=None, cwd=None):
    return subprocess.run(
        [sys.executable] + list(arguments),
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, **(env or {})),
        cwd=cwd,
    )


def pushed_samples(gateway, function_id):
    """The call counts of ``function_id`` a Pushgateway holds, as samples."""
    from prometheus_client.parser import text_string_to_metric_families

    return [
        s
        for family in text_string_to_metric_families(get(gateway + "/metrics"))
        for s in family.samples
        if s.name == "zel_call_duration_seconds_count" and s.labels.get("function") == function_id
    ]


@pytest.fixture
def busy_port():
    """A loopback port something else listens on."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        yield taken.getsockname()[1]


def calls_in(report_text, function_id):
    """Calls of ``function_id`` in a JSON report."""
    document = json.loads(report_text)
    return sum(f["calls"] for f in document["functions"] if f["function_id"] == function_id)


class TestSettings:
    def test_instrument_refuses_a_bad_value_before_the_program_runs(self, tmp_path):
        marker = tmp_path / "ran"
        result = zel_sdk(
            "instrument", "--", sys.executable, "-c", "open(%r, 'w')" % str(marker),
            env={"ZEL_SDK_KEY_LIMIT": "many"},
        )
        assert result.returncode == 2
        assert "ZEL_SDK_KEY_LIMIT='many': not a whole number" in result.stderr
        assert not marker.exists()

    @pytest.mark.parametrize("command", ["instrument", "run"])
    @pytest.mark.parametrize("case", ["clock", "address", "busy-port", "exit-timeout"])
    def test_both_commands_refuse_a_bad_setting_before_the_program_runs(self, tmp_path, busy_port, command, case):
        env, options, says = {
            "clock": ({"ZEL_CLOCK": "bogus"}, [], "ZEL_CLOCK='bogus': must be monotonic or tsc"),
            "address": ({"ZEL_SDK_PROMETHEUS_ADDR": "not an address"}, ["--prometheus-port", "0"],
                        "ZEL_SDK_PROMETHEUS_ADDR='not an address': not an IPv4 or IPv6 address or a host name"),
            "busy-port": ({}, ["--prometheus-port", str(busy_port), "--prometheus-addr", "127.0.0.1"],
                          "ZEL_SDK_PROMETHEUS_PORT=%d on ZEL_SDK_PROMETHEUS_ADDR='127.0.0.1': " % busy_port),
            "exit-timeout": ({}, ["--exit-timeout", "-1"], "ZEL_SDK_EXIT_TIMEOUT='-1.0': must be between"),
        }[case]
        marker = tmp_path / "ran"
        (tmp_path / "prog.py").write_text("open(%r, 'w')\n" % str(marker))
        if command == "instrument":
            arguments = ["instrument"] + options + ["--", sys.executable, "prog.py"]
        else:
            arguments = ["run"] + options + ["prog.py"]
        result = zel_sdk(*arguments, env=env, cwd=str(tmp_path))
        assert result.returncode == 2, result.stderr
        assert says in result.stderr
        assert not marker.exists()

    @pytest.mark.parametrize("case", ["clock", "address", "busy-port"])
    def test_a_failed_set_up_leaves_nothing_running(self, tmp_path, busy_port, case):
        from zel_sdk._cli import startup

        env, says = {
            "clock": ({"ZEL_CLOCK": "bogus"}, "ZEL_CLOCK='bogus'"),
            "address": ({"ZEL_SDK_PROMETHEUS_ADDR": "not an address", "ZEL_SDK_PROMETHEUS_PORT": "0"},
                        "ZEL_SDK_PROMETHEUS_ADDR='not an address'"),
            "busy-port": ({"ZEL_SDK_PROMETHEUS_PORT": str(busy_port), "ZEL_SDK_PROMETHEUS_ADDR": "127.0.0.1"},
                          "ZEL_SDK_PROMETHEUS_PORT=%d on ZEL_SDK_PROMETHEUS_ADDR='127.0.0.1'" % busy_port),
        }[case]
        shared = tmp_path / "shared"
        shared.mkdir()
        (tmp_path / "worklib.py").write_text("def square(n):\n    return n * n\n")
        # What is running once the program starts: threads, wrappers, and
        # whether a process it starts is set up (and says so again).
        (tmp_path / "prog.py").write_text(textwrap.dedent("""
            import subprocess, sys, threading, worklib
            worklib.square(3)
            child = subprocess.run([sys.executable, "-c", "import sys; print('zel_sdk' in sys.modules)"],
                                   stdout=subprocess.PIPE, universal_newlines=True)
            print(type(worklib.square).__name__, sorted(t.name for t in threading.enumerate()), child.stdout.strip())
            sys.exit(5)
        """))
        env = dict(env, PYTHONPATH=startup.SITE_DIRECTORY, ZEL_SDK_INCLUDE="worklib",
                   ZEL_SDK_MULTIPROC_DIR=str(shared), ZEL_SDK_INTERVAL="0.05")
        result = python("prog.py", env=env, cwd=str(tmp_path))
        assert (result.returncode, result.stdout) == (5, "function ['MainThread'] False\n")
        lines = result.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("zel_sdk: not set up in process "), result.stderr
        assert says in lines[0]
        assert list(shared.iterdir()) == []

    def test_a_process_started_with_a_bad_value_runs_unmonitored(self):
        from zel_sdk._cli import startup

        result = python(
            "-c", "print('ran')",
            env={"PYTHONPATH": startup.SITE_DIRECTORY, "ZEL_SDK_INTERVAL": "-3"},
        )
        assert result.returncode == 0 and result.stdout == "ran\n"
        assert "zel_sdk: not set up in process" in result.stderr and "ZEL_SDK_INTERVAL" in result.stderr


@pytest.mark.parametrize("command", ["run", "instrument"])
@pytest.mark.parametrize(
    "target, message",
    [
        ("no.such.module", "--include no.such.module: no module named 'no.such.module' on the program's import path"),
        ("worklib:nope", "--include worklib:nope: module worklib defines no nope"),
        ("worklib:Shelf.nope", "--include worklib:Shelf.nope: class Shelf of module worklib defines no nope"),
    ],
)
def test_both_commands_refuse_an_include_that_names_nothing(tmp_path, command, target, message):
    marker = tmp_path / "ran"
    (tmp_path / "tools").mkdir()
    # The module lies beside the script, which is not the working directory.
    (tmp_path / "tools" / "worklib.py").write_text("def square(n):\n    return n * n\n\nclass Shelf:\n    pass\n")
    (tmp_path / "tools" / "prog.py").write_text("import worklib\nopen(%r, 'w')\n" % str(marker))
    if command == "instrument":
        arguments = ["instrument", "--include", target, "--", sys.executable, "tools/prog.py"]
    else:
        arguments = ["run", "--include", target, "tools/prog.py"]
    result = zel_sdk(*arguments, cwd=str(tmp_path))
    assert result.returncode == 2
    assert message in result.stderr
    assert not marker.exists()
    # What the program can import is not refused.
    arguments[arguments.index(target)] = "worklib:square"
    assert zel_sdk(*arguments, cwd=str(tmp_path)).returncode == 0
    assert marker.exists()


def test_the_console_script_is_the_module():
    assert SCRIPT.exists(), "the console script zel-sdk is not installed beside %s" % sys.executable
    script = zel_sdk("--help")
    module = python("-m", "zel_sdk", "--help")
    assert script.returncode == module.returncode == 0
    assert script.stdout.replace("zel-sdk", "python -m zel_sdk") == module.stdout
    assert "instrument" in script.stdout and "run" in script.stdout


def test_a_stdlib_module_keeps_its_output_and_status(tmp_path):
    (tmp_path / "in.json").write_text('{"b": [1, 2, {"c": null}], "a": "\\u00e9"}')
    (tmp_path / "bad.json").write_text('{"b": [1, 2,')
    for name in ("in.json", "bad.json"):
        plain = python("-m", "json.tool", "--sort-keys", name, cwd=str(tmp_path))
        report = tmp_path / ("report-%s" % name)
        result = zel_sdk(
            "run", "-o", str(report), "--include", "json.decoder", "-m", "json.tool", "--sort-keys", name,
            cwd=str(tmp_path),
        )
        assert (result.returncode, result.stdout) == (plain.returncode, plain.stdout)
        assert result.stderr.startswith(plain.stderr)
        assert calls_in(report.read_text(), "json.decoder.JSONDecoder.decode") == 1
    # Without -o the report is on stderr, never in the program's output.
    result = zel_sdk("run", "--include", "json.decoder", "-m", "json.tool", "in.json", cwd=str(tmp_path))
    assert result.stdout == python("-m", "json.tool", "in.json", cwd=str(tmp_path)).stdout
    assert "json.decoder.JSONDecoder.decode" in result.stderr


SPAWN_PROGRAM = """
import multiprocessing
import sys

import worklib

if __name__ == "__main__":
    pool = multiprocessing.get_context("spawn").Pool(2)
    print(sum(pool.map(worklib.square, range(40))))
    pool.close()
    pool.join()
    print(worklib.square(3))
    sys.exit(4)
"""


def test_run_sums_spawned_workers(tmp_path):
    (tmp_path / "worklib.py").write_text("def square(n):\n    return n * n\n")
    (tmp_path / "spawner.py").write_text(SPAWN_PROGRAM)
    plain = python("spawner.py", cwd=str(tmp_path))
    report = tmp_path / "report.json"
    result = zel_sdk("run", "-o", str(report), "--include", "worklib", "spawner.py", cwd=str(tmp_path))
    assert (result.returncode, result.stdout) == (plain.returncode, plain.stdout) == (4, "20540\n9\n")
    assert calls_in(report.read_text(), "worklib.square") == 41


def test_the_programs_own_sitecustomize_still_runs(tmp_path):
    own = tmp_path / "own"
    own.mkdir()
    (own / "sitecustomize.py").write_text("import os\nos.environ['OWN_SITE'] = 'ran'\n")
    (tmp_path / "worklib.py").write_text("def square(n):\n    return n * n\n")
    # Measured by code object (3.12 and later) or wrapped (before).
    (tmp_path / "prog.py").write_text(
        "import os, worklib\nfrom zel_sdk import native\nfrom zel_sdk._decorator import monitored_id\n"
        "measure = getattr(native, '_code_measured_id', lambda code: None)\n"
        "print(os.environ.get('OWN_SITE'), monitored_id(worklib.square) or measure(worklib.square.__code__))\n"
    )
    shared = tmp_path / "shared"
    shared.mkdir()
    result = zel_sdk(
        "instrument", "--include", "worklib", "--multiprocess-dir", str(shared), "--",
        sys.executable, "prog.py",
        env={"PYTHONPATH": str(own)}, cwd=str(tmp_path),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ran worklib.square\n"
    assert result.stderr == ""


@pytest.mark.slow
def test_a_gunicorn_app_is_measured_in_every_worker(tmp_path):
    needs("gunicorn")
    port, metrics_port = free_port(), free_port()
    server = subprocess.Popen(
        [str(SCRIPT), "instrument", "--include", "plain_app", "--interval", "0.2",
         "--prometheus-port", str(metrics_port), "--prometheus-addr", "127.0.0.1", "--",
         sys.executable, "-m", "gunicorn", "-w", "3", "-b", "127.0.0.1:%d" % port, *gunicorn_options(),
         "plain_app:app"],
        env=dict(os.environ, PYTHONPATH=str(APPS)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=str(tmp_path),
    )
    try:
        base = "http://127.0.0.1:%d" % port
        first_answer(base + "/first", server)
        for _ in range(89):
            get(base + "/work")
        # Every worker writes within an interval; the first process's port
        # reads their sum, which never shows more than was called.
        deadline = time.monotonic() + 20
        while True:
            seen = handled(get("http://127.0.0.1:%d/metrics" % metrics_port))
            assert seen <= 90
            if seen == 90 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
    finally:
        server.send_signal(signal.SIGTERM)
        _, errors = server.communicate(timeout=60)
    assert server.returncode == 0, errors
    assert seen == 90


def handled(text):
    from prometheus_client.parser import text_string_to_metric_families

    return sum(
        s.value
        for family in text_string_to_metric_families(text)
        for s in family.samples
        if s.name == "zel_call_duration_seconds_count" and s.labels["function"] == "plain_app.handle"
    )


BATCH = """
import multiprocessing
import os
import sys

import steps

if __name__ == "__main__":
    for i in range(25):
        steps.step(i)
    pid = os.fork()
    if pid == 0:
        for i in range(5):
            steps.step(i)
        sys.exit(0)
    os.waitpid(pid, 0)
    print("done")
    sys.exit(3)
"""


def test_a_batch_job_pushes_to_the_pushgateway_when_it_ends(tmp_path, pushgateway):
    needs("prometheus_client")
    (tmp_path / "steps.py").write_text("def step(i):\n    return i + 1\n")
    (tmp_path / "batch.py").write_text(textwrap.dedent(BATCH))
    result = zel_sdk(
        "instrument", "--include", "steps", "--pushgateway", pushgateway, "--job", "nightly", "--",
        sys.executable, "batch.py",
        cwd=str(tmp_path),
    )
    assert (result.returncode, result.stdout) == (3, "done\n"), result.stderr
    assert result.stderr == ""
    from prometheus_client.parser import text_string_to_metric_families

    pushed = [
        s
        for family in text_string_to_metric_families(get(pushgateway + "/metrics"))
        for s in family.samples
        if s.name == "zel_call_duration_seconds_count" and s.labels.get("function") == "steps.step"
    ]
    # One group, job and instance as Pushgateway users expect; the forked
    # child's calls in it too.
    assert [(s.labels["job"], s.value) for s in pushed] == [("nightly", 30.0)]
    assert pushed[0].labels["instance"]


def test_instrument_pushes_otlp_from_every_process(tmp_path, receiver):
    needs("opentelemetry.exporter.otlp.proto.http")
    (tmp_path / "steps.py").write_text("def step(i):\n    return i + 1\n")
    (tmp_path / "job.py").write_text(textwrap.dedent(BATCH))
    base = receiver.endpoint[: -len("/v1/metrics")]
    result = zel_sdk(
        "instrument", "--include", "steps", "--otlp", base, "--",
        sys.executable, "job.py",
        env={"OTEL_SERVICE_NAME": "nightly-job", "NO_PROXY": "127.0.0.1"}, cwd=str(tmp_path),
    )
    assert (result.returncode, result.stdout, result.stderr) == (3, "done\n", "")
    # Each process pushed its own calls under its own identity (the parent 25,
    # the forked child 5), as the service OTEL_SERVICE_NAME names.
    latest = {}
    for _, request in receiver.received:
        for resource_metrics in request.resource_metrics:
            attributes = {a.key: (a.value.string_value or a.value.int_value) for a in resource_metrics.resource.attributes}
            assert attributes["service.name"] == "nightly-job"
            for scope in resource_metrics.scope_metrics:
                for metric in scope.metrics:
                    if metric.name != "zel.call.duration":
                        continue
                    # Exponential histograms by default.
                    for point in metric.exponential_histogram.data_points:
                        labels = {a.key: a.value.string_value for a in point.attributes}
                        if labels.get("function") == "steps.step":
                            latest[attributes["service.instance.id"]] = point.count
    assert sorted(latest.values()) == [5, 25]


STEPS = "def step(i):\n    return i + 1\n"
THREE_STEPS = "import steps\nfor i in range(3):\n    steps.step(i)\n"


@pytest.mark.parametrize("command", ["instrument", "run"])
def test_the_pushgateway_job_is_the_programs_name(tmp_path, pushgateway, command):
    needs("prometheus_client")
    (tmp_path / "steps.py").write_text(STEPS)
    (tmp_path / "batch.py").write_text(THREE_STEPS)
    (tmp_path / "jobpkg").mkdir()
    (tmp_path / "jobpkg" / "__init__.py").write_text("")
    (tmp_path / "jobpkg" / "__main__.py").write_text(THREE_STEPS)
    (tmp_path / "jobpkg" / "tool.py").write_text(THREE_STEPS)
    programs = [(["batch.py"], "batch"), (["-m", "jobpkg.tool"], "jobpkg.tool"), (["-m", "jobpkg"], "jobpkg")]
    if command == "instrument":
        programs.append((["-c", THREE_STEPS], "python"))
    for program, _ in programs:
        options = ["--include", "steps", "--pushgateway", pushgateway]
        if command == "instrument":
            arguments = ["instrument"] + options + ["--", sys.executable] + program
        else:
            arguments = ["run", "-o", str(tmp_path / "report.json")] + options + program
        result = zel_sdk(*arguments, cwd=str(tmp_path))
        assert result.returncode == 0, result.stderr
    # One group per program: none replaced another's push.
    pushed = {s.labels["job"]: s.value for s in pushed_samples(pushgateway, "steps.step")}
    assert pushed == {job: 3.0 for _, job in programs}


def test_run_pushes_the_programs_own_functions_at_its_end(tmp_path, pushgateway):
    needs("prometheus_client")
    (tmp_path / "batch.py").write_text(textwrap.dedent("""
        def work(i):
            return 2 * i

        print("done", sum(work(i) for i in range(25)))
    """))
    plain = python("batch.py", cwd=str(tmp_path))
    result = zel_sdk("run", "--include", "__main__:work", "--pushgateway", pushgateway, "batch.py", cwd=str(tmp_path))
    assert (result.returncode, result.stdout) == (plain.returncode, plain.stdout) == (0, "done 600\n")
    assert "zel_sdk report: 1 function, 25 calls" in result.stderr
    pushed = pushed_samples(pushgateway, "__main__.work")
    assert [(s.labels["job"], s.value) for s in pushed] == [("batch", 25.0)]


EXIT_JOB = "import sys, steps\nfor i in range(5):\n    steps.step(i)\nprint('done')\nsys.exit(3)\n"
# What the end may take beyond the exit timeout and the program's own time,
# on a loaded machine (an exporter not waited for costs 7 to 10 s more).
EXIT_SLACK = 4.0


def _timed(*arguments, **options):
    start = time.monotonic()
    result = zel_sdk(*arguments, **options)
    return result, time.monotonic() - start


def _plain_time(tmp_path):
    start = time.monotonic()
    assert python("job.py", cwd=str(tmp_path)).returncode == 3
    return time.monotonic() - start


@pytest.mark.parametrize("command", ["instrument", "run"])
@pytest.mark.parametrize("exporter", ["otlp-unreachable", "otlp-silent", "pushgateway-silent"])
def test_the_end_waits_for_an_exporter_that_does_not_answer_for_the_exit_timeout_only(
    tmp_path, silent_receiver, command, exporter
):
    needs("opentelemetry.exporter.otlp.proto.http" if exporter.startswith("otlp") else "prometheus_client")
    (tmp_path / "steps.py").write_text(STEPS)
    (tmp_path / "job.py").write_text(EXIT_JOB)
    silent = "http://127.0.0.1:%d" % silent_receiver.server_port
    where = {
        "otlp-unreachable": "http://127.0.0.1:%d" % free_port(),  # nothing listens there
        "otlp-silent": silent,
        "pushgateway-silent": silent,
    }[exporter]
    options = ["--otlp" if exporter.startswith("otlp") else "--pushgateway", where, "--exit-timeout", "1",
               "--include", "steps"]
    if command == "instrument":
        arguments = ["instrument"] + options + ["--", sys.executable, "job.py"]
    else:
        arguments = ["run", "-o", "-"] + options + ["job.py"]
    plain = _plain_time(tmp_path)
    result, took = _timed(*arguments, cwd=str(tmp_path), env={"NO_PROXY": "127.0.0.1"})
    # The program's own status and output, then one line of the package's.
    assert result.returncode == 3, result.stderr
    assert result.stdout.startswith("done\n")
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("zel_sdk: "), result.stderr
    assert where in lines[0]
    if exporter != "otlp-unreachable":  # refused at once, or retried past the bound
        assert lines[0].startswith("zel_sdk: the export at exit did not end within 1 s")
        assert silent_receiver.heard.is_set()
    assert took < plain + 1 + EXIT_SLACK, (took, plain)


@pytest.mark.parametrize("bound, env, options", [(0.5, {"ZEL_SDK_EXIT_TIMEOUT": "0.5"}, []), (2, {}, [])],
                         ids=["variable", "default"])
def test_the_exit_timeout_is_set_by_its_variable_and_is_2_s_by_default(
    tmp_path, silent_receiver, bound, env, options
):
    needs("opentelemetry.exporter.otlp.proto.http")
    (tmp_path / "steps.py").write_text(STEPS)
    (tmp_path / "job.py").write_text(EXIT_JOB)
    plain = _plain_time(tmp_path)
    result, took = _timed(
        "instrument", "--include", "steps", "--otlp", "http://127.0.0.1:%d" % silent_receiver.server_port,
        *options, "--",
        sys.executable, "job.py", cwd=str(tmp_path), env=dict(env, NO_PROXY="127.0.0.1"),
    )
    assert (result.returncode, result.stdout) == (3, "done\n")
    assert result.stderr.startswith("zel_sdk: the export at exit did not end within %g s" % bound)
    assert result.stderr.count("\n") == 1
    assert bound * 0.9 < took < plain + bound + EXIT_SLACK, (took, plain)


def test_a_scrape_and_the_shared_files_measure_none_of_the_packages_work(tmp_path):
    needs("prometheus_client")
    port = free_port()
    # The program never calls json; the package's writer and reader of the
    # shared directory, and its scrape, do.
    (tmp_path / "prog.py").write_text("import sys\nsys.stdin.readline()\n")
    server = subprocess.Popen(
        [str(SCRIPT), "instrument", "--include", "json", "--include", "json.encoder", "--include", "json.decoder",
         "--interval", "0.05", "--prometheus-port", str(port), "--prometheus-addr", "127.0.0.1", "--",
         sys.executable, "prog.py"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(tmp_path),
        universal_newlines=True,
    )
    try:
        first_answer("http://127.0.0.1:%d/metrics" % port, server)
        time.sleep(0.3)  # rounds of the collector, each writing the shared file
        text = get("http://127.0.0.1:%d/metrics" % port)
    finally:
        out, errors = server.communicate("\n", timeout=60)
    assert server.returncode == 0, errors
    assert 'function="json' not in text, text
    assert errors == ""


RELATIVE_PROGRAM = """
import os, subprocess, sys
import worklib

for i in range(7):
    worklib.square(i)
# A child started in another directory: the shared directory was named
# relative to this one.
subprocess.run([sys.executable, "-c", "import worklib\\nfor i in range(10): worklib.square(i)"],
               cwd=sys.argv[1], check=True)
"""


def test_a_relative_shared_directory_reaches_children_started_elsewhere(tmp_path):
    from zel_sdk import multiprocess

    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "worklib.py").write_text("def square(n):\n    return n * n\n")
    (tmp_path / "prog.py").write_text(RELATIVE_PROGRAM)
    (tmp_path / "stats").mkdir()
    (tmp_path / "elsewhere").mkdir()
    result = zel_sdk(
        "instrument", "--include", "worklib", "--multiprocess-dir", "stats", "--",
        sys.executable, "prog.py", str(tmp_path / "elsewhere"),
        env={"PYTHONPATH": str(lib)}, cwd=str(tmp_path),
    )
    assert (result.returncode, result.stderr) == (0, "")
    records = multiprocess.MultiProcessReader(tmp_path / "stats").collect()
    assert sum(r.calls for r in records if r.function_id == "worklib.square") == 17
    assert not (tmp_path / "elsewhere" / "stats").exists()


def test_a_process_with_nothing_to_report_to_says_so(tmp_path):
    from zel_sdk._cli import startup

    result = python(
        "-c", "print('ran')",
        env={"PYTHONPATH": startup.SITE_DIRECTORY, "ZEL_SDK_MULTIPROC_DIR": "stats", "ZEL_SDK_ROOT_PID": "1"},
        cwd=str(tmp_path),
    )
    assert (result.returncode, result.stdout) == (0, "ran\n")
    assert result.stderr.startswith("zel_sdk: the multi-process directory stats")
    assert "runs unmonitored" in result.stderr and result.stderr.count("\n") == 1


NOTICED = """
import logging, os, sys
import zel_sdk

logging.basicConfig(level=logging.DEBUG if "debug" in sys.argv else logging.INFO, format="LOG %(name)s %(message)s")
log = logging.getLogger("app")

@zel_sdk.monitored
def parent_made():
    return (x for x in [1])

@zel_sdk.monitored
def child_made():
    return (x for x in [2])

list(parent_made())
log.info("before")
if "fork" in sys.argv:
    pid = os.fork()
    if pid == 0:
        list(child_made())
        log.info("in child")
        sys.exit(0)  # through the interpreter: its exit functions run
    os.waitpid(pid, 0)
log.info("done")
"""


@pytest.mark.parametrize("command", ["plain", "run", "instrument"])
def test_notices_stay_out_of_the_programs_logging(tmp_path, command):
    # The program logs at INFO: the package's notice (a function returned
    # a generator) is none of its lines; the command line says it once, on
    # stderr, in a line of its own, in the process that gave it.
    program = tmp_path / "noticed.py"
    program.write_text(NOTICED)
    arguments = [str(program)] + (["fork"] if command == "instrument" and hasattr(os, "fork") else [])
    if command == "plain":
        result = python(*arguments)
    elif command == "run":
        result = zel_sdk("run", "-o", str(tmp_path / "report.txt"), *arguments)
    else:
        result = zel_sdk("instrument", "--", sys.executable, *arguments)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    own = [line for line in lines if not line.startswith("zel_sdk: ")]
    expected = ["LOG app before", "LOG app in child", "LOG app done"] if "fork" in arguments else ["LOG app before", "LOG app done"]
    assert own == expected, result.stderr
    told = [line for line in lines if "returned a generator" in line]
    if command == "plain":
        assert told == []
        # Asked for, the notice is on the package's logger at DEBUG.
        debug = python(str(program), "debug")
        assert [line for line in debug.stderr.splitlines() if "returned a generator" in line] == [
            "LOG zel_sdk monitored function '__main__.parent_made' (parent_made) returned a generator: "
            "only its creation was measured, not the work done when it is consumed"
        ]
        return
    names = ["parent_made", "child_made"] if "fork" in arguments else ["parent_made"]
    assert sorted(told) == sorted(
        "zel_sdk: monitored function '__main__.%s' (%s) returned a generator: only its creation was "
        "measured, not the work done when it is consumed" % (name, name) for name in names
    )
