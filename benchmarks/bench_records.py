"""Before and after: collect() per key and a Prometheus scrape, two installs side by side.

    python benchmarks/bench_records.py --against /path/to/other/venv/bin/python [--rounds 4]

Runs the ``collect`` and ``scrape`` figures of ``bench_export.py`` (the same
code, from this folder) in this interpreter and in the one of ``--against``
(another install of zel_sdk, say the previous commit's), each in processes
of its own, alternating, so that drift of the machine falls on both alike.
Prints the medians and the ratios this / other: ``collect()`` in
microseconds per key for mixed and long keys (``KEYS`` of them), the scrape
in milliseconds for 1,000 series. Without ``--against`` it prints this
install's figures only.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = 40_000

_CHILD = """
import json, sys
sys.path.insert(0, %r)
import bench_export
collect = bench_export.bench_collect(repeat=3, keys=%d)
scrape = bench_export.bench_scrape(repeat=7)
print(json.dumps({"mixed": collect["mixed"]["collect"], "long": collect["long"]["collect"],
                  "scrape": scrape["zel_sdk"]}))
"""


def measure(python):
    """One process's figures: µs per key of collect() (mixed, long), ms per scrape."""
    result = subprocess.run(
        [python, "-c", _CHILD % (HERE, KEYS)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        cwd="/",  # the installed package, never a checkout's sources
        check=False,
    )
    if result.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (python, result.stderr))
    return json.loads(result.stdout.splitlines()[-1])


def run(against=None, rounds=4):
    pythons = {"this": sys.executable}
    if against:
        pythons["other"] = against
    samples = {name: [] for name in pythons}
    order = list(pythons)
    for _ in range(rounds):
        for name in order:
            samples[name].append(measure(pythons[name]))
        order.reverse()
    report = {
        name: {figure: statistics.median(s[figure] for s in runs) for figure in ("mixed", "long", "scrape")}
        for name, runs in samples.items()
    }
    if against:
        report["ratio"] = {figure: report["this"][figure] / report["other"][figure] for figure in report["this"]}
    return report


def format_report(report):
    lines = []
    for name in ("this", "other"):
        if name in report:
            r = report[name]
            lines.append(
                "%-5s collect() %.3f us a key (mixed), %.3f (long); scrape of 1000 series %.1f ms"
                % (name, r["mixed"], r["long"], r["scrape"])
            )
    if "ratio" in report:
        r = report["ratio"]
        lines.append("ratio this/other: collect mixed %.3f, long %.3f; scrape %.3f" % (r["mixed"], r["long"], r["scrape"]))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", metavar="PYTHON", help="the interpreter of the other install")
    parser.add_argument("--rounds", type=int, default=4, help="processes per install (default: 4)")
    args = parser.parse_args()
    print(format_report(run(args.against, args.rounds)))


if __name__ == "__main__":
    main()
