"""``python -m zel_sdk run``: a program run as ``__main__``, then its report.

The program runs in this process with ``runpy``, with ``sys.argv`` and
``sys.path[0]`` as the interpreter would have set them for
``python script.py args`` or ``python -m module args``. Its end is the
interpreter's: the status of ``sys.exit`` is kept, an exception prints its
traceback (without the frames of this module and ``runpy``) and ends with
status 1, and non-daemon threads and the program's ``atexit`` functions run
first. The report is written by an ``atexit`` function registered before the
program runs, so it comes after all of them; a forked child that ends through
the interpreter writes none.
"""

from __future__ import annotations

import atexit
import builtins
import importlib.machinery
import importlib.util
import io
import json
import os
import runpy
import shutil
import sys
import tempfile
import time
import types
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO, Tuple

from . import multiprocess, native, report
from ._decorator import notices

from ._hub import HUB, collect
from ._startup import ROOT, SITE_DIRECTORY
from ._startup import warn as _warn

from ._include import Includer, find_spec, parse, program_code, program_targets
from ._readers import PushReader
from ._records import Record

__all__ = ["FORMATS", "Output", "UsageError", "read_saved", "run_program"]


class UsageError(Exception):
    """A command line that cannot run; the message says why."""


#: Forms of a report: the table, the JSON document, the HTML page.
FORMATS = ("text", "json", "html")
_EXTENSIONS = {".json": "json", ".html": "html", ".htm": "html"}


class Output:
    """Where and how a report is written, from the report options.

    ``form`` is one of ``FORMATS``, or None for the one that ``path``'s
    extension names (the table when it names none)."""

    def __init__(self, by: str, sort: str, top: Optional[int], form: Optional[str], path: Optional[str]) -> None:
        if sort == "self" and by == "caller":
            raise UsageError("--sort self needs --by function or --by flow: self time is per function")
        if top is not None and top < 1:
            raise UsageError("--top must be at least 1")
        self.by, self.sort, self.top = by, sort, top
        self.path = None
        #: The report goes to the program's stdout only when asked (``-o -``):
        #: by default it is the terminal's, on stderr.
        self.to_stdout = path == "-"
        if path is not None and not self.to_stdout:
            # The program may change directory; the file is named from here.
            self.path = os.path.abspath(path)
            folder = os.path.dirname(self.path)
            if not os.path.isdir(folder):
                raise UsageError("-o %s: no directory %s" % (path, folder))
            if os.path.isdir(self.path):
                raise UsageError("-o %s: is a directory" % (path,))
        if form is None and self.path is not None:
            form = _EXTENSIONS.get(os.path.splitext(self.path)[1].lower())
        self.form = form or "text"

    def write(self, records: List[Record], window: Sequence[float], lost_calls: int, argv: Sequence[str],
              stream: Optional[TextIO] = None, processes: int = 1,
              process: Optional[Dict[str, Any]] = None) -> None:
        """The report of ``records``: to the file, or else to ``stream``.
        ``process`` is that of a saved report (this one by default)."""
        if stream is None:
            stream = sys.stdout
        if self.form == "json":
            text = report.to_json(records, window=window, lost_calls=lost_calls, argv=argv, processes=processes)
        elif self.form == "html":
            text = report.to_html(records, sort=self.sort, window=window, lost_calls=lost_calls, argv=argv,
                                  processes=processes, process=process)
        else:
            to_file = self.path is not None
            text = report.render(records, by=self.by, sort=self.sort, top=self.top, width=0 if to_file else None,
                                 ascii=False if to_file else report.ascii_only(stream), window=window,
                                 lost_calls=lost_calls, argv=argv, processes=processes, process=process)
        if self.path is not None:
            with open(self.path, "w", encoding="utf-8") as out:
                out.write(text + "\n")
            _warn("report written to %s" % (self.path,))
            return
        # A stream that cannot show a character gets a question mark, not an error.
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="replace")
        stream.write(text + "\n")
        stream.flush()


def read_saved(path: str) -> Tuple[List[Record], Tuple[float, float], int, Dict[str, Any]]:
    """The records, window, lost calls and process of a report saved as JSON."""
    try:
        with open(path, encoding="utf-8") as source:
            document = json.load(source)
    except OSError as error:
        raise UsageError("%s: %s" % (path, error.strerror or error)) from None
    except ValueError as error:
        raise UsageError("%s: not JSON: %s" % (path, error)) from None
    try:
        records = report.from_json(document)
        window = (float(document["window"]["start"]), float(document["window"]["end"]))
        lost_calls = document.get("lost_calls", 0)
        process = document["process"]
        if not (isinstance(lost_calls, int) and not isinstance(lost_calls, bool) and lost_calls >= 0):
            raise ValueError("lost_calls is not a count")
        if not (isinstance(process.get("pid"), int) and isinstance(process.get("host"), str)
                and isinstance(process.get("python"), str) and isinstance(process.get("argv"), list)
                and all(isinstance(arg, str) for arg in process["argv"])):
            raise ValueError("process is not a pid, host, argv and python")
        processes = process.get("processes", 1)
        if not (isinstance(processes, int) and not isinstance(processes, bool) and processes >= 1):
            raise ValueError("processes is not a count of at least 1")
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise UsageError("%s: not a zel_sdk JSON report: %s" % (path, error)) from None
    return records, window, lost_calls, process


def run_program(module: Optional[str], program: Sequence[str], includes: Sequence[str], output: Output) -> int:
    """Run a script (``program[0]``, its arguments after it) or a module as
    ``__main__``, with ``includes`` monitored, and report at exit.

    Returns the status for ``sys.exit`` when the program returns or raises
    an exception; ``SystemExit`` and ``KeyboardInterrupt`` pass through."""
    if module is None and not program:
        raise UsageError("give a script (run script.py [args]) or a module (run -m module [args])")
    targets = []
    for text in includes:
        try:
            targets.append(parse(text))
        except ValueError as error:
            raise UsageError(str(error)) from None

    script = None
    if module is None:
        script = program[0]
        if not os.path.exists(script):
            raise UsageError("can't open file %r: no such file or directory" % (os.path.abspath(script),))
    _set_path(script)
    if module is not None and find_spec(module) is None:
        raise UsageError("no module named %r" % (module,))

    own, targets = program_targets(targets, _main_name(module) if module is not None else None)
    includer = Includer(targets, _warn)
    decorated, errors = None, []
    if own:
        # First: under -m this imports the program's packages, decorated
        # where they define what they are asked for.
        includer.install()
        decorated, errors = _decorated_program(script, module, own)
    errors = includer.check() + errors
    if errors:
        includer.uninstall()
        raise UsageError("\n".join(errors))
    includer.install()

    sys.argv[:] = [module] + list(program) if module is not None else list(program)
    shown = ["-m"] + sys.argv if module is not None else list(sys.argv)
    collect()  # nothing from before the program
    # The processes the program forks (a pre-fork server's workers,
    # multiprocessing's) write what they measured into a directory of the
    # run's own, which the report sums.
    shared = tempfile.mkdtemp(prefix="zel-run-")
    HUB.share(shared)
    # New interpreters the program starts (multiprocessing's spawn and
    # forkserver, subprocess) set themselves up from the environment: the
    # same includes, the same directory, no exporter of their own.
    _set_up_new_interpreters(shared, [str(target) for target in targets])
    report = _ExitReport(output, shown, includer, shared)
    atexit.register(report.at_exit)
    try:
        if decorated is not None:
            _exec_as_main(*decorated)
        elif module is not None:
            runpy.run_module(module, run_name="__main__", alter_sys=True)
        elif script is not None:
            _run_script(script)
    except SystemExit:
        raise
    except KeyboardInterrupt as error:
        # Raised on, so that the interpreter ends with the status of an
        # interrupt, once its hook has been through here without a word.
        _print_exception(error)
        _silence_next_hook()
        raise
    except BaseException as error:
        _print_exception(error)
        return 1
    return 0


def _set_up_new_interpreters(shared: str, includes: List[str]) -> None:
    os.environ["ZEL_SDK_MULTIPROC_DIR"] = shared
    os.environ["ZEL_SDK_EXPORTERS"] = "none"
    os.environ[ROOT] = str(os.getpid())
    if includes:
        os.environ["ZEL_SDK_INCLUDE"] = ",".join(includes)
    else:
        os.environ.pop("ZEL_SDK_INCLUDE", None)
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    os.environ["PYTHONPATH"] = os.pathsep.join([SITE_DIRECTORY] + [p for p in paths if p != SITE_DIRECTORY])


class _ExitReport(PushReader):
    """The report written when the program ends: the records collected
    since it started. A reader of the hub, so that a forked child, whose
    report is the parent's, writes none."""

    def __init__(self, output: Output, argv: Sequence[str], includer: Includer, shared: str) -> None:
        self.output = output
        self.argv = argv
        self.includer = includer
        self.shared = shared
        self.start = time.time()
        self.lost_before = native.get_lost_calls()
        self.told = len(notices)
        self.in_child = False
        super().__init__(HUB)

    def reset(self) -> None:
        self.in_child = True

    def __call__(self, records: List[Record], lost_calls: Optional[int] = None, processes: int = 1) -> None:
        window = (self.start, time.time())
        wanted, other = (sys.__stdout__, sys.__stderr__) if self.output.to_stdout else (sys.__stderr__, sys.__stdout__)
        stream = wanted if _usable(wanted) else other
        if lost_calls is None:
            lost_calls = native.get_lost_calls()
        self.output.write(records, window, lost_calls - self.lost_before, self.argv, stream, processes)

    def at_exit(self) -> None:
        if self.in_child:
            return
        try:
            # What this process measured joins what the ones it forked
            # wrote; their sum is the report.
            HUB.unshare()
            reader = multiprocess.MultiProcessReader(self.shared)
            records = reader.collect()
            shutil.rmtree(self.shared, ignore_errors=True)
            self(records, reader.lost_calls, max(reader.processes, 1))
        except BrokenPipeError:
            pass
        except Exception as error:
            _warn("could not write the report: %s: %s" % (type(error).__name__, error))
        for problem in self.includer.problems():
            _warn(problem)
        for notice in notices[self.told:]:
            _warn(notice)


def _silence_next_hook() -> None:
    hook = sys.excepthook

    def silent(*args: Any) -> None:
        sys.excepthook = hook

    sys.excepthook = silent


# The module that was __main__ before the program's took its place.
_displaced: List[Any] = []


def _run_script(script: str) -> None:
    """Run a script file as ``python script.py`` does: compiled under its
    path (absolute from 3.9 on) in a new ``__main__`` module that stays in
    ``sys.modules``. Directories, zip files and compiled files go through
    ``runpy.run_path``, as the interpreter's own start-up does."""
    if os.path.isdir(script) or _is_zip(script) or _is_compiled(script):
        runpy.run_path(script, run_name="__main__")
        return
    path = _script_path(script)
    with io.open_code(script) as source:
        code = compile(source.read(), path, "exec", dont_inherit=True)
    _exec_as_main(code, _script_globals(path))


def _script_path(script: str) -> str:
    return os.path.abspath(script) if sys.version_info >= (3, 9) else script


def _script_globals(path: str) -> Dict[str, Any]:
    return dict(
        __file__=path,
        __cached__=None,
        __loader__=importlib.machinery.SourceFileLoader("__main__", path),
        __package__=None,
        __spec__=None,
    )


def _exec_as_main(code: types.CodeType, names: Dict[str, Any], argv0: Optional[str] = None) -> None:
    """Run ``code`` in a new ``__main__`` module holding ``names``, which
    stays in ``sys.modules`` as the interpreter's own does."""
    main = types.ModuleType("__main__")
    main.__dict__.update(names, __builtins__=builtins)
    if argv0 is not None:
        sys.argv[0] = argv0
    _displaced.append(sys.modules.get("__main__"))
    sys.modules["__main__"] = main
    exec(code, main.__dict__)


def _main_name(module: str) -> str:
    """The module that ``python -m module`` runs as ``__main__``: the
    module itself, or a package's ``__main__``."""
    spec = find_spec(module)
    if spec is not None and spec.submodule_search_locations is not None:
        return module + ".__main__"
    return module


def _decorated_program(script: Optional[str], module: Optional[str], own: List[Any]) -> Any:
    """The program's code with what ``own`` targets name measured (see
    ``program_code``), ready for ``_exec_as_main``, and the targets that
    name nothing."""
    if module is not None:
        # As python -m does: the parent packages are imported first.
        name = _main_name(module)
        parent = name.rpartition(".")[0]
        if parent:
            importlib.import_module(parent)
        spec = importlib.util.find_spec(name)
        loader: Any = getattr(spec, "loader", None)
        text = loader.get_source(name) if hasattr(loader, "get_source") else None
        if spec is None or text is None or spec.origin is None:
            raise UsageError("--include %s: the source of %s cannot be read" % (own[0], name))
        path, argv0 = spec.origin, spec.origin
        names = dict(
            __file__=spec.origin,
            __cached__=spec.cached,
            __loader__=loader,
            __package__=spec.parent,
            __spec__=spec,
        )
    else:
        assert script is not None
        if os.path.isdir(script) or _is_zip(script) or _is_compiled(script):
            raise UsageError("--include %s: only a script's or a module's own source can be decorated" % (own[0],))
        path, argv0 = _script_path(script), None
        with io.open_code(script) as source:
            text = source.read()
        names = _script_globals(path)
    code, extra, problems = program_code(text, path, own, _warn)
    names.update(extra)
    return (code, names, argv0), problems


def _is_compiled(path: str) -> bool:
    try:
        with open(path, "rb") as source:
            return source.read(len(importlib.util.MAGIC_NUMBER)) == importlib.util.MAGIC_NUMBER
    except OSError:
        return False


def _usable(stream: Any) -> bool:
    return stream is not None and not getattr(stream, "closed", False)


def _set_path(script: Optional[str]) -> None:
    """``sys.path[0]`` as ``python script.py`` or ``python -m module`` sets
    it: the script's directory (symbolic links resolved), the script itself
    for a directory or zip file, the working directory for a module;
    nothing at all under ``-P`` or ``PYTHONSAFEPATH``, where this process
    (started with ``-m``) has none either."""
    if getattr(sys.flags, "safe_path", False):
        return
    if script is None:
        entry = os.getcwd()
    elif os.path.isdir(script) or _is_zip(script):
        entry = script
    else:
        entry = os.path.dirname(os.path.realpath(script))
    if sys.path:
        sys.path[0] = entry
    else:
        sys.path.insert(0, entry)


def _is_zip(path: str) -> bool:
    import zipfile

    try:
        return zipfile.is_zipfile(path)
    except OSError:
        return False


def _print_exception(error: BaseException) -> None:
    """Show the traceback as the interpreter would, through
    ``sys.excepthook``, without the frames that ran the program."""
    skip = {__file__, runpy.run_path.__code__.co_filename}
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename in skip:
        tb = tb.tb_next
    # The interpreter's hook shows the traceback the exception holds.
    error.__traceback__ = tb
    hook: Callable[..., Any] = sys.excepthook
    try:
        hook(type(error), error, tb)
    except Exception:
        sys.__excepthook__(type(error), error, tb)
