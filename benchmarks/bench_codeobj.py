"""Cost of measuring by code object (``--include`` on 3.12 and later), next to
the decorator and cProfile, as multiples of the floor.

Each row times a loop of ``number`` operations and takes the median of its
rounds; its overhead is that median less its baseline's, per operation, and
"x floor" divides the overhead by the floor's (``with lock: f()`` over
``f()``, a ``threading.Lock``), measured in the same rounds:

  code object, short key  a function measured by code called by one that is
  code object, long key   the same, called by a function that is not
  decorator, short key    ``@monitored`` called by a monitored function
  decorator, long key     ``@monitored`` called by a function that is not
  cProfile                every call profiled (``cProfile.Profile``)
  two local events, C callback
                          a ``sys.monitoring`` tool of its own with a
                          builtin (``slice``) as the PY_START and PY_RETURN
                          callbacks of the function's code: the price of the
                          events alone
  not included, return    a function that is not measured, called while the
                          package measures other code (its tool id taken,
                          PY_UNWIND and PY_THROW on for all code), against
                          the same call with no tool at all
  not included, exception an exception raised three frames down through
                          code that is not measured and caught, against the
                          same with no tool: three PY_UNWIND callbacks that
                          return at once

Rows are sampled round-robin, with the collector off and the native records
taken after each sample (as ``collect()`` takes them: a dictionary handed
out by a swap turns the remembered record off once it is active again). Run as
``python benchmarks/bench_codeobj.py [--repeat N] [--number N]``, or call
``run()`` from another script; on 3.8 to 3.11 it says that it does not apply.
"""

import argparse
import cProfile
import gc
import statistics
import sys
import threading
import time

import zel_sdk
from zel_sdk import native
from zel_sdk._codemonitor import MONITOR, unavailable

from harness import reported

LOOP = '''
def {name}(number):
    for _ in range(number):
        {body}
'''

BODIES = {
    "bare": "f()",
    "floor": "with lock:\n            f()",
    "short": "g()",
    "long": "g()",
    "decorated short": "d()",
    "decorated long": "d()",
    "profiled": "f()",
    "events": "e()",
    "quiet": "f()",
    "raising": "try:\n            a()\n        except KeyError:\n            pass",
}


def _functions():
    """Fresh code objects for every function of the section."""
    names = {"lock": threading.Lock()}
    exec(
        "def f():\n    pass\n\ndef g():\n    pass\n\ndef e():\n    pass\n\ndef d_plain():\n    pass\n\n"
        "def r():\n    raise KeyError(1)\n\ndef b():\n    r()\n\ndef a():\n    b()\n",
        names,
    )
    names["d"] = zel_sdk.monitored(function_id="bench.d")(names["d_plain"])
    for name, body in BODIES.items():
        exec(LOOP.format(name=name.replace(" ", "_"), body=body), names)
    names["decorated_short"] = zel_sdk.monitored(function_id="bench.loop")(names["decorated_short"])
    return names


def run(repeat=15, number=100_000):
    why = unavailable()
    if why is not None:
        return {"python": sys.version.split()[0], "skipped": why}
    names = _functions()
    for function, function_id in (("g", "bench.g"), ("short", "bench.loop")):
        assert MONITOR.measure(names[function].__code__, function_id), MONITOR.reason
    monitoring = sys.monitoring
    events = monitoring.events
    tool = next(tool for tool in (3, 0, 1) if monitoring.get_tool(tool) is None)
    monitoring.use_tool_id(tool, "bench")
    monitoring.register_callback(tool, events.PY_START, slice)
    monitoring.register_callback(tool, events.PY_RETURN, slice)
    monitoring.set_local_events(tool, names["e"].__code__, events.PY_START | events.PY_RETURN)
    profile = cProfile.Profile()
    # Rows run with no tool of the package's: the code it measures is
    # released for their sample, and measured again after it.
    without_tool = {"quiet without", "raising without"}
    rows = list(BODIES) + sorted(without_tool)
    samples = {row: [] for row in rows}
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        for index in range(repeat):
            order = rows[index % len(rows):] + rows[: index % len(rows)]
            for row in order:
                body = names[row.replace(" without", "").replace(" ", "_")]
                if row in without_tool:
                    for function in ("g", "short"):
                        MONITOR.release(names[function].__code__)
                if row == "profiled":
                    profile.enable()
                start = time.perf_counter_ns()
                body(number)
                elapsed = time.perf_counter_ns() - start
                if row == "profiled":
                    profile.disable()
                if row in without_tool:
                    MONITOR.measure(names["g"].__code__, "bench.g")
                    MONITOR.measure(names["short"].__code__, "bench.loop")
                samples[row].append(elapsed / number)
                native.take_aggregations()
    finally:
        if was_enabled:
            gc.enable()
        for function in ("g", "short"):
            MONITOR.release(names[function].__code__)
        monitoring.set_local_events(tool, names["e"].__code__, 0)
        monitoring.register_callback(tool, events.PY_START, None)
        monitoring.register_callback(tool, events.PY_RETURN, None)
        monitoring.free_tool_id(tool)
    median = {row: statistics.median(values) for row, values in samples.items()}
    floor = median["floor"] - median["bare"]
    table = [
        ("code object, short key", "short", "bare"),
        ("code object, long key", "long", "bare"),
        ("decorator, short key", "decorated short", "bare"),
        ("decorator, long key", "decorated long", "bare"),
        ("cProfile", "profiled", "bare"),
        ("two local events, C callback", "events", "bare"),
        ("not included, return", "quiet", "quiet without"),
        ("not included, exception", "raising", "raising without"),
    ]
    return {
        "python": sys.version.split()[0],
        "repeat": repeat,
        "number": number,
        "floor_ns": floor,
        "rows": [
            {
                "row": label,
                "ns": median[row],
                "overhead_ns": median[row] - median[baseline],
                "x_floor": (median[row] - median[baseline]) / floor,
            }
            for label, row, baseline in table
        ],
    }


def format_report(report):
    if "skipped" in report:
        return "measuring by code object (Python %s): %s" % (report["python"], report["skipped"])
    lines = [
        "measuring by code object (Python %s, %d rounds of %d; floor %.1f ns)"
        % (report["python"], report["repeat"], report["number"], report["floor_ns"]),
        "%-30s %10s %12s %9s" % ("row", "ns", "overhead ns", "x floor"),
    ]
    for row in report["rows"]:
        lines.append("%-30s %10.1f %+12.1f %9.2f" % (row["row"], row["ns"], row["overhead_ns"], row["x_floor"]))
    return "\n".join(lines)


section = reported("bench_codeobj", run, format_report, quick={"repeat": 5, "number": 20_000})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--number", type=int, default=100_000)
    args = parser.parse_args(argv)
    print(format_report(run(repeat=args.repeat, number=args.number)))


if __name__ == "__main__":
    main()
