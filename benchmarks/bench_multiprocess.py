"""The multi-process directory: what a worker pays for writing, what a scrape pays for reading.

    python benchmarks/bench_multiprocess.py [--repeat 9] [--series 1000] [--workers 8]

- write: one worker's write of its totals (``SERIES`` keys, drained from the
  hub first), in milliseconds, and as a share of the default collection
  interval (10 s): the cost of keeping its totals in the directory.
- scrape: ``generate_latest`` of one process's own ``SERIES`` series, then of
  the same series written by ``WORKERS`` processes (this one and forked
  children that stay alive, holding their locks) and summed by the reader;
  the ratio of the two is what the directory costs a scrape.

Medians of ``repeat`` samples, with the interquartile range.
"""

import argparse
import os
import signal
import statistics
import sys
import tempfile
import time

import zel_sdk
from zel_sdk import native
from zel_sdk._hub import HUB

from harness import reported

SERIES = 1000
WORKERS = 8
INTERVAL = 10.0


def _calls(series):
    monitor = native.Monitor
    for i in range(series):
        with monitor("bench.mp.%d" % i):
            pass


def _spread(samples):
    ordered = sorted(samples)
    q = statistics.quantiles(ordered, n=4) if len(ordered) > 1 else [ordered[0]] * 3
    return statistics.median(ordered), q[2] - q[0]


def run(repeat=9, series=SERIES, workers=WORKERS):
    from prometheus_client import CollectorRegistry, generate_latest

    from zel_sdk.prometheus import PrometheusCollector

    zel_sdk.collect()
    registry = CollectorRegistry()
    registry.register(PrometheusCollector())
    _calls(series)
    generate_latest(registry)
    single = []
    for _ in range(repeat):
        _calls(series)
        started = time.perf_counter()
        generate_latest(registry)
        single.append((time.perf_counter() - started) * 1e3)

    directory = tempfile.mkdtemp(prefix="zel-bench-mp-")
    HUB.share(directory)
    children = []
    try:
        _calls(series)
        HUB.write_shared()
        writes = []
        for _ in range(repeat):
            _calls(series)
            started = time.perf_counter()
            HUB.write_shared()
            writes.append((time.perf_counter() - started) * 1e3)
        for _ in range(workers - 1):
            ready_r, ready_w = os.pipe()
            pid = os.fork()
            if pid == 0:  # a worker that wrote its totals and lives on
                try:
                    _calls(series)
                    HUB.write_shared()
                    os.write(ready_w, b"x")
                    signal.pause()
                finally:
                    os._exit(0)
            os.read(ready_r, 1)
            os.close(ready_r)
            os.close(ready_w)
            children.append(pid)
        shared = []
        for _ in range(repeat):
            _calls(series)
            started = time.perf_counter()
            text = generate_latest(registry)
            shared.append((time.perf_counter() - started) * 1e3)
        if text.count(b"_count{") != series:
            raise AssertionError("the scrape of the directory does not show %d series" % series)
    finally:
        for pid in children:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        HUB.unshare(write=False)
    write, write_iqr = _spread(writes)
    one, one_iqr = _spread(single)
    many, many_iqr = _spread(shared)
    return {
        "series": series,
        "workers": workers,
        "write_ms": write,
        "write_iqr_ms": write_iqr,
        "write_share_of_interval": write / (INTERVAL * 1e3),
        "scrape_one_ms": one,
        "scrape_one_iqr_ms": one_iqr,
        "scrape_shared_ms": many,
        "scrape_shared_iqr_ms": many_iqr,
        "ratio": many / one,
    }


def format_report(report):
    return "\n".join(
        [
            "write of %(series)d series by one worker: %(write_ms).1f ms (IQR %(write_iqr_ms).1f),"
            " %(write_share_of_interval).5f of a 10 s interval" % report,
            "scrape of %(series)d series, one process: %(scrape_one_ms).1f ms (IQR %(scrape_one_iqr_ms).1f)" % report,
            "scrape of %(series)d series written by %(workers)d processes: %(scrape_shared_ms).1f ms"
            " (IQR %(scrape_shared_iqr_ms).1f), %(ratio).2f x the single process's (target: at most 2.5)" % report,
        ]
    )


section = reported("bench_multiprocess", run, format_report, quick={"repeat": 3})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--series", type=int, default=SERIES)
    parser.add_argument("--workers", type=int, default=WORKERS)
    args = parser.parse_args(argv)
    print(format_report(run(args.repeat, args.series, args.workers)))


if __name__ == "__main__":
    sys.exit(main())
