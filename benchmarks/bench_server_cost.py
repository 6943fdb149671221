"""What a Prometheus server pays for the series of each format, measured on a real one.

For each format (the text format's classic histograms; native histograms
from the protobuf exposition), starts a process serving ``--keys`` label
sets (functions ``app.handlers.handler_NNNNN``, caller ``app.routes:dispatch``,
a lognormal shape about 12 ms, every key called again between scrapes), and
a Prometheus server of its own (the ``prometheus`` on the PATH, or
``--prometheus``) scraping it and itself every 5 seconds for ``--seconds``
seconds, native histograms on for the protobuf run. Then reads from that server: its head
series, the bytes of one scrape, its resident memory and Go heap in use,
each less what the same server holds scraping an endpoint with no key, per
label set.

Run as ``python benchmarks/bench_server_cost.py [--keys 2000] [--seconds 120]``
(needs the ``prometheus`` extra, the tests' helpers, found from the
checkout, and a Prometheus server). Takes about three times ``--seconds``.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"

HOST = r"""
import random, sys, threading, time
sys.path.insert(0, sys.argv[3])
from export_helpers import record_of
from zel_sdk import prometheus
keys = int(sys.argv[1])
rng = random.Random(3)
shapes = [[max(1, round(0.012 * rng.lognormvariate(0, 0.6) * 1e9)) for _ in range(200)] for _ in range(100)]
names = ["app.handlers.handler_%05d" % i for i in range(keys)]
# Bounds that name every key in both formats.
collector = prometheus.register(max_series=110 * keys + 1000, max_protobuf_series=2 * keys + 100)
collector.ingest([record_of(n, shapes[i % 100], caller="app.routes:dispatch") for i, n in enumerate(names)])
server, _ = prometheus.start_http_server(0, addr="127.0.0.1")
print(server.server_port, flush=True)
def calls():
    step = 0
    while True:
        time.sleep(0.5)
        step += 1
        collector.ingest([record_of(n, [shapes[i % 100][step % 200]], caller="app.routes:dispatch")
                          for i, n in enumerate(names)])
threading.Thread(target=calls, daemon=True).start()
sys.stdin.read()
"""


def _query(base, expression):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    with urllib.request.urlopen(url, timeout=30) as response:
        result = json.loads(response.read())["data"]["result"]
    return float(result[0]["value"][1]) if result else 0.0


def _free_port():
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def measure(prometheus, keys, seconds, native):
    """Figures of one Prometheus scraping one host of ``keys`` label sets."""
    scratch = tempfile.mkdtemp(prefix="zel-cost-")
    host = subprocess.Popen(
        [sys.executable, "-c", HOST, str(keys), "", str(TESTS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    server = None
    try:
        port = int(host.stdout.readline())
        config = os.path.join(scratch, "prometheus.yml")
        web = _free_port()
        with open(config, "w") as out:
            out.write(
                "global:\n  scrape_interval: 5s\n  scrape_timeout: 5s\nscrape_configs:\n  - job_name: zel\n"
                "    static_configs:\n      - targets: ['127.0.0.1:%d']\n"
                "  - job_name: self\n    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (port, web)
            )
        server = subprocess.Popen(
            [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(scratch, "data"),
             "--web.listen-address=127.0.0.1:%d" % web]
            + (["--enable-feature=native-histograms"] if native else []),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        base = "http://127.0.0.1:%d" % web
        deadline = time.monotonic() + 60
        while True:
            try:
                _query(base, "up")
                break
            except OSError:
                assert server.poll() is None and time.monotonic() < deadline, "prometheus did not start"
                time.sleep(0.2)
        time.sleep(seconds)
        return {
            "head_series": _query(base, 'prometheus_tsdb_head_series{job="self"}'),
            "scrape_samples": _query(base, 'scrape_samples_scraped{job="zel"}'),
            "scrape_seconds": _query(base, 'avg_over_time(scrape_duration_seconds{job="zel"}[1m])'),
            "resident_bytes": _query(base, 'process_resident_memory_bytes{job="self"}'),
            "heap_bytes": _query(base, 'go_memstats_heap_inuse_bytes{job="self"}'),
            "chunks": _query(base, 'prometheus_tsdb_head_chunks{job="self"}'),
            "up": _query(base, 'up{job="zel"}'),
        }
    finally:
        if server is not None:
            server.terminate()
            server.wait(30)
        host.stdin.close()
        host.wait(30)
        shutil.rmtree(scratch, ignore_errors=True)


def run(keys=2000, seconds=120, prometheus=None):
    prometheus = prometheus or shutil.which("prometheus")
    if prometheus is None:
        raise SystemExit("no prometheus on the PATH (apt-get install prometheus)")
    version = subprocess.run([prometheus, "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    empty = {kind: measure(prometheus, 0, seconds, kind == "protobuf") for kind in ("text", "protobuf")}
    full = {kind: measure(prometheus, keys, seconds, kind == "protobuf") for kind in ("text", "protobuf")}
    report = {"prometheus": version, "keys": keys, "seconds": seconds, "formats": {}}
    for kind in ("text", "protobuf"):
        figures = {
            name: full[kind][name] - empty[kind][name] for name in ("head_series", "resident_bytes", "heap_bytes", "chunks")
        }
        figures.update({name: full[kind][name] for name in ("scrape_seconds", "scrape_samples", "up")})
        figures["series_per_key"] = figures["head_series"] / keys
        figures["heap_per_key"] = figures["heap_bytes"] / keys
        figures["resident_per_key"] = figures["resident_bytes"] / keys
        figures["heap_per_series"] = figures["heap_bytes"] / max(figures["head_series"], 1)
        report["formats"][kind] = figures
    return report


def format_report(report):
    lines = [
        "%s scraping %d label sets every 5 s for %d s (less the same server scraping none)"
        % (report["prometheus"], report["keys"], report["seconds"]),
        "%-9s %12s %12s %14s %14s %12s %4s" % ("format", "series/key", "heap/key", "resident/key", "heap/series", "scrape s",
                                             "up"),
    ]
    for kind, f in report["formats"].items():
        lines.append(
            "%-9s %12.1f %12s %14s %14s %12.3f %4d"
            % (kind, f["series_per_key"], "{:,.0f}".format(f["heap_per_key"]), "{:,.0f}".format(f["resident_per_key"]),
               "{:,.0f}".format(f["heap_per_series"]), f["scrape_seconds"], f["up"])
        )
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=2000)
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--prometheus", help="the server's binary (default: prometheus on the PATH)")
    parser.add_argument("--json", help="also write the report here")
    args = parser.parse_args(argv)
    report = run(args.keys, args.seconds, args.prometheus)
    print(format_report(report))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=1)


if __name__ == "__main__":
    main()
