"""--include next to other tools that watch the same code: coverage.py (on its
``sys.monitoring`` core from 3.12 on), cProfile, pdb and another
``sys.monitoring`` tool keep working, and every count stays exact."""

import cProfile
import importlib
import json
import os
import pstats
import subprocess
import sys
import textwrap

import pytest

import zel_sdk
from zel_sdk import collect

LIB = '''
def helper(n):
    return n * 2

def work(n):
    total = 0
    for i in range(n):
        total += helper(i)
    return total

def fails():
    raise KeyError("x")

def numbers(n):
    for i in range(n):
        yield helper(i)
'''

# Lines of LIB run by drive(): every one of them.
EXPECTED = {"watched.helper": 150 + 100, "watched.work": 50, "watched.fails": 50, "watched.numbers": 50}


def drive(lib):
    for _ in range(50):
        lib.work(3)
        try:
            lib.fails()
        except KeyError:
            pass
        assert list(lib.numbers(2)) == [0, 2]


def counts():
    found = {}
    for r in collect():
        found[r.function_id] = found.get(r.function_id, 0) + r.calls
    return found


@pytest.fixture
def lib(tmp_path, monkeypatch):
    (tmp_path / "watched.py").write_text(LIB)
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    yield tmp_path
    sys.modules.pop("watched", None)


@pytest.mark.parametrize("order", ["coverage-first", "zel-first"])
def test_coverage_alongside(lib, order):
    script = textwrap.dedent(
        """
        import json, os, sys
        import coverage, zel_sdk

        cov = coverage.Coverage(data_file=None, include=["*watched.py"])
        if sys.argv[1] == "coverage-first":
            cov.start()
            inclusion = zel_sdk.include("watched")
        else:
            inclusion = zel_sdk.include("watched")
            cov.start()
        import watched
        sys.path.insert(0, os.getcwd())
        from test_include_alongside import drive
        drive(watched)
        cov.stop()
        counts = {}
        for r in zel_sdk.collect():
            counts[r.function_id] = counts.get(r.function_id, 0) + r.calls
        analysis = cov.analysis2(watched.__file__)
        print(json.dumps({"core": dict(cov.sys_info())["core"], "missing": analysis[3], "counts": counts,
                          "by_code": inclusion.by_code}))
        """
    )
    env = dict(os.environ, COVERAGE_CORE="sysmon" if sys.version_info >= (3, 12) else "ctrace",
               PYTHONPATH=os.pathsep.join([str(lib), os.path.dirname(__file__)]))
    result = subprocess.run([sys.executable, "-c", script, order], cwd=os.path.dirname(__file__), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["core"] == ("SysMonitor" if sys.version_info >= (3, 12) else "CTracer")
    assert seen["missing"] == []
    assert seen["counts"] == EXPECTED
    assert seen["by_code"] is (sys.version_info >= (3, 12))


@pytest.mark.parametrize("order", ["profile-first", "zel-first"])
def test_cprofile_alongside(lib, order):
    profile = cProfile.Profile()
    if order == "profile-first":
        profile.enable()
    inclusion = zel_sdk.include("watched")
    try:
        import watched

        if order == "zel-first":
            profile.enable()
        drive(watched)
        profile.disable()
    finally:
        inclusion.undo()
    stats = pstats.Stats(profile).stats
    calls = {name: record[1] for (filename, line, name), record in stats.items()
             if filename.endswith("watched.py") and name != "<module>"}
    # cProfile counts each resumption of a generator as a call of its own.
    assert calls == {"helper": 250, "work": 50, "fails": 50, "numbers": 150}
    assert counts() == EXPECTED


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is 3.12's")
def test_another_monitoring_tool_alongside(lib):
    import watched

    monitoring = sys.monitoring
    tool = next(tool for tool in (3, 4) if monitoring.get_tool(tool) is None)
    monitoring.use_tool_id(tool, "another tool")
    seen = []

    def start(code, offset):
        seen.append(code.co_name)
        return monitoring.DISABLE  # this tool wants one event per place

    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, start)
        monitoring.set_local_events(tool, watched.helper.__code__, monitoring.events.PY_START)
        with zel_sdk.include("watched"):
            drive(watched)
            monitoring.restart_events()  # every tool's disabled events back
            watched.helper(1)
    finally:
        monitoring.set_local_events(tool, watched.helper.__code__, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)
    assert seen == ["helper", "helper"]
    assert counts() == dict(EXPECTED, **{"watched.helper": EXPECTED["watched.helper"] + 1})


def test_pdb_alongside(tmp_path):
    # pdb stops in a measured function at each of its calls, and the report
    # counts each call once.
    (tmp_path / "watched.py").write_text(LIB)
    (tmp_path / "prog.py").write_text("import watched\n\nfor n in range(3):\n    watched.work(n)\n")
    report = tmp_path / "report.json"
    line = LIB.splitlines().index("def work(n):") + 2
    answers = ["break watched.py:%d" % line, "continue"] + ["p ('stopped', n)", "continue"] * 3 + ["quit"]
    result = subprocess.run(
        [sys.executable, "-m", "zel_sdk", "run", "--include", "watched", "-o", str(report), "-m", "pdb", "prog.py"],
        cwd=str(tmp_path), input="\n".join(answers) + "\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert [text for text in result.stdout.split("\n") if "stopped" in text and "(Pdb) p" not in text] == [
        "(Pdb) ('stopped', %d)" % n for n in range(3)
    ]
    rows = {row["function_id"]: row["calls"] for row in json.loads(report.read_text())["functions"]}
    assert rows == {"watched.work": 3, "watched.helper": 3}
