"""Cost of the task caller: a monitored coroutine names itself in its context
so that the tasks and threads it starts file their calls under it.

Each row runs one operation ``number`` times, with the task caller on and
off (``native._task_callers``), next to a floor without monitoring:

  await       a monitored ``async def`` awaited by a monitored coroutine,
              driven by hand (no event loop)
  task        ``await create_task(monitored())`` in a running event loop
  task top    a task whose (unmonitored) coroutine calls a monitored
              function, which finds its caller through the context
  plain call  a monitored call with no monitored caller outside any task
              (the look-up it makes once a monitored coroutine has run)

Rows are sampled round-robin, with the collector off; figures are medians in
ns per operation, "on - off" is the median of the differences within each
round, and "x floor" divides by the floor row of the same operation.

Run as ``python benchmarks/bench_tasks.py [--repeat N] [--number N]``, or
call ``run()`` from another script.
"""

import argparse
import asyncio
import statistics
import sys
import time

import zel_sdk
from zel_sdk import native

from harness import gc_off, reported


async def _leaf():
    return 1


def _work():
    return 1


def _drive(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def _make(monitored):
    """The operations' bodies, each taking ``number``; monitored or plain."""
    leaf = zel_sdk.monitored(function_id="bench.leaf")(_leaf) if monitored else _leaf
    work = zel_sdk.monitored(function_id="bench.work")(_work) if monitored else _work

    def wrap(body):
        return zel_sdk.monitored(function_id="bench.parent")(body) if monitored else body

    async def awaits(number):
        for _ in range(number):
            await leaf()

    async def tasks(number):
        for _ in range(number):
            await asyncio.create_task(leaf())

    async def top(number):
        async def plain():
            work()

        for _ in range(number):
            await asyncio.create_task(plain())

    awaits, tasks, top = wrap(awaits), wrap(tasks), wrap(top)

    def plain_calls(number):
        for _ in range(number):
            work()

    return {
        "await": lambda number: _drive(awaits(number)),
        "task": lambda number: asyncio.run(tasks(number)),
        "task top": lambda number: asyncio.run(top(number)),
        "plain call": plain_calls,
    }


def run(repeat=9, number=20_000):
    # A monitored coroutine has run: the look-up of plain calls is live.
    _drive(zel_sdk.monitored(function_id="bench.once")(_leaf)())
    monitored, floor = _make(True), _make(False)
    samples = {(name, mode): [] for name in monitored for mode in ("off", "on", "floor")}
    modes = ["off", "on", "floor"]
    try:
        with gc_off():
            for round_index in range(repeat):
                for name in monitored:
                    order = modes[round_index % 3 :] + modes[: round_index % 3]
                    for mode in order:
                        body = floor[name] if mode == "floor" else monitored[name]
                        native._task_callers(mode != "off")
                        start = time.perf_counter_ns()
                        body(number)
                        samples[(name, mode)].append((time.perf_counter_ns() - start) / number)
                        native.take_aggregations()
    finally:
        native._task_callers(True)
    rows = []
    for name in monitored:
        on, off, low = (samples[(name, mode)] for mode in ("on", "off", "floor"))
        rows.append(
            {
                "operation": name,
                "floor_ns": statistics.median(low),
                "off_ns": statistics.median(off),
                "on_ns": statistics.median(on),
                "on_minus_off_ns": statistics.median(a - b for a, b in zip(on, off)),
                "on_x_floor": statistics.median(on) / statistics.median(low),
                "off_x_floor": statistics.median(off) / statistics.median(low),
            }
        )
    return {"python": sys.version.split()[0], "repeat": repeat, "number": number, "rows": rows}


def format_report(report):
    lines = [
        "task caller (Python %s, %d rounds of %d)" % (report["python"], report["repeat"], report["number"]),
        "%-12s %10s %10s %10s %10s %9s %9s"
        % ("operation", "floor ns", "off ns", "on ns", "on - off", "off x fl", "on x fl"),
    ]
    for row in report["rows"]:
        lines.append(
            "%-12s %10.1f %10.1f %10.1f %+10.1f %9.2f %9.2f"
            % (
                row["operation"],
                row["floor_ns"],
                row["off_ns"],
                row["on_ns"],
                row["on_minus_off_ns"],
                row["off_x_floor"],
                row["on_x_floor"],
            )
        )
    return "\n".join(lines)


section = reported("bench_tasks", run, format_report, quick={"repeat": 3, "number": 2000})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--number", type=int, default=20_000)
    args = parser.parse_args(argv)
    print(format_report(run(repeat=args.repeat, number=args.number)))


if __name__ == "__main__":
    main()
