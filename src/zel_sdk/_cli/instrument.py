"""``zel-sdk instrument [options] -- PROGRAM [ARGS]``: run any program with
every Python process it starts set up from the environment (see ``launch``).

Its ``--include`` targets are checked as ``run`` checks them, against the
import path the program's Python processes start with: the working
directory, the script's directory when the program is ``python script.py``,
``PYTHONPATH`` and this interpreter's own path.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
from typing import List, NoReturn

from . import UsageError
from .launch import add_export_options, become, check_includes, environment, prepare

__all__ = ["add_export_options", "environment", "instrument"]


def instrument(args: argparse.Namespace, program: List[str]) -> NoReturn:
    """Become ``program`` with every Python process it starts set up (does not return)."""
    if not program:
        raise UsageError("give the program to run after --: instrument [options] -- program [args]")
    main_targets = [target for target in args.include if target.split(":", 1)[0] == "__main__"]
    if main_targets:
        raise UsageError(
            "--include %s: instrument sets up the modules a program imports; for the program's own "
            "functions use zel-sdk run" % (main_targets[0],)
        )
    errors = check_includes(args.include, _program_path(program))
    if errors:
        raise UsageError("\n".join(errors))
    become(program, prepare(args, args.include))


def _program_path(program: List[str]) -> List[str]:
    """Where the program's Python processes look for modules before this
    interpreter's path: the working directory (``-m``, and what servers such
    as gunicorn add) and, for ``python script.py``, the script's directory."""
    entries = [os.getcwd()]
    executable = shutil.which(program[0]) or program[0]
    if os.path.basename(executable).startswith("python"):
        arguments = iter(program[1:])
        for argument in arguments:
            if argument in ("-m", "-c"):
                break
            if argument in ("-W", "-X"):
                next(arguments, None)
            elif not argument.startswith("-"):
                if os.path.exists(argument):
                    entries.insert(0, os.path.dirname(os.path.realpath(argument)))
                break
    extra = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return entries + extra + [p for p in sys.path if p]
