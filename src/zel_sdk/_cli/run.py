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
import os
import runpy
import shutil
import sys
import tempfile
import time
import types
from typing import Any, Callable, Dict, List, Optional, Sequence

from .. import multiprocess, native
from .._hub import HUB, collect
from .._notices import notices
from .._readers import PushReader
from .._records import Record
from . import UsageError
from .include import Includer, find_spec, parse, program_code, program_targets
from .output import Output
from .startup import ROOT, SITE_DIRECTORY
from .startup import warn as _warn

__all__ = ["run_program"]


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
