"""Throughput of ``SketchData.add`` against the same bucket rule in Python.

Both sketches count the same values (durations in nanoseconds, spread like
those of monitored calls) at bin width 1.2. Repetitions of the two are
interleaved, alternating which one goes first, so that drift of the machine
falls on both alike. Each figure is the time of one ``add`` call seen from
Python, loop overhead included.

Run as ``python benchmarks/bench_sketch.py [--repeat N] [--number N]``, or
call ``run()`` from another script.
"""

import argparse
import gc
import math
import random
import statistics
import sys
import time

from zel_sdk import native

BIN_WIDTH = 1.2


class PySketch:
    """Log-bucket histogram: position p of ``data`` counts bucket index_shift + p."""

    def __init__(self, bin_width):
        self.bin_width = bin_width
        self.log_bin_width = math.log(bin_width)
        self.index_shift = 0
        self.data = []

    def add(self, value):
        index = math.floor(math.log(value) / self.log_bin_width)
        data = self.data
        if self.index_shift == 0 and not data:
            self.index_shift = index
            data.append(1)
            return
        position = index - self.index_shift
        if position < 0:
            data[0:0] = [0] * -position
            self.index_shift = index
            position = 0
        elif position >= len(data):
            data.extend([0] * (position - len(data) + 1))
        data[position] += 1


def durations(count, seed=20240607):
    """``count`` durations in nanoseconds around 2 microseconds, long-tailed."""
    rng = random.Random(seed)
    return [float(max(1, int(rng.lognormvariate(math.log(2000.0), 1.5)))) for _ in range(count)]


def _time_adds(factory, values):
    sketch = factory(BIN_WIDTH)
    add = sketch.add
    start = time.perf_counter_ns()
    for value in values:
        add(value)
    elapsed = time.perf_counter_ns() - start
    return elapsed / len(values), sketch


def _summary(samples):
    return {
        "samples": samples,
        "median": statistics.median(samples),
        "min": min(samples),
        "max": max(samples),
    }


def run(repeat=7, number=200_000):
    """Time ``number`` adds per sketch, ``repeat`` times each; ns per add.

    Returns a dict with, for "native" and "python", the samples and their
    median, min and max, plus "ratio" (Python median / native median).
    """
    values = durations(number)
    impls = {"native": native.SketchData, "python": PySketch}
    samples = {name: [] for name in impls}

    # Both must count alike, or the comparison means nothing.
    results = {name: _time_adds(factory, values)[1] for name, factory in impls.items()}
    shapes = {name: (s.index_shift, s.data) for name, s in results.items()}
    if shapes["native"] != shapes["python"]:
        raise AssertionError("native and Python sketches disagree: %r" % (shapes,))

    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        order = list(impls)
        for _ in range(repeat):
            for name in order:
                samples[name].append(_time_adds(impls[name], values)[0])
            order.reverse()
    finally:
        if gc_was_enabled:
            gc.enable()

    report = {name: _summary(s) for name, s in samples.items()}
    report["ratio"] = report["python"]["median"] / report["native"]["median"]
    report["repeat"] = repeat
    report["number"] = number
    report["python_version"] = sys.version.split()[0]
    return report


def format_report(report):
    lines = [
        "SketchData.add, bin width %g, %d adds x %d repetitions (Python %s)"
        % (BIN_WIDTH, report["number"], report["repeat"], report["python_version"]),
        "%-8s %10s %10s %10s   %s" % ("", "median", "min", "max", "ns per add"),
    ]
    for name in ("native", "python"):
        r = report[name]
        lines.append(
            "%-8s %10.1f %10.1f %10.1f   %s"
            % (name, r["median"], r["min"], r["max"], " ".join("%.1f" % s for s in r["samples"]))
        )
    lines.append("ratio python/native (medians): %.2f" % report["ratio"])
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args(argv)
    print(format_report(run(repeat=args.repeat, number=args.number)))


if __name__ == "__main__":
    main()
