"""The ``python -m zel_sdk`` command line."""

import json
import subprocess
import sys

import pytest

DEMO = "zel_sdk._demo."
NESTED = {DEMO + name for name in ("parse", "reserve", "price", "store")}


@pytest.fixture
def run(tmp_path):
    """Run ``python -m zel_sdk ARGS`` outside the source tree."""

    def run(*args):
        return subprocess.run(
            [sys.executable, "-m", "zel_sdk"] + list(args),
            cwd=str(tmp_path),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            encoding="utf-8",
            timeout=300,
        )

    return run


def test_demo_prints_a_report(run):
    result = run("demo", "--threads", "2", "--orders", "40")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split()[:4] == ["function", "caller", "flow", "calls"]
    rows = [line.split() for line in lines[1:] if line.startswith(DEMO)]
    # One row per function and worker flow, nested calls under their caller.
    assert {(row[0], row[2]) for row in rows if row[1] == DEMO + "handle"} == {
        (name, "worker-%d" % i) for name in NESTED for i in range(2)
    }
    assert lines[-1].startswith("histogram:")


def test_demo_json(run):
    result = run("demo", "--json", "--threads", "3", "--orders", "50")
    assert result.returncode == 0, result.stderr
    records = json.loads(result.stdout)
    assert [r["total_ns"] for r in records] == sorted((r["total_ns"] for r in records), reverse=True)

    handled = [r for r in records if r["function_id"] == DEMO + "handle"]
    assert sorted((r["flow_id"], r["calls"]) for r in handled) == [("worker-%d" % i, 50) for i in range(3)]
    assert all(r["caller"][0]["name"] == "_worker" for r in handled)
    assert all(r["caller"] == DEMO + "handle" for r in records if r["function_id"] in NESTED)
    # Calls that raised are counted on the function and on its caller.
    errors = sum(r["errors"] for r in handled)
    assert errors > 0
    assert errors == sum(r["errors"] for r in records if r["function_id"] in NESTED)
    assert all(sum(b[2] for b in r["buckets"]) + r["zero_calls"] == r["calls"] for r in records)


@pytest.mark.parametrize(
    "args, code, expected",
    [
        (["--help"], 0, ["demo", "usage: python -m zel_sdk"]),
        (["demo", "--help"], 0, ["--json", "--threads", "--orders"]),
        ([], 2, ["usage:", "required"]),
        (["nonsense"], 2, ["invalid choice"]),
    ],
    ids=["help", "demo-help", "no-command", "unknown-command"],
)
def test_usage(run, args, code, expected):
    result = run(*args)
    assert result.returncode == code
    for text in expected:
        assert text in result.stdout + result.stderr
