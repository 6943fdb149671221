"""Cost of a monitored call with no flow id, with ``set_flow_id`` and in ``flow(x)``.

A monitor reads the flow id once at entry: the context's value when
``flow(x)`` set one, else the thread's value of ``set_flow_id``. Three groups
of rows time that read where it matters:

  Monitor     ``with Monitor(fid): pass`` (the native path alone)
  monitored   a call of a ``@zel_sdk.monitored`` function
  switching   the ``Monitor`` call run alternately in two contexts, as two
              tasks of one thread take turns: the context's value is read
              after a switch of context every time

A floor row (the same loop calling an empty function, directly or through
``ctx.run``) is subtracted from the others to give the overhead of
monitoring. Every row runs a loop compiled afresh, so no two rows share a
code object; the calling code is marked, so calls get the short key (checked
before timing, with the flow ids each row must file under). Rows are sampled
round-robin, starting one row later each round, with the collector off, so
slow drift of the machine spreads over all of them. Figures are medians of the samples, in ns
per call; "flow(x) - set_flow_id" is also given as the median of the
differences within each round, which cancels drift between rounds.

Run as ``python benchmarks/bench_flow.py [--repeat N] [--number N] [--cpu N]``,
or call ``run()`` from another script.
"""

import argparse
import contextvars
import os
import statistics
import sys

import zel_sdk
from zel_sdk import native

from harness import gc_off, make_loop, mark_loop, quartiles, reported, sample_round_robin

FLOW = "bench.flow"
FID = "bench.callee"
GROUPS = ("Monitor", "monitored", "switching")


def _make_loop(tag):
    """``loop(n, body) -> ns``: a code object of its own, marked as a caller."""
    loop = make_loop("bench_flow " + tag)
    mark_loop(native, loop)
    return loop


def _nothing():
    pass


def _monitor_body():
    Monitor = native.Monitor

    def call():
        with Monitor(FID):
            pass

    return call


@zel_sdk.monitored(FID)
def _monitored_f():
    pass


def _switching(contexts, call):
    """Run ``call`` in each of two contexts in turn: two calls per step."""
    run_a, run_b = contexts[0].run, contexts[1].run

    def switch():
        run_a(call)
        run_b(call)

    return switch


# The code that calls in each context is the monitored calls' caller: marked
# as a loop would be (what it is handed runs once, through ctx.run).
mark_loop(native, lambda n, body: _switching((contextvars.copy_context(),) * 2, body)())


def _context_in_flow(flow_id):
    """A new context in which ``flow_id`` is entered (and never left)."""
    context = contextvars.copy_context()
    context.run(native.enter_flow, flow_id)
    return context


class Row:
    """``run(n) -> ns``: n steps of ``body`` in the given state of flow ids,
    in ns per call of the callee (``calls`` of them a step)."""

    def __init__(self, group, name, body, state="none", calls=1, flows=()):
        self.group, self.name, self.body, self.state = group, name, body, state
        self.calls = calls  # calls of the callee per step
        self.flows = set(flows)  # the flow ids its calls must be filed under
        self.loop = _make_loop("%s %s" % (group, name))
        self.samples = []

    @property
    def floor(self):
        return not self.flows

    def run(self, n):
        return self._steps(n) / self.calls

    def _steps(self, n):
        if self.state == "flow":
            with zel_sdk.flow(FLOW):
                return self.loop(n, self.body)
        native.set_flow_id(FLOW if self.state == "thread" else None)
        try:
            return self.loop(n, self.body)
        finally:
            native.set_flow_id(None)


STATES = (("none", "no flow id", None), ("thread", "set_flow_id(x)", FLOW), ("flow", "inside flow(x)", FLOW))


def rows():
    plain = (contextvars.copy_context(), contextvars.copy_context())
    flowing = (_context_in_flow(FLOW + "-a"), _context_in_flow(FLOW + "-b"))
    made = [Row("Monitor", "floor: f()", _nothing)]
    made += [Row("Monitor", name, _monitor_body(), state, flows=[flow]) for state, name, flow in STATES]
    made += [Row("monitored", name, _monitored_f, state, flows=[flow]) for state, name, flow in STATES]
    made += [
        Row("switching", "floor: ctx.run(f)", _switching(plain, _nothing), calls=2),
        Row("switching", "set_flow_id(x)", _switching(plain, _monitor_body()), "thread", 2, [FLOW]),
        Row("switching", "flow(x) in each context", _switching(flowing, _monitor_body()), "none", 2,
            [FLOW + "-a", FLOW + "-b"]),
    ]
    return made


def _drain():
    """What was measured since the last drain."""
    return native.take_aggregations()


def _check(table):
    """Every row files its calls under short keys of the flow ids it should."""
    _drain()
    for row in table:
        row.run(3)
        keys = _drain()
        found = {(len(key), key[2]) for key in keys}
        if found != {(3, flow_id) for flow_id in row.flows}:
            raise AssertionError("%s, %s: keys %r" % (row.group, row.name, sorted(keys, key=repr)))


def run(repeat=101, number=40_000):
    """Time every row ``repeat`` times, ``number`` steps each.

    Returns a dict: "rows" (group, name, samples and median in ns per call,
    overhead over the group's floor), "deltas" (per group, flow(x) minus
    set_flow_id(x): difference of medians, median of paired differences and
    ratio of medians), "repeat", "number", "python_version".
    """
    native.set_zel_running_mode(1)
    table = rows()
    _check(table)
    with gc_off():
        sample_round_robin(table, number, repeat, collect=False, after_round=_drain)

    floors = {row.group: statistics.median(row.samples) for row in table if row.floor}
    floors["monitored"] = floors["Monitor"]  # the same loop of f()
    report_rows = [
        {
            "group": row.group,
            "name": row.name,
            "samples": row.samples,
            "median": statistics.median(row.samples),
            "overhead": None if row.floor else statistics.median(row.samples) - floors[row.group],
        }
        for row in table
    ]
    deltas = {}
    for group in GROUPS:
        thread, in_flow = [row for row in table if row.group == group and not row.floor][-2:]
        paired = [b - a for a, b in zip(thread.samples, in_flow.samples)]
        deltas[group] = {
            "of_medians": statistics.median(in_flow.samples) - statistics.median(thread.samples),
            "paired": statistics.median(paired),
            "ratio": statistics.median(in_flow.samples) / statistics.median(thread.samples),
        }
    return {
        "rows": report_rows,
        "deltas": deltas,
        "repeat": repeat,
        "number": number,
        "python_version": sys.version.split()[0],
    }


def format_report(report):
    lines = [
        "monitored call and flow ids, %d iterations x %d samples (Python %s), ns per call"
        % (report["number"], report["repeat"], report["python_version"]),
        "%-10s %-26s %9s %9s %9s %9s" % ("group", "row", "median", "q1", "q3", "overhead"),
    ]
    for row in report["rows"]:
        q1, q3 = quartiles(row["samples"])
        overhead = "" if row["overhead"] is None else "%.1f" % row["overhead"]
        lines.append(
            "%-10s %-26s %9.1f %9.1f %9.1f %9s" % (row["group"], row["name"], row["median"], q1, q3, overhead)
        )
    lines.append("flow(x) - set_flow_id(x), ns per call (target: at most 15):")
    for group, delta in report["deltas"].items():
        lines.append(
            "  %-10s %+6.1f of medians, %+6.1f median of paired samples, ratio %.3f"
            % (group, delta["of_medians"], delta["paired"], delta["ratio"])
        )
    return "\n".join(lines)


section = reported("bench_flow", run, format_report, quick={"repeat": 15, "number": 10_000})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=101, help="samples per row (default: 101)")
    parser.add_argument("--number", type=int, default=40_000, help="steps per sample (default: 40,000)")
    parser.add_argument("--cpu", type=int, default=None, help="pin the process to this CPU")
    args = parser.parse_args(argv)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    native.set_zel_running_mode(1)
    print(format_report(run(repeat=args.repeat, number=args.number)))


if __name__ == "__main__":
    main()
