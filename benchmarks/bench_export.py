"""Costs of taking the statistics out: collect(), a Prometheus scrape, the collector.

Three figures, each against a peer measured in the same run, repetitions
interleaved so that drift of the machine falls on both alike:

- ``collect``: ``collect()`` of 100,000 keys, in microseconds per key, for
  half short keys (a monitored caller) and half long, and all long keys
  (unmonitored callers). Peers: reading the same aggregations attribute by
  attribute from Python, without building records; and collection as it was
  before the hub and the native bulk read (a swap, then attribute by
  attribute into frozen dataclasses).
- ``scrape``: one ``generate_latest`` of a registry with the zel_sdk
  collector holding 1,000 series of 102 buckets, after 1,000 new calls (one
  per series) that the scrape takes in. Peer: ``generate_latest`` of a
  registry with one ``prometheus_client`` ``Histogram`` of 1,000 children on
  the same 102 buckets (``_created`` series off, so both print the same
  samples). Ratio ours / peer.
- ``collector``: 8 threads making monitored calls (each cycling through 1,000
  flow ids) for a fixed number of calls lasting a few intervals, with the
  background collector at a 10 s interval and without it. Ratios with /
  without of wall and processor time (on a shared machine their spread is
  wider than the 1 % looked for), and the robust figure: the collector's own
  time per round (the keys of one interval of that loop) plus the cost of
  filing those keys anew after it, over the interval.

Run as ``python benchmarks/bench_export.py [--only collect,scrape,collector]``
(peers: ``pip install ".[prometheus]"``), or call ``run()``.
"""

import argparse
import dataclasses
import gc
import statistics
import sys
import threading
import time

import zel_sdk
from zel_sdk import CallSite, native

from harness import reported

KEYS = 100_000
SERIES = 1_000


@zel_sdk.monitored("bench.inner")
def _inner():
    pass


@zel_sdk.monitored("bench.outer")
def _outer():
    _inner()


def _fill_mixed(keys):
    # Half short keys, (inner, outer, flow), half long ones (outer's).
    set_flow = native.set_flow_id
    for flow in range(keys // 2):
        set_flow(flow)
        _outer()
    set_flow(None)


def _fill_long(keys):
    set_flow = native.set_flow_id
    monitor = native.Monitor
    for flow in range(keys):
        set_flow(flow)
        with monitor("bench.long"):
            pass
    set_flow(None)


def _read_by_attributes():
    taken = native.take_aggregations()
    rows = []
    for key, aggregation in taken.items():
        sketch = aggregation.sketch_data
        rows.append(
            (
                key,
                aggregation.total_calls,
                aggregation.total_time,
                aggregation.total_squared_time,
                dict(aggregation.exceptions),
                sketch.index_shift,
                tuple(sketch.data),
            )
        )
    return rows


@dataclasses.dataclass(frozen=True)
class _OldHistogram:
    bin_width: float = 1.2
    offset: int = 0
    counts: tuple = ()
    zeros: int = 0


@dataclasses.dataclass(frozen=True)
class _OldRecord:
    function_id: object
    caller: object
    flow_id: object
    calls: int = 0
    total_ns: int = 0
    squared_ns: float = 0.0
    exceptions: tuple = ()
    histogram: _OldHistogram = dataclasses.field(default_factory=_OldHistogram)


def _collect_as_before():
    """Collection as it was before the hub: a swap, then attribute by attribute into dataclasses."""
    taken = native.get_and_swap_aggregations()
    records = []
    while True:
        try:
            key, aggregation = taken.popitem()
        except KeyError:
            return records
        if len(key) == 3:
            function_id, caller, flow_id = key
        else:
            function_id, flow_id = key[0], key[1]
            caller = tuple(
                CallSite(*key[i : i + 3]) for i in range(2, 14, 3) if key[i : i + 3] != (None, None, None)
            )
        sketch = aggregation.sketch_data
        counts = tuple(sketch.data)
        histogram = _OldHistogram(sketch.bin_width, sketch.index_shift if counts else 0, counts)
        calls = aggregation.total_calls
        histogram = dataclasses.replace(histogram, zeros=max(calls - sum(counts), 0))
        records.append(
            _OldRecord(
                function_id,
                caller,
                flow_id,
                calls,
                aggregation.total_time,
                aggregation.total_squared_time,
                tuple(sorted(dict(aggregation.exceptions).items())),
                histogram,
            )
        )


def _timed(fill, take, keys):
    zel_sdk.collect()
    fill(keys)
    start = time.perf_counter()
    taken = take()
    elapsed = time.perf_counter() - start
    return elapsed, len(taken)


def bench_collect(repeat=5, keys=KEYS):
    """Microseconds per key of collect() and of the attribute-by-attribute peer."""
    report = {}
    for kind, fill in (("mixed", _fill_mixed), ("long", _fill_long)):
        samples = {"collect": [], "attributes": [], "before": []}
        order = [("collect", zel_sdk.collect), ("attributes", _read_by_attributes), ("before", _collect_as_before)]
        for _ in range(repeat):
            for name, take in order:
                elapsed, count = _timed(fill, take, keys)
                samples[name].append(elapsed / count * 1e6)
            order.reverse()
        report[kind] = {name: statistics.median(values) for name, values in samples.items()}
        report[kind]["samples"] = samples
    return report


def bench_scrape(repeat=15):
    """Milliseconds per scrape, ours and prometheus_client's, and their ratio."""
    import prometheus_client
    from prometheus_client import CollectorRegistry, Histogram, generate_latest

    from zel_sdk.prometheus import PrometheusCollector

    prometheus_client.disable_created_metrics()
    zel_sdk.collect()
    ours = CollectorRegistry()
    collector = PrometheusCollector()
    ours.register(collector)
    ids = ["bench.scrape.%d" % i for i in range(SERIES)]
    monitor = native.Monitor

    def calls():
        for function_id in ids:
            with monitor(function_id):
                pass

    calls()
    generate_latest(ours)
    buckets = len(collector.grid.bounds) + 1

    peer = CollectorRegistry()
    histogram = Histogram(
        "peer_call_duration_seconds",
        "Duration of calls.",
        ["function", "caller"],
        buckets=collector.grid.bounds,
        registry=peer,
    )
    for function_id in ids:
        histogram.labels(function_id, "caller").observe(2e-6)
    ours_text, peer_text = generate_latest(ours), generate_latest(peer)
    if ours_text.count(b"_bucket{") != peer_text.count(b"_bucket{"):
        raise AssertionError("the two scrapes do not print the same samples")

    samples = {"zel_sdk": [], "prometheus_client": []}
    order = list(samples)
    for _ in range(repeat):
        for name in order:
            if name == "zel_sdk":
                calls()
                start = time.perf_counter()
                generate_latest(ours)
            else:
                for function_id in ids:
                    histogram.labels(function_id, "caller").observe(2e-6)
                start = time.perf_counter()
                generate_latest(peer)
            samples[name].append((time.perf_counter() - start) * 1e3)
        order.reverse()
    collector.close()
    report = {name: statistics.median(values) for name, values in samples.items()}
    report["ratio"] = report["zel_sdk"] / report["prometheus_client"]
    report["samples"] = samples
    report["buckets"] = buckets
    return report


def _loop(threads, calls):
    start = threading.Barrier(threads + 1)

    def work(index):
        base = index * 1000
        set_flow = native.set_flow_id
        start.wait()
        for call in range(calls):
            set_flow(base + call % 1000)
            _outer()

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began, cpu = time.perf_counter(), time.process_time()
    for worker in workers:
        worker.join()
    return time.perf_counter() - began, time.process_time() - cpu


def bench_collector(repeat=3, threads=8, calls=600_000, interval=10.0):
    """Seconds (wall and processor) of the threaded loop with and without the collector; a round's cost.

    The loop lasts a few intervals, so that the collector runs rounds in it.
    """
    samples = {"collector": [], "none": []}
    order = list(samples)
    _loop(threads, calls // 10)  # the first loop also grows the process: not counted
    for _ in range(repeat):
        for name in order:
            zel_sdk.collect()
            if name == "collector":
                zel_sdk.start(interval=interval)
            try:
                samples[name].append(_loop(threads, calls))
            finally:
                zel_sdk.stop(flush=False)
        order.reverse()
    report = {name: statistics.median(wall for wall, _ in values) for name, values in samples.items()}
    cpu = {name: statistics.median(used for _, used in values) for name, values in samples.items()}
    report["ratio"] = report["collector"] / report["none"]
    report["cpu_ratio"] = cpu["collector"] / cpu["none"]
    report["samples"] = samples
    # A round's own cost: draining the keys one interval of this loop leaves
    # (its loop outlasts an interval and cycles through the same keys) ...
    from zel_sdk._hub import HUB

    rounds, refills = [], []
    for _ in range(repeat):
        zel_sdk.collect()
        _loop(threads, calls // 10)
        start = time.perf_counter()
        HUB.drain()
        rounds.append(time.perf_counter() - start)
        # ... and the calls after it filing every key anew: one pass over
        # the keys into the emptied dictionary, less one over filled keys.
        cold = _pass(threads)
        warm = _pass(threads)
        refills.append(max(cold - warm, 0.0))
    zel_sdk.collect()
    report["round_ms"] = statistics.median(rounds) * 1e3
    report["refill_ms"] = statistics.median(refills) * 1e3
    report["round_share"] = (statistics.median(rounds) + statistics.median(refills)) / interval
    report.update(threads=threads, calls=calls, interval=interval)
    return report


def _pass(threads):
    """Seconds of one call of each key the threaded loop uses, on this thread."""
    set_flow = native.set_flow_id
    start = time.perf_counter()
    for flow in range(threads * 1000):
        set_flow(flow)
        _outer()
    elapsed = time.perf_counter() - start
    set_flow(None)
    return elapsed


def run(only=("collect", "scrape", "collector"), repeat=None):
    report = {"python_version": sys.version.split()[0]}
    gc.collect()
    if "collect" in only:
        report["collect"] = bench_collect(**({"repeat": repeat} if repeat else {}))
    if "scrape" in only:
        report["scrape"] = bench_scrape(**({"repeat": repeat} if repeat else {}))
    if "collector" in only:
        report["collector"] = bench_collector(**({"repeat": repeat} if repeat else {}))
    return report


def format_report(report):
    lines = ["zel_sdk export benchmarks (Python %s)" % report["python_version"]]
    if "collect" in report:
        for kind in ("mixed", "long"):
            r = report["collect"][kind]
            lines.append(
                "collect() of %d %s keys: %.2f us a key; reading attributes from Python: %.2f (ratio %.2f); "
                "collect() as before the hub: %.2f (ratio %.3f)"
                % (KEYS, kind, r["collect"], r["attributes"], r["collect"] / r["attributes"], r["before"],
                   r["collect"] / r["before"])
            )
    if "scrape" in report:
        r = report["scrape"]
        lines.append(
            "scrape of %d series x %d buckets: zel_sdk %.1f ms, prometheus_client %.1f ms, ratio %.2f"
            % (SERIES, r["buckets"], r["zel_sdk"], r["prometheus_client"], r["ratio"])
        )
    if "collector" in report:
        r = report["collector"]
        lines.append(
            "%d threads x %d calls: %.2f s with the collector at %g s, %.2f s without, ratio %.3f "
            "(processor time %.3f); one round %.1f ms and the keys filed anew after it %.1f ms: %.2f %% of its "
            "interval"
            % (r["threads"], r["calls"], r["collector"], r["interval"], r["none"], r["ratio"], r["cpu_ratio"],
               r["round_ms"], r["refill_ms"], r["round_share"] * 100)
        )
    return "\n".join(lines)


section = reported("bench_export", run, format_report, quick={"repeat": 3})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="collect,scrape,collector")
    parser.add_argument("--repeat", type=int, default=None)
    args = parser.parse_args(argv)
    print(format_report(run(only=args.only.split(","), repeat=args.repeat)))


if __name__ == "__main__":
    main()
