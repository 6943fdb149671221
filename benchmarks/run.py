#!/usr/bin/env python3
"""Cost of a monitored call, against a lock floor and other timing tools.

    python benchmarks/run.py [--quick] [--section NAME ...] [--json out.json]
                             [--plot benchmarks/overhead.png] [--cpu N]

Runs the sections below in turn, in one process, and prints their tables;
``--json`` writes every section's figures, under its name, with what they
were taken on under "meta".  Peers: ``pip install '.[bench]'``.

Sections (section NAME is the file bench_NAME.py, which also runs alone:
``python benchmarks/bench_NAME.py --quick``):
  calls         overhead of one instrumented call of a trivial function
  levers        the hot path's levers (clock, remembered record, with without
                bound methods, native awaitable), each alone, none and all
  growth        the decorator over 1 .. 100,000 keys, filed once, not swapped
  scaling       the same with 1 .. 100,000 keys in the active dictionary
  threads       1 and 8 threads, each with its own flow id
  sketch        one histogram add, on its own
  memory        bytes per aggregation (per series for the peers)
  flow          a monitored call with no flow id, set_flow_id and flow(x)
  export        collect(), a Prometheus scrape, the background collector
  multiprocess  a worker's write to the shared directory, a scrape of it
  tasks         the task caller on awaits, tasks and plain calls
  exposition    a scrape of 1,000 and 10,000 keys in each format, against
                prometheus_client's own
  codeobj       measuring by code object (3.12 and later) against the
                decorator, cProfile and the events alone; what code that is
                not measured pays

How the figures are taken (loops compiled per row, round-robin samples,
medians and quartiles) is in harness.py; the timed bodies of the package
and of the peers are in bodies.py.  A module a row needs is imported once,
for every row that needs it; a row whose needs cannot be imported prints as
"not installed" (peers) or with the reason zel_sdk could not be imported.

Adding a section: write benchmarks/bench_NAME.py, its docstring saying
what it measures and how, with

    def section(run: harness.Run):   # print the table(s), return the figures
        cases = harness.timed_cases(ROWS, run.modules, tag="NAME ")
        harness.sample_round_robin(cases, run.cfg.calls, run.cfg.repeats)
        harness.print_table(title, headers, rows)
        return data                  # JSON-ready

    if __name__ == "__main__":       # --quick, --json, --cpu, --repeat, --number
        sys.exit(harness.main("NAME", section, __doc__, {"repeat": "repeats", "number": "calls"}))

and add NAME to SECTIONS below (and a line to the list above); its new
bodies go into bodies.py.  Sizes of its own go into harness.Config, with a
value in FULL and a smaller one in QUICK (main's last argument maps
--repeat and --number to them).  A file that already has ``run(**sizes)`` returning a
report and ``format_report(report)`` needs only ``section =
harness.reported("bench_NAME", run, format_report, quick={...})``, as
bench_flow.py has.  A section imports the package through ``run.modules``,
or at its top if it cannot run without it (run.py then prints why the file
could not be imported).  tests/test_benchmarks.py runs every section file at
small sizes: add the new one there unless it is too slow for the suite.

Adding a row: append a ``harness.Row`` to the section's table (CALL_ROWS of
bench_calls.py, SKETCH_ROWS, MEMORY_ROWS; THREAD_ROWS and SCALING_ROWS are
run at every size), its body in bodies.py, e.g.

    Row("my wrapper", lambda native: my_body(native.something), baseline=WRAPPER,
        needs=(NATIVE,), marked=True)

A row's ``needs`` are the modules its ``make`` gets, ``baseline`` the row it
is compared with, ``marked`` makes its loop a monitored caller (short keys)
and ``key`` the key length its calls must make (checked before timing).
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, Dict

import harness

SECTIONS = (
    "calls",
    "levers",
    "growth",
    "scaling",
    "threads",
    "sketch",
    "memory",
    "flow",
    "export",
    "multiprocess",
    "tasks",
    "exposition",
    "codeobj",
)


def run_section(run: harness.Run, name: str) -> Any:
    """The figures of section `name`, or a note of why its file could not be imported."""
    module, why = run.modules.get("bench_" + name)
    if module is None:
        print("\nbenchmarks/bench_%s.py:" % name)
        print(why)
        return {"note": why}
    return module.section(run)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", **harness.OPTIONS["--quick"])
    parser.add_argument("--section", action="append", choices=list(SECTIONS), metavar="NAME",
                        help="run only this section (repeatable): %s" % ", ".join(SECTIONS))
    parser.add_argument("--json", **harness.OPTIONS["--json"])
    parser.add_argument("--plot", metavar="PATH", help="bar chart of the calls section (matplotlib)")
    parser.add_argument("--cpu", **harness.OPTIONS["--cpu"])
    args = parser.parse_args(argv)
    run = harness.start(args)
    results: Dict[str, Any] = {"meta": run.meta}
    for name in SECTIONS:
        if not args.section or name in args.section:
            results[name] = run_section(run, name)
    harness.finish(results, args.json)
    if args.plot and "calls" in results:
        calls, why = run.modules.get("bench_calls")
        if calls is None:
            print("\nplot: %s" % why)
        else:
            calls.plot(results["calls"], args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
