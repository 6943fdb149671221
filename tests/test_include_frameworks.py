"""--include with real frameworks, started by the tests: the functions their
registries hold (Flask's route table, FastAPI's and Starlette's routes, a
click group, a dict of callbacks, exit and signal handlers) are measured,
with exact counts. By code object (3.12 and later) the nested ones too; with
the wrapper (3.8 to 3.11) the registries hold the measured function."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from zel_sdk._codemonitor import unavailable

from export_helpers import APPS, first_answer, free_port, get, gunicorn_options, needs, prometheus_server, query  # noqa: F401

BY_CODE = unavailable() is None


def run_report(tmp_path, *arguments, input=None):
    report = tmp_path / "report.json"
    process = subprocess.run(
        [sys.executable, "-m", "zel_sdk", "run", "-o", str(report)] + list(arguments),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300,
        cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=str(APPS)), input=input,
    )
    document = json.loads(report.read_text()) if report.exists() else None
    return process, document


def calls(document, prefix):
    return {f["function_id"][len(prefix):]: f["calls"] for f in document["functions"] if f["function_id"].startswith(prefix)}


# The nested view Flask's route table holds for /word (measured by code).
WORD_VIEW = {"make_view.<locals>.view": 4} if BY_CODE else {}


def test_flask_views_under_run(tmp_path):
    needs("flask")
    (tmp_path / "prog.py").write_text(textwrap.dedent("""
        from flask_app import app

        client = app.test_client()
        for path, times in [("/", 3), ("/items/1", 2), ("/word", 4)]:
            for _ in range(times):
                assert client.get(path).status_code == 200
        print("served")
    """))
    process, document = run_report(tmp_path, "--include", "flask_app", "prog.py")
    assert process.returncode == 0, process.stderr
    assert process.stdout == "served\n"
    assert calls(document, "flask_app.") == dict({"index": 3, "item": 2, "make_view": 1}, **WORD_VIEW)


@pytest.mark.slow
def test_flask_views_under_gunicorn_scraped_by_prometheus(tmp_path, prometheus_server):
    # setup.md's example: every worker measures the views its route table holds.
    needs("flask")
    needs("gunicorn")
    port, metrics_port = free_port(), free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "zel_sdk", "instrument", "--include", "flask_app", "--interval", "0.2",
         "--prometheus-port", str(metrics_port), "--prometheus-addr", "127.0.0.1", "--",
         sys.executable, "-m", "gunicorn", "-w", "3", "-b", "127.0.0.1:%d" % port, *gunicorn_options(),
         "flask_app:app"],
        env=dict(os.environ, PYTHONPATH=str(APPS)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        cwd=str(tmp_path),
    )
    try:
        base = "http://127.0.0.1:%d" % port
        first_answer(base + "/ping", server)
        for path, times in [("/", 30), ("/items/2", 20), ("/word", 4)]:
            for _ in range(times):
                get(base + path)
        prometheus = prometheus_server("127.0.0.1:%d" % metrics_port)
        expected = dict({"ping": 1.0, "index": 30.0, "item": 20.0, "make_view": 3.0},
                        **{name: float(n) for name, n in WORD_VIEW.items()})
        deadline = time.monotonic() + 60
        while True:
            seen = {
                row["metric"]["function"][len("flask_app."):]: float(row["value"][1])
                for row in query(prometheus, 'sum by (function) (zel_call_duration_seconds_count{function=~"flask_app.*"})')
            }
            assert all(seen.get(name, 0) <= n for name, n in expected.items()), seen
            if seen == expected or time.monotonic() > deadline:
                break
            time.sleep(0.5)
    finally:
        server.send_signal(signal.SIGTERM)
        _, errors = server.communicate(timeout=60)
    assert server.returncode == 0, errors
    # make_view ran once in each of the three workers, as they imported the app.
    assert seen == expected


@pytest.mark.slow
def test_fastapi_and_starlette_routes_under_uvicorn(tmp_path):
    needs("fastapi")
    needs("uvicorn")
    port = free_port()
    report = tmp_path / "report.json"
    server = subprocess.Popen(
        [sys.executable, "-m", "zel_sdk", "run", "-o", str(report), "--include", "fastapi_app",
         "-m", "uvicorn", "--port", str(port), "--host", "127.0.0.1", "--log-level", "warning", "fastapi_app:app"],
        env=dict(os.environ, PYTHONPATH=str(APPS)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        cwd=str(tmp_path),
    )
    try:
        base = "http://127.0.0.1:%d" % port
        first_answer(base + "/ping", server)
        answers = [get(base + path) for path, times in [("/items/3", 5), ("/sync", 4), ("/plain", 3)] for _ in range(times)]
    finally:
        server.send_signal(signal.SIGINT)
        _, errors = server.communicate(timeout=60)
    assert server.returncode == 0, errors
    assert answers[0] == '{"item":6}' and answers[-1] == "plain"
    assert calls(json.loads(report.read_text()), "fastapi_app.") == {
        "ping": 1, "item": 5, "double": 5, "sync_view": 4, "plain": 3,
    }


CLICK_PROGRAM = '''
import click

@click.group()
def cli():
    pass

@cli.command()
@click.option("--times", default=1)
def hello(times):
    for _ in range(times):
        greet()

def greet():
    click.echo("hi")

if __name__ == "__main__":
    cli()
'''


def test_a_click_command_of_the_program(tmp_path):
    needs("click")
    (tmp_path / "tool.py").write_text(CLICK_PROGRAM)
    plain = subprocess.run([sys.executable, "tool.py", "hello", "--times", "3"], cwd=str(tmp_path),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    process, document = run_report(tmp_path, "--include", "__main__", "tool.py", "hello", "--times", "3")
    assert (process.returncode, process.stdout) == (plain.returncode, plain.stdout) == (0, "hi\n" * 3)
    assert calls(document, "__main__.") == {"cli": 1, "hello": 1, "greet": 3}


CALLBACKS_PROGRAM = '''
import atexit, os, signal

def on_a():
    return "a"

def on_b():
    return "b"

CALLBACKS = {"a": on_a, "b": on_b}

def make_counter():
    count = [0]

    def bump():
        count[0] += 1
        return count[0]

    return bump

def at_exit():
    print("bye")

def on_signal(signum, frame):
    print("signal", signum == signal.SIGUSR1)

atexit.register(at_exit)
signal.signal(signal.SIGUSR1, on_signal)
bump = make_counter()
print("".join(CALLBACKS[key]() for key in "abab"), [bump() for _ in range(5)][-1])
os.kill(os.getpid(), signal.SIGUSR1)
'''


def test_callbacks_kept_in_registries_and_nested_functions(tmp_path):
    (tmp_path / "prog.py").write_text(CALLBACKS_PROGRAM)
    plain = subprocess.run([sys.executable, "prog.py"], cwd=str(tmp_path), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
    process, document = run_report(tmp_path, "--include", "__main__", "prog.py")
    assert (process.returncode, process.stdout) == (plain.returncode, plain.stdout) == (0, "abab 5\nsignal True\nbye\n")
    nested = {"make_counter.<locals>.bump": 5} if BY_CODE else {}
    assert calls(document, "__main__.") == dict(
        {"on_a": 2, "on_b": 2, "make_counter": 1, "at_exit": 1, "on_signal": 1}, **nested
    )
