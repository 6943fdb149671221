"""``python -m zel_sdk run``: a program run as ``python script.py`` or ``python
-m module`` would run it, then its report.

``run`` checks its options and ``--include`` targets, then starts the program
the way ``instrument`` does (``launch``): this process becomes this
interpreter running the program, with the same interpreter options, and with
every Python process of the program set up from the environment at start-up.
The program is the interpreter's own ``__main__``: its stack, recursion
depth, ``sys.argv``, ``sys.path``, globals, warnings, exit status and
traceback are those of ``python script.py``. The first process writes the
report when it ends (``startup``): after the program's non-daemon threads
and its own ``atexit`` functions, from what every process of it wrote to the
run's shared directory. Targets in the program's own code are decorated in
its source before the interpreter compiles it (``program``).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Any, Dict, List, NoReturn, Optional, Sequence

from . import UsageError
from .include import Target, decorate_program, find_spec, parse, program_targets
from .launch import become, check_includes, prepare
from .output import Output
from .program import compile_script, write_code
from .startup import RUN

__all__ = ["run_program"]


def run_program(module: Optional[str], program: Sequence[str], includes: Sequence[str], output: Output,
                args: argparse.Namespace) -> NoReturn:
    """Become this interpreter running a script (``program[0]``, its
    arguments after it) or a module, with ``includes`` monitored and the
    export options of ``args``; the report is written when it ends."""
    if module is None and not program:
        raise UsageError("give a script (run script.py [args]) or a module (run -m module [args])")
    flags = _interpreter_flags()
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
    entries = _path_entries(script)
    saved = sys.path[:]
    sys.path[:0] = entries
    try:
        if module is not None and find_spec(module) is None:
            raise UsageError("no module named %r" % (module,))
        main_name = _main_name(module) if module is not None else None
    finally:
        sys.path[:] = saved
    own, others = program_targets(targets, main_name)
    errors = check_includes([str(target) for target in others], entries)

    folder = None
    main: Optional[Dict[str, Any]] = None
    command: List[str]
    try:
        if own and module is not None:
            assert main_name is not None
            errors += _module_problems(main_name, own, entries)
            main = {"module": main_name, "targets": [str(target) for target in own]}
        if own and script is not None:
            if os.path.isdir(script) or _is_zip(script) or _is_compiled(script):
                raise UsageError("--include %s: only a script's or a module's own source can be decorated" % (own[0],))
            code, problems, by_code = compile_script(script, own)
            errors += problems
            if code is not None and not errors:
                folder = tempfile.mkdtemp(prefix="zel-sdk-main-")
                main = {"script": script, "code": write_code(code, folder, script), "by_code": by_code,
                        "targets": [str(target) for target in own]}
        if errors:
            raise UsageError("\n".join(errors))
        env = prepare(args, [str(target) for target in others])
        shown = ["-m", module] + list(program) if module is not None else list(program)
        env[RUN] = json.dumps({
            "report": {
                "by": output.by, "sort": output.sort, "top": output.top, "form": output.form,
                "path": "-" if output.to_stdout else output.path,
            },
            "argv": shown,
            "main": main if main is not None else {},
        })
        if module is not None:
            command = [sys.executable] + flags + ["-m", module] + list(program)
        elif main is not None and "code" in main:
            command = [sys.executable] + flags + [main["code"]] + list(program[1:])
        else:
            command = [sys.executable] + flags + list(program)
    except BaseException:
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
        raise
    become(command, env)


def _interpreter_flags() -> List[str]:
    """The options this interpreter was started with (``-W``, ``-X``,
    ``-O``...), for the program's, as they were given: what the environment
    sets (``PYTHONWARNINGS``...) the program's interpreter reads itself.
    Those that keep it from setting itself up are refused."""
    for flag, letter in (("no_site", "S"), ("ignore_environment", "E"), ("isolated", "I")):
        if getattr(sys.flags, flag, 0):
            raise UsageError(
                "run sets the program up through the site module and PYTHONPATH: "
                "start it without -%s" % (letter,)
            )
    argv = getattr(sys, "orig_argv", None)
    if argv is None:
        try:
            with open("/proc/self/cmdline", "rb") as source:
                argv = [os.fsdecode(arg) for arg in source.read().split(b"\0")[:-1]]
        except OSError:
            return list(subprocess._args_from_interpreter_flags())  # type: ignore[attr-defined]
    return _options(argv[1:])


def _options(arguments: Sequence[str]) -> List[str]:
    """The interpreter's own options at the front of ``arguments``: up to
    ``-m``, ``-c`` or the script."""
    options: List[str] = []
    rest = iter(arguments)
    for argument in rest:
        if argument == "--check-hash-based-pycs":
            options += [argument, next(rest, "default")]
            continue
        if not argument.startswith("-") or argument in ("-", "--"):
            break
        letters = argument[1:]
        for at, letter in enumerate(letters):
            if letter in "mc":
                if at:
                    options.append("-" + letters[:at])
                return options
            if letter in "WX":
                options.append(argument)
                if at == len(letters) - 1:
                    options.append(next(rest, ""))
                break
        else:
            options.append(argument)
    return options


def _path_entries(script: Optional[str]) -> List[str]:
    """``sys.path[0]`` as ``python script.py`` or ``python -m module`` sets
    it: the script's directory (symbolic links resolved), the script itself
    for a directory or zip file, the working directory for a module; nothing
    under ``-P`` or ``PYTHONSAFEPATH``."""
    if getattr(sys.flags, "safe_path", False):
        return []
    if script is None:
        return [os.getcwd()]
    if os.path.isdir(script) or _is_zip(script):
        return [os.path.abspath(script)]
    return [os.path.dirname(os.path.realpath(script))]


def _main_name(module: str) -> str:
    """The module that ``python -m module`` runs as ``__main__``: the
    module itself, or a package's ``__main__``."""
    spec = find_spec(module)
    if spec is not None and spec.submodule_search_locations is not None:
        return module + ".__main__"
    return module


def _module_problems(name: str, own: List[Target], entries: List[str]) -> List[str]:
    """The targets of the module run with ``-m`` that its source does not
    define, read without running any code."""
    import ast

    saved = sys.path[:]
    sys.path[:0] = entries
    try:
        spec = find_spec(name)
    finally:
        sys.path[:] = saved
    loader: Any = getattr(spec, "loader", None)
    try:
        text = loader.get_source(name) if hasattr(loader, "get_source") else None
    except Exception:
        text = None
    if spec is None or text is None or spec.origin is None:
        return ["--include %s: the source of %s cannot be read" % (own[0], name)]
    try:
        tree = ast.parse(text, spec.origin)
    except (SyntaxError, ValueError):
        return []  # python -m says what is wrong with it
    return decorate_program(tree, own)


def _is_compiled(path: str) -> bool:
    import importlib.util

    try:
        with open(path, "rb") as source:
            return source.read(len(importlib.util.MAGIC_NUMBER)) == importlib.util.MAGIC_NUMBER
    except OSError:
        return False


def _is_zip(path: str) -> bool:
    import zipfile

    try:
        return zipfile.is_zipfile(path)
    except OSError:
        return False
