"""What a scrape of many monitored functions costs, in each format, against prometheus_client's own.

For 1,000 and 10,000 keys (functions ``app.handlers.handler_NNNNN``, caller
``app.routes:dispatch``, 200 calls each of a lognormal shape about 12 ms),
each served by a real HTTP server on loopback (``start_http_server``) and
fetched as Prometheus fetches it (``Accept-Encoding: gzip``):

- ``protobuf``: the zel_sdk endpoint asked as a Prometheus with native
  histograms on asks (protobuf first): one native histogram per key, default
  bounds;
- ``text``: the same endpoint asked for the text format (0.0.4), default
  bounds (2,000 label sets, the rest in the overflow series);
- ``text, all keys``: the same with the text bound lifted so that every key
  is named, the content the protobuf answer has;
- ``prometheus_client``: a ``prometheus_client.Histogram`` with one child per
  key on the same 101 ``le`` bounds, served by ``prometheus_client``'s own
  ``start_http_server`` in the text format.

Before each timed scrape every key gets one more call (every series
changes, as under load). Figures: label sets named, body bytes as sent
(gzip) and before compression, median milliseconds from the request to the
last byte over ``repeat`` scrapes, and the ratio of that time to
prometheus_client's.

Run as ``python benchmarks/bench_exposition.py [--repeat N] [--keys 1000,10000]``
(needs the ``prometheus`` extra, and the tests' helpers, found from the
checkout), as section ``exposition`` of ``run.py``, or call ``run()``.
"""

import argparse
import gzip
import json
import platform
import random
import statistics
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from export_helpers import record_of  # noqa: E402

import prometheus_client  # noqa: E402
from prometheus_client import CollectorRegistry, Histogram  # noqa: E402

from harness import reported  # noqa: E402

from zel_sdk import prometheus as zp  # noqa: E402

KEYS = (1_000, 10_000)
CALLS = 200
# Prometheus 2.42's Accept header with native histograms on, and the text format's.
PROTOBUF_ACCEPT = (
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"
)
TEXT_ACCEPT = "text/plain;version=0.0.4;q=1,*/*;q=0.1"


def _shapes(count=100, seed=3):
    rng = random.Random(seed)
    return [[max(1, round(0.012 * rng.lognormvariate(0, 0.6) * 1e9)) for _ in range(CALLS)] for _ in range(count)]


def _names(keys):
    return ["app.handlers.handler_%05d" % i for i in range(keys)]


def _records(names, shapes, calls=None):
    """One record per key: ``calls`` durations of its shape (all of them by default)."""
    return [
        record_of(name, shapes[i % len(shapes)][:calls] if calls else shapes[i % len(shapes)], caller="app.routes:dispatch")
        for i, name in enumerate(names)
    ]


def _fetch(port, accept):
    request = urllib.request.Request(
        "http://127.0.0.1:%d/metrics" % port, headers={"Accept": accept, "Accept-Encoding": "gzip"}
    )
    start = time.perf_counter()
    with urllib.request.urlopen(request, timeout=120) as response:
        body = response.read()
        kind = response.headers.get("Content-Type", "")
        zipped = response.headers.get("Content-Encoding") == "gzip"
    elapsed = time.perf_counter() - start
    return elapsed, body, kind, zipped


def _named(body, kind):
    """Label sets named (the overflow series left out) in a scrape's body."""
    if kind.startswith("application/vnd.google.protobuf"):
        from export_helpers import decode_families

        (family,) = [f for f in decode_families(body) if f.name == "zel_call_duration_seconds"]
        return sum(1 for metric in family.metric if metric.label[0].value != zp.OVERFLOW_LABEL)
    text = body.decode()
    return sum(1 for line in text.splitlines() if line.startswith(("zel_call_duration_seconds_count{",
                                                                   "peer_call_duration_seconds_count{"))
               and zp.OVERFLOW_LABEL not in line)


def bench(keys, repeat=5):
    shapes = _shapes(keys)
    names = _names(keys)
    rows = {}
    servers = []
    try:
        endpoints = {}
        for row, options in (("protobuf", {}), ("text", {}), ("text, all keys", {"max_series": 110 * keys})):
            if row == "text":
                endpoints[row] = (endpoints["protobuf"][0], endpoints["protobuf"][1], TEXT_ACCEPT)
                continue
            registry = CollectorRegistry()
            collector = zp.register(registry, **options)
            collector.ingest(_records(names, shapes))
            server, _ = zp.start_http_server(0, addr="127.0.0.1", registry=registry)
            servers.append((server, collector))
            endpoints[row] = (server.server_port, collector, PROTOBUF_ACCEPT if row == "protobuf" else TEXT_ACCEPT)
        peer_registry = CollectorRegistry()
        peer = Histogram(
            "peer_call_duration_seconds", "Duration of calls.", ["function", "caller"],
            buckets=zp.PrometheusCollector().grid.bounds, registry=peer_registry,
        )
        children = [peer.labels(name, "app.routes:dispatch") for name in names]
        for i, child in enumerate(children):
            for value in shapes[i % len(shapes)]:
                child.observe(value / 1e9)
        peer_server, _ = prometheus_client.start_http_server(0, addr="127.0.0.1", registry=peer_registry)
        endpoints["prometheus_client"] = (peer_server.server_port, None, TEXT_ACCEPT)

        samples = {row: [] for row in endpoints}
        found = {}
        one_more = _records(names, shapes, calls=1)
        order = list(endpoints)
        for _ in range(repeat):
            for row in order:
                port, collector, accept = endpoints[row]
                if collector is not None:
                    collector.ingest(one_more)
                else:
                    for i, child in enumerate(children):
                        child.observe(shapes[i % len(shapes)][0] / 1e9)
                elapsed, body, kind, zipped = _fetch(port, accept)
                samples[row].append(elapsed * 1e3)
                found[row] = (body, kind, zipped)
            order.reverse()
        for row, (body, kind, zipped) in found.items():
            plain = gzip.decompress(body) if zipped else body
            rows[row] = {
                "named": _named(plain, kind),
                "bytes_sent": len(body),
                "bytes": len(plain),
                "ms": statistics.median(samples[row]),
                "content_type": kind.split(";")[0],
                "samples": samples[row],
            }
        for row in rows.values():
            row["ratio"] = row["ms"] / rows["prometheus_client"]["ms"]
    finally:
        for server, collector in servers:
            server.shutdown()
            server.server_close()
            collector.close()
        if "peer_server" in locals():
            peer_server.shutdown()
            peer_server.server_close()
    return rows


def run(repeat=5, keys=KEYS):
    return {
        "python_version": platform.python_version(),
        "keys": {str(count): bench(count, repeat) for count in keys},
    }


def format_report(report):
    lines = [
        "zel_sdk exposition at scale (Python %s): a scrape over HTTP on loopback, gzip as Prometheus asks"
        % report["python_version"],
        "%-8s %-18s %8s %12s %12s %9s %7s" % ("keys", "answer", "named", "bytes sent", "bytes", "ms", "ratio"),
    ]
    for count, rows in report["keys"].items():
        for row, figures in rows.items():
            lines.append(
                "%-8s %-18s %8d %12s %12s %9.1f %7.2f"
                % (
                    "{:,}".format(int(count)), row, figures["named"], "{:,}".format(figures["bytes_sent"]),
                    "{:,}".format(figures["bytes"]), figures["ms"], figures["ratio"],
                )
            )
    return "\n".join(lines)


section = reported("bench_exposition", run, format_report, quick={"repeat": 2, "keys": (1_000,)})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keys", default=",".join(str(k) for k in KEYS))
    parser.add_argument("--json", help="also write the report here")
    args = parser.parse_args(argv)
    report = run(args.repeat, tuple(int(k) for k in args.keys.split(",")))
    print(format_report(report))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=1)


if __name__ == "__main__":
    main()
