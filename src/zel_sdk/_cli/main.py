"""Command line: ``python -m zel_sdk run [options] (script.py | -m module) [args]``,
``python -m zel_sdk demo [options]`` and ``python -m zel_sdk report [options] SAVED.json``."""

import argparse
import os
import sys
import time
from typing import Dict, List, Optional, Tuple

from .. import native, report
from . import UsageError
from .instrument import instrument as instrument_program
from .launch import add_export_options
from .output import FORMATS, Output, read_saved
from .run import run_program

__all__ = ["main"]

_RUN_USAGE = (
    "python -m zel_sdk run [options] script.py [args ...]\n"
    "       python -m zel_sdk run [options] -m module [args ...]"
)


def _report_options(parser: argparse.ArgumentParser, forms: Tuple[str, ...] = FORMATS) -> None:
    group = parser.add_argument_group("report")
    group.add_argument(
        "--by", choices=report.BY, default="function",
        help="one row per function (default), per function and flow, or per function, caller and flow",
    )
    group.add_argument(
        "--sort", choices=report.SORT_KEYS, default="total",
        help="order of the rows, the largest first (default: total)",
    )
    group.add_argument("--top", type=int, metavar="N", help="show the first N rows only")
    if "json" in forms:
        group.add_argument("--json", action="store_true", help="write the records as JSON instead of the table")
    group.add_argument(
        "--format", choices=forms,
        help="the table, " + ("the records as JSON, " if "json" in forms else "")
        + "or one HTML page to open in a browser (default: from the extension of -o FILE, else the table)",
    )
    group.add_argument(
        "-o", "--output", metavar="FILE",
        help="write the report to FILE instead of the terminal (run: stderr; - for stdout): "
        + ("JSON if FILE ends in .json, " if "json" in forms else "")
        + "an HTML page if it ends in .html or .htm, the table otherwise",
    )


def _prog() -> str:
    """``zel-sdk`` as the console script, ``python -m zel_sdk`` otherwise."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "zel-sdk" if name.startswith("zel-sdk") else "python -m zel_sdk"


def _parser() -> Tuple[argparse.ArgumentParser, Dict[str, argparse.ArgumentParser]]:
    parser = argparse.ArgumentParser(
        prog=_prog(),
        description="Function-level performance monitoring.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    run = commands.add_parser(
        "run",
        usage=_RUN_USAGE,
        help="run a Python program and report the timings of its monitored functions",
        description="Run a script or a module as python would (this interpreter, its options, every "
        "Python process the program starts set up as instrument sets them up), and print a report of "
        "the monitored functions' calls when it ends (also when it raises or calls sys.exit; the "
        "program's output, stack and exit status are its own). Functions decorated with "
        "@zel_sdk.monitored are measured, and those named with --include; the export options push "
        "them as instrument does.",
    )
    run.add_argument(
        "--include", action="append", default=[], metavar="TARGET",
        help="monitor pkg.mod (every function and method defined in it), pkg.mod:func, "
        "pkg.mod:Class (its methods) or pkg.mod:Class.method, also when the program imports "
        "the module later; may be repeated",
    )
    _report_options(run)
    add_export_options(run)
    run.add_argument(
        "-m", dest="module", nargs=argparse.REMAINDER, metavar="module [args]",
        help="run a library module as a script; the rest of the line goes to it",
    )
    run.add_argument("program", nargs=argparse.REMAINDER, metavar="script.py [args]", help=argparse.SUPPRESS)

    instrument = commands.add_parser(
        "instrument",
        usage="zel-sdk instrument [options] -- program [args ...]",
        help="run any program with every Python process it starts monitored and exporting",
        description="Run a program (python, gunicorn, a script: anything) with every Python process "
        "it starts set up from the environment: the options below become ZEL_SDK_* variables, and a "
        "sitecustomize module of this package, first on PYTHONPATH, sets each process up (then runs "
        "the program's own sitecustomize). The program's output, signals and exit status are its own.",
    )
    instrument.add_argument(
        "--include", action="append", default=[], metavar="TARGET",
        help="monitor pkg.mod, pkg.mod:func, pkg.mod:Class or pkg.mod:Class.method in every process; "
        "may be repeated",
    )
    add_export_options(instrument)
    instrument.add_argument("program", nargs=argparse.REMAINDER, metavar="-- program [args]", help=argparse.SUPPRESS)

    demo = commands.add_parser(
        "demo",
        help="run a small multi-threaded workload and report its timings",
        description="Run a small order-handling workload in a few threads, each with a flow id of its "
        "own, and print one row per monitored function, the largest total time first.",
    )
    demo.add_argument("--threads", type=int, default=3, help="worker threads (default: 3)")
    demo.add_argument("--orders", type=int, default=200, help="orders per thread (default: 200)")
    _report_options(demo)

    saved = commands.add_parser(
        "report",
        help="render a report saved as JSON (run -o FILE.json) as the table or an HTML page",
        description="Read a report that run or demo saved as JSON and write it again, as the table "
        "(by default, to the terminal) or as an HTML page (-o FILE.html or --format html). The "
        "header names the process and window of the run that saved it.",
    )
    saved.add_argument("saved", metavar="SAVED.json", help="a report written by run -o FILE.json or --json")
    _report_options(saved, ("text", "html"))
    return parser, {"run": run, "demo": demo, "instrument": instrument, "report": saved}


def main(argv: Optional[List[str]] = None) -> int:
    parser, commands = _parser()
    args = parser.parse_args(argv)
    if args.command == "instrument":
        program = list(args.program)
        if program[:1] == ["--"]:
            del program[0]
        try:
            instrument_program(args, program)
        except UsageError as error:
            commands["instrument"].error(str(error))
    try:
        form = args.format
        if getattr(args, "json", False):
            if form not in (None, "json"):
                raise UsageError("--json and --format %s ask for two forms" % (form,))
            form = "json"
        output = Output(args.by, args.sort, args.top, form, args.output)
        if args.command == "demo":
            return _demo(args, output)
        if args.command == "report":
            if output.form == "json":
                raise UsageError("-o %s: the saved report is the JSON form already; write the table or "
                                 "an HTML page" % (args.output,))
            records, window, lost_calls, process = read_saved(args.saved)
            output.write(records, window, lost_calls, process["argv"], process=process)
            return 0
        program = list(args.program)
        if program[:1] == ["--"]:
            del program[0]
        module = None
        if args.module is not None:
            if not args.module:
                raise UsageError("-m needs a module name")
            if program:
                raise UsageError("give a script or -m module, not both")
            module, program = args.module[0], args.module[1:]
        run_program(module, program, args.include, output, args)
    except UsageError as error:
        commands[args.command].error(str(error))
    return 2


def _demo(args: argparse.Namespace, output: Output) -> int:
    from . import demo

    start = time.time()
    lost_before = native.get_lost_calls()
    records = demo.run(threads=args.threads, orders=args.orders)
    window = (start, time.time())
    output.write(records, window, native.get_lost_calls() - lost_before, ["python", "-m", "zel_sdk"] + sys.argv[1:])
    return 0
