#!/usr/bin/env python3
"""Instructions per monitored call, counted by valgrind's callgrind.

    python benchmarks/callgrind.py [--calls N] [--cache] [SCENARIO ...]

Each scenario runs twice under ``valgrind --tool=callgrind``, with N and
with 2N calls after the same set-up (every key filed first), and the
difference of the two totals over N is what one call costs: start-up and
set-up cancel out.  Each scenario's bare twin (the same loop without
measuring) is counted the same way, and the table prints both and their
difference.  Counts are repeatable for one build, interpreter and
environment, whatever else the machine is doing; ``--cache`` also counts the
simulated first-level and last-level data cache misses (``--cache-sim=yes``,
the machine's own cache sizes, or a last level of ``--ll`` bytes: the share
of it a process gets on a busy machine), which is where growth goes; with
``--calls`` at least ``--keys`` every key is met again each time.

Scenarios: the decorator and ``with Monitor`` with a short and a long key
(one key), the four growth rows at ``--keys`` keys (the decorator over
distinct functions, the decorator under changing flow ids, ``with`` over
distinct ids, ``with`` under changing flow ids), calls past the key cache
from many call sites (``sites``), and one histogram add.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bodies  # noqa: E402
from harness import Body, make_loop, mark_loop  # noqa: E402

Make = Callable[[Any, Any, int, bool], Any]


def _decorated(zel_sdk, native, keys, monitored):
    return bodies.decorated_body(zel_sdk) if monitored else bodies.f


def _monitor(zel_sdk, native, keys, monitored):
    return bodies.monitor_body(native.Monitor, "bench.cg.with") if monitored else bodies.bare_body()


def _grow_functions(zel_sdk, native, keys, monitored):
    """bodies.growth_bodies, its functions made from one code object
    (compiling each is what would take longest under valgrind)."""
    import itertools
    import types

    def g():
        pass

    functions = [types.FunctionType(g.__code__.replace(), g.__globals__) for _ in range(keys)]
    if monitored:
        functions = [zel_sdk.monitored(function_id="bench.cg.grow.%d" % i)(h) for i, h in enumerate(functions)]
    next_function = itertools.cycle(functions).__next__

    def call():
        next_function()()

    return Body(call, keep=functions)


def _grow_flows(zel_sdk, native, keys, monitored):
    return bodies.flowing_decorated_body(zel_sdk, native, keys, monitored)


def _grow_ids(zel_sdk, native, keys, monitored):
    import itertools

    ids = itertools.cycle(["bench.cg.id.%d.%d" % (keys, i) for i in range(keys)]).__next__
    return bodies.cycling_monitor_body(native.Monitor, ids) if monitored else bodies.cycling_bare_body(ids)


def _grow_with_flows(zel_sdk, native, keys, monitored):
    return bodies.flowing_monitor_body(native, keys, monitored)


_SITE_SOURCE = """
def site_%d(target):
    target()
"""


def _sites(zel_sdk, native, keys, monitored):
    """Calls of one decorated function from `keys` distinct unmonitored
    callers in turn: long keys, past the key cache once keys > 64."""
    import itertools

    namespace: Dict[str, Any] = {}
    for i in range(keys):
        exec(compile(_SITE_SOURCE % i, "<bench site %d>" % i, "exec"), namespace)
    sites = [namespace["site_%d" % i] for i in range(keys)]

    def g():
        pass

    target = zel_sdk.monitored(function_id="bench.cg.sites")(g) if monitored else g
    pairs = itertools.cycle(sites).__next__

    def call():
        pairs()(target)

    return Body(call, keep=(sites, target))


def _sketch_add(zel_sdk, native, keys, monitored):
    sketch = native.SketchData(1.2)
    values = [1000 + 37 * i for i in range(64)]
    import itertools

    next_value = itertools.cycle(values).__next__
    add = sketch.add if monitored else (lambda value: None)

    def call():
        add(next_value())

    return Body(call, keep=sketch)


# name: (make, marked loop, uses --keys)
SCENARIOS: Dict[str, Tuple[Make, bool, bool]] = {
    "decorator-short": (_decorated, True, False),
    "decorator-long": (_decorated, False, False),
    "with-short": (_monitor, True, False),
    "with-long": (_monitor, False, False),
    "grow-functions": (_grow_functions, True, True),
    "grow-flows": (_grow_flows, True, True),
    "grow-ids": (_grow_ids, True, True),
    "grow-with-flows": (_grow_with_flows, True, True),
    "sites": (_sites, False, True),
    "sketch-add": (_sketch_add, False, False),
}


def inner(name: str, keys: int, calls: int, monitored: bool) -> None:
    """The counted process: set up, file every key, then `calls` calls."""
    import zel_sdk
    from zel_sdk import native

    make, marked, sized = SCENARIOS[name]
    native.set_key_limit(0)
    body = make(zel_sdk, native, keys, monitored)
    if not isinstance(body, Body):
        body = Body(body)
    loop = make_loop("cg " + name)
    if marked:
        mark_loop(native, loop)
    if body.before is not None:
        body.before()
    loop(3 * keys if sized else 3, body.call)  # every key filed, and called again
    loop(calls, body.call)
    if body.after is not None:
        body.after()


_COLLECTED = re.compile(r"Collected\s*:\s*([\d ]+)")


def count(name: str, keys: int, calls: int, monitored: bool, cache: bool, last_level: int = 0) -> List[int]:
    """callgrind's totals (instructions, and with `cache` the miss counts)."""
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    if cache:
        command.append("--cache-sim=yes")
        if last_level:
            command.append("--LL=%d,16,64" % last_level)
    command += [sys.executable, os.path.abspath(__file__), "--inner", name, "--keys", str(keys),
                "--calls", str(calls)] + ([] if monitored else ["--bare"])
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          env=env)
    found = _COLLECTED.findall(done.stderr)
    if done.returncode != 0 or not found:
        raise SystemExit("callgrind failed for %s:\n%s" % (name, done.stderr[-2000:]))
    return [int(x) for x in found[-1].split()]


# The events of --cache-sim=yes, in callgrind's order.
EVENTS = ("Ir", "Dr", "Dw", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw")


def per_call(name: str, keys: int, calls: int, monitored: bool, cache: bool, last_level: int = 0) -> Dict[str, float]:
    one = count(name, keys, calls, monitored, cache, last_level)
    two = count(name, keys, 2 * calls, monitored, cache, last_level)
    events = dict(zip(EVENTS, ((b - a) / calls for a, b in zip(one, two))))
    figures = {"instructions": events["Ir"]}
    if cache:
        figures["D1 misses"] = events["D1mr"] + events["D1mw"]
        figures["LL misses"] = events["DLmr"] + events["DLmw"]
    return figures


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO",
                        help="any of: %s (default: all)" % ", ".join(SCENARIOS))
    parser.add_argument("--calls", type=int, default=20_000, help="N (default 20,000)")
    parser.add_argument("--keys", type=int, default=100_000, help="keys of the growth rows and sites")
    parser.add_argument("--cache", action="store_true", help="also count simulated cache misses")
    parser.add_argument("--ll", type=int, default=0, metavar="BYTES",
                        help="the simulated last-level cache's size (default: the machine's)")
    parser.add_argument("--inner", metavar="SCENARIO", help=argparse.SUPPRESS)
    parser.add_argument("--bare", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.inner:
        inner(args.inner, args.keys, args.calls, not args.bare)
        return 0
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed")
    names = args.scenarios or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        parser.error("unknown scenario(s): %s" % ", ".join(unknown))
    print("Python %s; instructions per call (callgrind; %d and %d calls)"
          % (sys.version.split()[0], args.calls, 2 * args.calls))
    for name in names:
        keys = args.keys if SCENARIOS[name][2] else 1
        measured = per_call(name, keys, args.calls, True, args.cache, args.ll)
        bare = per_call(name, keys, args.calls, False, args.cache, args.ll)
        cells = ["%s: %.0f (bare %.0f, +%.0f)" % (what, measured[what], bare[what], measured[what] - bare[what])
                 for what in measured]
        print("%-16s keys %-7d %s" % (name, keys, "; ".join(cells)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
