"""Command line: ``python -m zel_sdk demo [--json]``."""

import argparse
import sys
from typing import List, Optional

from . import _demo as demo, report


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m zel_sdk",
        description="Function-level performance monitoring.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    run_demo = commands.add_parser(
        "demo",
        help="run a small multi-threaded workload and report its timings",
        description="Run a small order-handling workload in a few threads, "
        "each with a flow id of its own, and print one row per monitored "
        "function, caller and flow, the largest total time first.",
    )
    run_demo.add_argument("--json", action="store_true", help="print the records as JSON")
    run_demo.add_argument("--threads", type=int, default=3, help="worker threads (default: 3)")
    run_demo.add_argument("--orders", type=int, default=200, help="orders per thread (default: 200)")
    args = parser.parse_args(argv)

    records = demo.run(threads=args.threads, orders=args.orders)
    # A terminal that cannot show the bars gets question marks, not a crash.
    reconfigure = getattr(sys.stdout, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(errors="replace")
    print(report.to_json(records) if args.json else report.render(records))
    return 0


if __name__ == "__main__":
    sys.exit(main())
