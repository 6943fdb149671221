"""Programs: whole-process wall time of two real programs, plain and measured.

markdown renders this repository's docs (the README and docs/*.md)
concatenated 20 times; black (installed from source, the pure-Python build)
formats a fresh copy of this repository's package source, as its command
line does (safe mode), in the main thread.  Each runs as a process of its
own: plain, under ``zel-sdk run`` with ``--include`` of its busiest modules
(markdown.blockprocessors, markdown.inlinepatterns, markdown.treeprocessors,
markdown.blockparser and markdown.util; blib2to3.pytree,
blib2to3.pgen2.parse, black.lines, black.brackets, black.nodes,
black.comments and black.linegen), under cProfile and under pyinstrument,
the four in turn, three rounds after one round of warming up (which also
writes the bytecode caches, ``--include``'s among them); the minimum of the
three is what counts, as a multiple of plain.  The monitored calls of one
``run`` give what a call costs there.

    pip install markdown pyinstrument && pip install --no-binary black black
    python benchmarks/bench_programs.py [--quick] [--json PATH] [--cpu N]
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List, Optional, Tuple

from harness import Run, fmt, main, print_table

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

MARKDOWN_MODULES = (
    "markdown.blockprocessors", "markdown.inlinepatterns", "markdown.treeprocessors",
    "markdown.blockparser", "markdown.util",
)
BLACK_MODULES = (
    "blib2to3.pytree", "blib2to3.pgen2.parse", "black.lines", "black.brackets", "black.nodes",
    "black.comments", "black.linegen",
)

MARKDOWN_DRIVER = """
import sys
import markdown

with open(sys.argv[1], encoding="utf-8") as source:
    text = source.read()
html = markdown.markdown(text)
print(len(html))
"""

BLACK_DRIVER = """
import os
import sys
import black

mode = black.Mode()
changed = 0
for root, dirs, files in os.walk(sys.argv[1]):
    dirs.sort()
    for name in sorted(files):
        if not name.endswith(".py"):
            continue
        path = os.path.join(root, name)
        with open(path, encoding="utf-8") as source:
            text = source.read()
        try:
            formatted = black.format_file_contents(text, fast=False, mode=mode)
        except black.NothingChanged:
            continue
        with open(path, "w", encoding="utf-8") as out:
            out.write(formatted)
        changed += 1
print(changed)
"""

CONFIGS = ("plain", "zel-sdk run --include", "cProfile", "pyinstrument")


def _command(config: str, driver: str, arguments: List[str], modules: Tuple[str, ...],
             report: Optional[str]) -> List[str]:
    python = sys.executable
    if config == "plain":
        return [python, driver] + arguments
    if config == "cProfile":
        return [python, "-m", "cProfile", "-o", os.devnull, driver] + arguments
    if config == "pyinstrument":
        return [python, "-m", "pyinstrument", "-r", "text", "-o", os.devnull, driver] + arguments
    includes = [part for module in modules for part in ("--include", module)]
    return [python, "-m", "zel_sdk", "run"] + includes + ["-o", report or os.devnull, driver] + arguments


def _environment() -> Dict[str, str]:
    # As a user's would be: bytecode caches written and read.
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def _needs(program: str) -> Optional[str]:
    """Why ``program`` cannot run here, or None."""
    wanted = {"markdown": ("markdown",), "black": ("black", "blib2to3")}[program] + ("pyinstrument",)
    probe = "import importlib.util, sys; sys.exit(0 if all(importlib.util.find_spec(m) for m in %r) else 1)"
    done = subprocess.run([sys.executable, "-c", probe % (wanted,)])
    if done.returncode != 0:
        return "not installed (pip install markdown pyinstrument; pip install --no-binary black black)"
    if program == "black":
        compiled = subprocess.run(
            [sys.executable, "-c", "import black, sys; sys.exit(0 if black.__file__.endswith('.py') else 1)"]
        )
        if compiled.returncode != 0:
            return "black is the compiled build: pip install --no-binary black black"
    return None


def measure_program(program: str, rounds: int, folder: str) -> Dict[str, Any]:
    why = _needs(program)
    if why is not None:
        return {"program": program, "note": why}
    driver = os.path.join(folder, program + "_driver.py")
    with open(driver, "w", encoding="utf-8") as out:
        out.write(MARKDOWN_DRIVER if program == "markdown" else BLACK_DRIVER)
    if program == "markdown":
        text = ""
        for path in [os.path.join(REPO, "README.md")] + sorted(glob.glob(os.path.join(REPO, "docs", "*.md"))):
            with open(path, encoding="utf-8") as page:
                text += page.read() + "\n\n"
        source = os.path.join(folder, "docs20.md")
        with open(source, "w", encoding="utf-8") as out:
            out.write(text * 20)
        modules = MARKDOWN_MODULES

        def arguments() -> List[str]:
            return [source]
    else:
        tree = os.path.join(folder, "tree")
        modules = BLACK_MODULES

        def arguments() -> List[str]:
            # A fresh copy for every run, made before its clock starts.
            shutil.rmtree(tree, ignore_errors=True)
            shutil.copytree(os.path.join(REPO, "src", "zel_sdk"), tree)
            return [tree]

    env = _environment()
    times: Dict[str, List[float]] = {config: [] for config in CONFIGS}
    report = os.path.join(folder, program + "_report.json")
    for round_ in range(rounds + 1):  # the first warms the caches up
        for config in CONFIGS:
            command = _command(config, driver, arguments(), modules, report if config != "plain" else None)
            started = time.perf_counter()
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                  universal_newlines=True)
            elapsed = time.perf_counter() - started
            if done.returncode != 0:
                return {"program": program, "note": "%s failed: %s" % (config, done.stderr[-500:])}
            if round_ > 0:
                times[config].append(elapsed)
    with open(report, encoding="utf-8") as saved:
        calls = sum(record["calls"] for record in json.load(saved)["records"])
    best = {config: min(values) for config, values in times.items()}
    return {
        "program": program,
        "seconds": best,
        "times": times,
        "x_plain": {config: best[config] / best["plain"] for config in CONFIGS},
        "monitored_calls": calls,
        "ns_per_monitored_call": (best[CONFIGS[1]] - best["plain"]) * 1e9 / calls if calls else None,
    }


def section(run: Run):
    rounds = 1 if run.quick else 3
    results = []
    folder = tempfile.mkdtemp(prefix="zel-programs-")
    try:
        for program in ("markdown", "black"):
            results.append(measure_program(program, rounds, folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    rows = []
    for result in results:
        if "note" in result:
            rows.append([result["program"], result["note"]])
            continue
        x = result["x_plain"]
        rows.append([
            result["program"],
            "%.2f s" % result["seconds"]["plain"],
        ] + ["%.2fx" % x[config] for config in CONFIGS[1:]] + [
            "%d" % result["monitored_calls"],
            fmt(result["ns_per_monitored_call"]),
        ])
    print_table(
        "Programs: whole-process wall time, the minimum of %d interleaved runs, as a multiple of plain" % rounds,
        ["program", "plain"] + list(CONFIGS[1:]) + ["monitored calls", "ns a call"],
        rows,
    )
    print("ns a call: (run --include - plain) / the calls it measured (start-up and report included).")
    return results


if __name__ == "__main__":
    sys.exit(main("programs", section, __doc__))
