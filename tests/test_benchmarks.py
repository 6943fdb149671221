"""The benchmarks still run against the installed package: every section
file at small sizes, each in an interpreter of its own.

A benchmark that reaches into the package (a private module, a switch of
the native module) breaks silently when the package moves on: its row then
prints "unusable" or "unavailable" in place of a figure, or a check the
benchmark makes (key lengths, the two sketches counting alike, the two
scrapes printing the same samples) stops it.  Left out for their cost,
whatever the sizes: growth (it makes 100,000 decorated functions),
export's collect and collector parts (100,000 keys; 8 threads of 600,000
calls) and bench_records.py (the same code as export's, in processes of
their own); and bench_html.py, whose browser the sanitizer run's
preloaded runtimes would reach.
"""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"
FAILED = ("unusable", "unavailable", "WARNING")


def run_file(tmp_path, name, *args):
    result = subprocess.run(
        [sys.executable, str(BENCHMARKS / name)] + list(args),
        cwd=str(tmp_path),  # the installed package, never the checkout's sources
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result.stdout


def walk(value, key):
    """Every value under `key` in the dictionaries within `value`."""
    if isinstance(value, dict):
        for name, item in value.items():
            if name == key:
                yield item
            yield from walk(item, key)
    elif isinstance(value, list):
        for item in value:
            yield from walk(item, key)


SMALL = ["--repeat", "2", "--number", "300"]


@pytest.mark.parametrize(
    "section, sizes",
    [
        ("calls", SMALL),
        ("levers", SMALL),
        ("scaling", SMALL),
        ("threads", SMALL),
        ("sketch", SMALL),
        ("memory", ["--number", "300"]),
    ],
)
def test_section_runs_alone(tmp_path, section, sizes):
    out = tmp_path / "figures.json"
    run_file(tmp_path, "bench_%s.py" % section, "--quick", "--json", str(out), *sizes)
    figures = json.loads(out.read_text())
    assert figures["meta"]["native"] == "ok"
    assert figures[section], "the section measured nothing"
    failed = [note for note in walk(figures[section], "note") if any(word in note for word in FAILED)]
    assert failed == []
    # --repeat reached the section's own size.
    assert {len(samples) for samples in walk(figures[section], "samples")} <= {2}


@pytest.mark.parametrize(
    "name, args, needs, last",
    [
        ("bench_flow.py", SMALL, None, "switching"),
        ("bench_tasks.py", ["--repeat", "1", "--number", "50"], None, "plain call"),
        # Before 3.12 it says it does not apply.
        ("bench_codeobj.py", ["--repeat", "2", "--number", "200"], None,
         "not included, exception" if sys.version_info >= (3, 12) else "measuring by code object"),
        ("bench_multiprocess.py", ["--repeat", "1", "--series", "50", "--workers", "2"], "prometheus_client",
         "scrape of 50 series written by 2 processes"),
        ("bench_export.py", ["--only", "scrape", "--repeat", "1"], "prometheus_client", "scrape of 1000 series"),
        # It reads the tests' export helpers; its last line is the grid of every 4th boundary.
        ("bench_export_grid.py", [], "prometheus_client", "4 "),
        # Its last line is prometheus_client's own scrape of as many keys.
        ("bench_exposition.py", ["--keys", "300", "--repeat", "1"], "prometheus_client", "300 "),
    ],
)
def test_report_file_runs_alone(tmp_path, name, args, needs, last):
    if needs and importlib.util.find_spec(needs) is None:
        if os.environ.get("CI") == "true":
            pytest.fail("%s is not installed (the test extra)" % needs)
        pytest.skip("%s is not installed" % needs)
    assert run_file(tmp_path, name, *args).splitlines()[-1].lstrip().startswith(last)


def test_run_py_runs_the_sections_asked_in_one_process(tmp_path):
    out = tmp_path / "figures.json"
    text = run_file(tmp_path, "run.py", "--quick", "--section", "threads", "--section", "tasks",
                    "--json", str(out))
    figures = json.loads(out.read_text())
    assert list(figures) == ["meta", "threads", "tasks"]
    assert figures["meta"]["quick"] is True
    assert {row["operation"] for row in figures["tasks"]["rows"]} == {"await", "task", "task top", "plain call"}
    assert "Threads: monitored calls" in text and "benchmarks/bench_tasks.py:" in text


def test_suites_environment_sees_zel_sdk_and_nothing_else_of_this_one(tmp_path):
    # A suite's requirement that only this environment has (pytest here)
    # would otherwise pass plain and monitored alike, hiding what the suite lacks.
    import zel_sdk

    spec = importlib.util.spec_from_file_location("suites", str(BENCHMARKS / "suites.py"))
    suites = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(suites)
    home = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(home)], check=True)
    python = str(home / "bin" / "python")
    package = os.path.dirname(os.path.abspath(zel_sdk.__file__))
    probe = (
        "import importlib.util, os, sys\n"
        "import zel_sdk.native\n"
        "print(os.path.realpath(os.path.dirname(zel_sdk.__file__)))\n"
        "print(importlib.util.find_spec('pytest'))\n"
    )
    for _ in range(2):  # a kept environment is exposed again
        suites.expose(package, python)
        seen = subprocess.run([python, "-c", probe], cwd=str(tmp_path), check=True,
                              stdout=subprocess.PIPE, universal_newlines=True).stdout.splitlines()
        assert seen == [os.path.realpath(package), "None"]
