#!/usr/bin/env python3
"""The HTML report with many records: its size, how long it takes to write,
and how long headless Chromium takes to open it and to sort its table.

    python benchmarks/bench_html.py [--records N ...] [--functions-per-record F]

Each size is written by ``zel_sdk.report.to_html`` (timed around the call),
opened from disk in Debian's Chromium through its chromedriver (``load``: from
the start of navigation to the page's script having drawn the table and the
first function, read from the page's own ``zel-ready`` performance mark), and
sorted by each of five columns in turn (``sort``: from the click to the next
frame after it, the median and the slowest of the five). The records are
made up: ``F * N`` functions, each record called by another function or by
plain frames, histograms of 12 to 30 buckets, five flows.

Needs selenium, /usr/bin/chromium and /usr/bin/chromedriver (the test extra
and ``apt-get install chromium chromium-driver``).
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import tempfile
import time
from typing import Any, Dict, List

from zel_sdk import CallSite, Record, report
from zel_sdk._histogram import Histogram

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

SORT = """
const done = arguments[arguments.length - 1];
const heading = document.querySelectorAll('#columns th')[arguments[0]];
const start = performance.now();
heading.click();
requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
"""


def records(count: int, functions: int, seed: int = 7) -> List[Record]:
    rng = random.Random(seed)
    names = ["pkg%d.module%d:function_%d" % (i % 17, i % 101, i) for i in range(functions)]
    result = []
    for k in range(count):
        caller: Any = names[rng.randrange(functions)] if rng.random() < 0.7 else (
            CallSite("main", "/srv/app.py", 10 + k % 50),)
        offset = rng.randint(40, 90)
        counts = tuple(rng.randint(0, 50) for _ in range(rng.randint(12, 30)))
        calls = sum(counts) or 1
        mean = 1.2 ** (offset + len(counts) / 2)
        result.append(Record(names[k % functions], caller, "flow-%d" % (k % 5), calls, int(calls * mean),
                             calls * mean * mean, (("ValueError", 3),) if k % 13 == 0 else (),
                             Histogram(1.2, offset, counts, 0)))
    return result


def browser() -> Any:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    os.environ["SE_MANAGER_PATH"] = "/bin/false"  # never fetch a driver or browser
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--no-first-run", "--disable-extensions",
                     "--disable-background-networking", "--disable-component-update"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def measure(driver: Any, count: int, functions: int, folder: str) -> Dict[str, Any]:
    made = records(count, functions)
    start = time.perf_counter()
    page = report.to_html(made, window=(0.0, 1.0))
    written = time.perf_counter() - start
    path = os.path.join(folder, "report-%d.html" % count)
    with open(path, "w", encoding="utf-8") as out:
        out.write(page)
    driver.get("file://" + path)
    ready = driver.execute_script("return performance.getEntriesByName('zel-ready')[0].startTime")
    sorts = [driver.execute_async_script(SORT, column) for column in (1, 2, 0, 8, 6)]
    return {
        "records": count,
        "functions": functions,
        "bytes": len(page.encode("utf-8")),
        "to_html_s": written,
        "load_ms": ready,
        "sort_median_ms": statistics.median(sorts),
        "sort_max_ms": max(sorts),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, nargs="+", default=[1_000, 10_000])
    parser.add_argument("--functions-per-record", type=float, nargs="+", default=[0.1, 1.0],
                        metavar="F", help="functions per record (default: 0.1 and 1)")
    args = parser.parse_args()
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    if missing:
        print("missing %s: apt-get install chromium chromium-driver" % ", ".join(missing))
        return 1
    driver = browser()
    print("%8s %9s %10s %9s %9s %9s %9s" % ("records", "functions", "bytes", "bytes/rec", "to_html", "load",
                                             "sort med/max"))
    try:
        with tempfile.TemporaryDirectory() as folder:
            for count in args.records:
                for share in args.functions_per_record:
                    row = measure(driver, count, max(1, int(count * share)), folder)
                    print("%8d %9d %10d %9.0f %8.2fs %7.0fms %5.0f/%.0fms" % (
                        row["records"], row["functions"], row["bytes"], row["bytes"] / row["records"],
                        row["to_html_s"], row["load_ms"], row["sort_median_ms"], row["sort_max_ms"]))
    finally:
        driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
