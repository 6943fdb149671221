"""What every benchmark section is built from: sizes, rows, timing loops,
round-robin sampling, quartiles and tables.

Every timed row runs the same loop, ``for _ in range(n): body()``, compiled
afresh for each row so that no two rows share a code object (caller marks
and the interpreter's inline caches stay per row).  Rows are sampled
round-robin, so slow drift of the machine spreads over all of them; a
section quotes medians, the interquartile range of the samples, and the
overhead over its baseline row (median minus baseline median).

A section is a file ``bench_NAME.py`` of this folder with
``section(run: Run)``: it prints its table(s) and returns what it measured,
ready for JSON.  ``run`` carries the sizes (``run.cfg``, FULL or QUICK), the
modules the rows need, each imported once (``run.modules``), and the native
module (``run.native``, None if it could not be imported).  A section made of
timed rows is, in outline::

    cases = timed_cases(ROWS, run.modules)        # one loop of its own per row
    sample_round_robin(cases, run.cfg.calls, run.cfg.repeats)
    print_table(title, headers, [[case.name, fmt(case.median), ...] for case in cases])

A file that already has ``run(**sizes)`` returning a report and
``format_report(report)`` becomes a section with ``section = reported(...)``.
``main(...)`` gives a section file its own command line (``--quick``,
``--json``, ``--cpu`` and its sizes as ``--repeat`` / ``--number``).
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import importlib
import json
import os
import platform
import statistics
import sys
import time
from dataclasses import asdict, dataclass, field, fields, replace
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

perf_counter_ns = time.perf_counter_ns

HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = "zel_sdk.native"
CALLER_ID = "bench.caller"


# ---------------------------------------------------------------- sizes


def _size(default: int, help: str) -> Any:
    return field(default=default, metadata={"help": help})


@dataclass(frozen=True)
class Config:
    """The sizes of a run; FULL by default, QUICK with --quick."""

    calls: int = _size(200_000, "calls per sample")  # calls, levers
    repeats: int = _size(15, "samples per row")
    scale_calls: int = _size(100_000, "calls per sample")  # growth, scaling
    scale_repeats: int = _size(9, "samples per row")
    thread_calls: int = _size(100_000, "calls per thread per sample")
    thread_repeats: int = _size(5, "samples per row")
    sketch_values: int = _size(100_000, "values added per sample")
    sketch_repeats: int = _size(15, "samples per row")
    memory_keys: int = _size(10_000, "keys made per row")
    memory_records: int = _size(100_000, "records the package's rows file")


FULL = Config()
QUICK = Config(
    calls=10_000,
    repeats=5,
    scale_calls=10_000,
    scale_repeats=3,
    thread_calls=10_000,
    thread_repeats=3,
    sketch_values=10_000,
    sketch_repeats=5,
    memory_keys=1_000,
    memory_records=10_000,
)


# ---------------------------------------------------------------- rows


@dataclass(frozen=True)
class Row:
    """One row of a section's table.

    ``make(*modules)`` gets the modules named in ``needs``, in that order,
    and returns the row's body: for timed rows a callable or a ``Body``; other
    sections say what theirs return (an add function, a memory measure).
    """

    name: str
    make: Callable[..., Any]
    baseline: str = ""
    needs: Tuple[str, ...] = ()
    note: str = ""
    # Timed rows: the loop is marked as a monitored caller (so monitored
    # calls get the short key; needs the native module), and the key length
    # its monitored calls must make.
    marked: bool = False
    key: Optional[int] = None
    # Sketch rows: the values are added as ints.
    ints: bool = False


@dataclass
class Body:
    """What a timed loop calls, and what runs before and after each sample
    (untimed)."""

    call: Callable[[], object]
    before: Optional[Callable[[], object]] = None
    after: Optional[Callable[[], object]] = None
    keep: object = None  # held while the row lives
    awaited: bool = False  # call() makes an awaitable, which the loop awaits


class Modules:
    """The modules the rows need, each imported once.

    ``get(name)`` is (module, "") or (None, why not).  Names starting with
    ``bench_`` are files of this folder.
    """

    def __init__(self) -> None:
        self._found: Dict[str, Tuple[Any, str]] = {}

    def get(self, name: str) -> Tuple[Any, str]:
        if name not in self._found:
            self._found[name] = self._import(name)
        return self._found[name]

    @staticmethod
    def _import(name: str) -> Tuple[Any, str]:
        local = name.startswith("bench_")
        if local:
            sys.path.insert(0, HERE)
        try:
            return importlib.import_module(name), ""
        except Exception as exc:
            if local:
                return None, "%s unavailable: %s: %s" % (name, type(exc).__name__, exc)
            if name.split(".")[0] == "zel_sdk":
                return None, "unavailable: %s: %s" % (type(exc).__name__, exc)
            return None, "not installed"
        finally:
            if local:
                sys.path.remove(HERE)


@dataclass
class Case:
    """A row made ready: ``run(n)`` makes n calls and returns the elapsed ns,
    or is None when the row could not be made."""

    row: Row
    run: Optional[Callable[[int], int]]
    note: str
    body: Any = None
    key: str = ""
    samples: List[float] = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.row.name

    @property
    def median(self) -> Optional[float]:
        return statistics.median(self.samples) if self.samples else None


def make_body(row: Row, modules: Modules) -> Tuple[Any, str]:
    """The row's body and its note, or (None, why it cannot run)."""
    needs = row.needs + ((NATIVE,) if row.marked and NATIVE not in row.needs else ())
    found = []
    for name in needs:
        module, why = modules.get(name)
        if module is None:
            return None, why
        found.append(module)
    try:
        body = row.make(*found[: len(row.needs)])
    except Exception as exc:
        return None, "unusable: %s: %s" % (type(exc).__name__, exc)
    return body, row.note


def timed_cases(rows: List[Row], modules: Modules, tag: str = "") -> List[Case]:
    """A case for each row whose run(n) makes n calls of its body in a loop
    of its own and returns the elapsed ns."""
    native, _ = modules.get(NATIVE)
    cases = []
    for row in rows:
        body, note = make_body(row, modules)
        if body is None:
            cases.append(Case(row, None, note))
            continue
        if not isinstance(body, Body):
            body = Body(body)
        run = looped(tag + row.name, body)
        if row.marked:
            mark_loop(native, run.loop)
        cases.append(Case(row, run, note, body))
    return cases


# ---------------------------------------------------------------- loops


_LOOP_SOURCE = """
def loop(n, body, clock=clock):
    r = range(n)
    t0 = clock()
    for _ in r:
        body()
    return clock() - t0
"""


# The same for awaitables: a coroutine awaits each one, driven by hand (no
# event loop); `loop.code` is the coroutine's code, the caller of each body.
_ASYNC_LOOP_SOURCE = """
async def awaiting(r, body):
    for _ in r:
        await body()

def loop(n, body, clock=clock):
    c = awaiting(range(n), body)
    t0 = clock()
    try:
        c.send(None)
    except StopIteration:
        pass
    return clock() - t0
"""


def make_loop(tag: str, awaited: bool = False) -> Callable[[int, Callable[[], object]], int]:
    """A timing loop with a code object of its own: loop(n, body) -> ns."""
    namespace: Dict[str, Any] = {"clock": perf_counter_ns}
    source = _ASYNC_LOOP_SOURCE if awaited else _LOOP_SOURCE
    exec(compile(source, "<bench loop %s>" % tag, "exec"), namespace)
    loop = namespace["loop"]
    loop.awaited = awaited
    return loop


def looped(tag: str, body: Body) -> Callable[[int], int]:
    """run(n): body.before(), n calls of body.call in a loop of its own,
    body.after(); the ns of the calls.  ``run.loop`` is the loop."""
    loop = make_loop(tag, body.awaited)
    call = body.call

    def run(n: int) -> int:
        if body.before is not None:
            body.before()
        try:
            return loop(n, call)
        finally:
            if body.after is not None:
                body.after()

    run.loop = loop  # type: ignore[attr-defined]
    return run


def mark_loop(native: Any, loop: Callable[..., Any]) -> None:
    """Give the loop's code a function id, so calls monitored under it
    find a marked caller and get the short key."""
    frames = []

    def grab() -> None:
        frames.append(sys._getframe(1))

    async def grab_awaited() -> None:
        frames.append(sys._getframe(1))

    loop(1, grab_awaited if getattr(loop, "awaited", False) else grab)
    native.Monitor(CALLER_ID, frames[0])
    del frames[:]


# ---------------------------------------------------------------- the native dictionaries


def active_dict(native: Any) -> dict:
    """The active aggregation dictionary (two swaps leave it active)."""
    active = native.get_and_swap_aggregations()
    native.get_and_swap_aggregations()
    return active


def install_active(native: Any, entries: dict) -> None:
    """Make the active dictionary hold exactly `entries`, the other none.
    Without entries both are new ones that no swap handed out, as in a
    service (a dictionary a swap handed out turns the remembered record off
    while it is active)."""
    native.take_aggregations()
    native.take_aggregations()
    if entries:
        active = native.get_and_swap_aggregations()
        native.get_and_swap_aggregations()
        active.update(entries)


def key_lengths(native: Any, run: Callable[[int], int]) -> List[int]:
    """Lengths of the keys that a short run of `run` creates."""
    install_active(native, {})
    run(20)
    return sorted({len(k) for k in native.get_and_swap_aggregations()})


# ---------------------------------------------------------------- sampling


def quartiles(values: List[float]) -> Tuple[float, float]:
    """First and third quartiles (inclusive method); one value is both."""
    ordered = sorted(values)
    if len(ordered) < 2:
        return ordered[0], ordered[0]
    q = statistics.quantiles(ordered, n=4, method="inclusive")
    return q[0], q[2]


@contextlib.contextmanager
def gc_off() -> Iterator[None]:
    """The cyclic collector off for the block, as it was after."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if collecting:
            gc.enable()


def sample_round_robin(
    cases: List[Case],
    n: int,
    repeats: int,
    collect: bool = True,
    after_round: Optional[Callable[[], object]] = None,
) -> None:
    """Warm each case up, then take `repeats` samples of n calls from each
    (ns per call), one case after another, starting one place later every
    round.  ``collect``: a full collection before each sample;
    ``after_round`` runs after each round (untimed).  A case is anything
    with ``run(n) -> ns`` (None: left out) and a list ``samples``."""
    live = [c for c in cases if c.run is not None]
    for case in live:
        case.run(max(1, n // 10))
    for r in range(repeats):
        for i in range(len(live)):
            case = live[(r + i) % len(live)]
            if collect:
                gc.collect()
            case.samples.append(case.run(n) / n)
        if after_round is not None:
            after_round()


# ---------------------------------------------------------------- output


def fmt(value: Optional[float]) -> str:
    if value is None:
        return "-"
    return "%.1f" % value


def ratio(value: Optional[float], reference: Optional[float]) -> str:
    if value is None or reference is None or reference <= 0:
        return "-"
    return "%.2f" % (value / reference)


def print_table(title: str, headers: List[str], rows: List[List[str]]) -> None:
    """A titled table: the first column and the last left-aligned, the
    cells of the others that start like a number right-aligned."""
    widths = [len(h) for h in headers]
    for row in rows:
        for i, cell in enumerate(row):
            widths[i] = max(widths[i], len(cell))
    numeric = [i > 0 for i in range(len(headers))]

    def line(cells: List[str]) -> str:
        out = []
        for i, cell in enumerate(cells):
            last = i == len(cells) - 1
            if last:
                out.append(cell)
            elif numeric[i] and cell[:1] in "0123456789-.x":
                out.append(cell.rjust(widths[i]))
            else:
                out.append(cell.ljust(widths[i]))
        return "  ".join(out).rstrip()

    print()
    print(title)
    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row + [""] * (len(headers) - len(row))))


# ---------------------------------------------------------------- a run


@dataclass
class Run:
    """What every section gets: the sizes, the modules, the native module (or None)."""

    cfg: Config
    quick: bool
    modules: Modules = field(default_factory=Modules)
    meta: dict = field(default_factory=dict)  # what header() printed

    @property
    def native(self) -> Any:
        return self.modules.get(NATIVE)[0]


def header(run: Run) -> dict:
    """Print what the figures were taken on; return it for the JSON."""
    native, why = run.modules.get(NATIVE)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    meta = {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "gil": gil,
        "quick": run.quick,
        "config": asdict(run.cfg),
        "native": "ok" if native is not None else why,
    }
    print("zel_sdk benchmarks: Python %s (%s), %s, %s CPUs, GIL %s%s"
          % (meta["python"], meta["implementation"], meta["platform"], meta["cpus"],
             "on" if gil else "off", ", quick run" if run.quick else ""))
    if native is None:
        print("zel_sdk.native %s" % why)
    else:
        print("zel_sdk.native running mode %s" % native.get_zel_running_mode())
    return meta


def reported(
    module: str,
    run: Callable[..., Any],
    format_report: Callable[[Any], str],
    quick: Optional[Dict[str, Any]] = None,
    full: Optional[Dict[str, Any]] = None,
) -> Callable[[Run], Any]:
    """The section of a file with ``run(**sizes)``, which returns a
    JSON-ready report, and ``format_report(report)``, its text: ``full``
    and ``quick`` are the keyword sizes of a full and a ``--quick`` run."""

    def section(bench: Run) -> Any:
        print("\nbenchmarks/%s.py:" % module)
        report = run(**((quick if bench.quick else full) or {}))
        print(format_report(report))
        return report

    return section


# ---------------------------------------------------------------- command lines


# The options of every command line here, as add_argument takes them.
OPTIONS: Dict[str, Dict[str, Any]] = {
    "--quick": {"action": "store_true", "help": "small sizes, for a smoke run"},
    "--json": {"metavar": "PATH", "help": "write all results as JSON"},
    "--cpu": {"type": int, "metavar": "N", "help": "pin the process to CPU N"},
}


def start(args: argparse.Namespace) -> Run:
    """Pin the process if asked, then a run at the sizes asked, its header printed."""
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    sizes = {name[len("size_"):]: value for name, value in vars(args).items()
             if name.startswith("size_") and value is not None}
    run = Run(replace(QUICK if args.quick else FULL, **sizes), args.quick)
    run.meta = header(run)
    return run


def finish(results: dict, path: Optional[str]) -> None:
    if path:
        with open(path, "w") as out:
            json.dump(results, out, indent=2)
        print("\nresults written to %s" % path)


def section_parser(doc: str, sizes: Optional[Dict[str, str]] = None) -> argparse.ArgumentParser:
    """The command line of one section file: the common options, and
    ``sizes``, option name to Config field (say {"repeat": "repeats"})."""
    parser = argparse.ArgumentParser(description=doc.strip().splitlines()[0])
    for option, settings in OPTIONS.items():
        parser.add_argument(option, **settings)
    helps = {size.name: size.metadata["help"] for size in fields(Config)}
    for option, name in (sizes or {}).items():
        parser.add_argument("--" + option, type=int, metavar="N", dest="size_" + name,
                            help="%s (default %d, --quick %d)"
                            % (helps[name], getattr(FULL, name), getattr(QUICK, name)))
    return parser


def alone(name: str, section: Callable[[Run], Any], args: argparse.Namespace) -> dict:
    """Run one section as its own program: header, tables, JSON if asked."""
    run = start(args)
    results = {"meta": run.meta, name: section(run)}
    finish(results, args.json)
    return results


def main(name: str, section: Callable[[Run], Any], doc: str, sizes: Optional[Dict[str, str]] = None,
         argv: Optional[List[str]] = None) -> int:
    """The whole command line of a section file: ``sys.exit(main("NAME",
    section, __doc__, {"repeat": "repeats", "number": "calls"}))``."""
    alone(name, section, section_parser(doc, sizes).parse_args(argv))
    return 0
