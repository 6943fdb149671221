"""The program's own code under ``run --include __main__``: measured by code
object (3.12 and later) or decorated before it is compiled, and run by the
interpreter itself, as ``python`` runs it.

``run`` starts the program as ``python script.py`` or ``python -m module``
would (see ``launch``), so that its stack, its recursion depth and its
``__main__`` are the interpreter's own. What its targets name is applied
before any of its code runs:

- a script: ``run`` compiles the source (decorated, where code objects
  cannot be measured) under the script's own path and hands the interpreter
  that code in a compiled file of its own (``python FILE.pyc`` runs it as it
  runs a script). The code's first statement (after the docstring and the
  ``__future__`` imports, on the line of the statement it stands before) is
  a call of ``begin``, which puts back what the interpreter set from the
  compiled file's name (``__file__``, ``__loader__``, ``sys.path[0]``,
  ``sys.orig_argv``), removes the file, and turns measuring on for the code
  objects the targets name: those of the code running, which are the ones
  its functions will be made from. ``set_up`` has put the script's name
  back in ``sys.argv`` before.
- a module (``-m``): a finder in front of the others hands ``runpy`` the
  module's spec with a loader whose ``get_code`` gives the code, measured
  or decorated (``include.program_code``), in this process.

Neither adds a frame or a name to the program's namespace: the call of
``begin`` is an expression on ``__import__``, and the decorator the
decorated definitions name is found among the builtins.
"""

from __future__ import annotations

import ast
import atexit
import builtins
import importlib.machinery
import importlib.util
import io
import marshal
import os
import shutil
import sys
from typing import Any, Callable, Dict, List, Optional

from .include import (
    PROGRAM_DECORATOR,
    Target,
    decorate_program,
    measure_program,
    parse,
    program_code,
    program_decorator,
    program_problems,
)
from .._codemonitor import unavailable

__all__ = ["begin", "compile_script", "module_code", "set_up", "write_code"]

# What begin() puts back and measures: the script as given, the compiled
# file, and the targets whose code objects it measures (none: decorated).
_pending: Dict[str, Any] = {}


def _begin_statement(at: ast.stmt) -> ast.stmt:
    """``__import__("zel_sdk._cli.program", None, None, ("begin",)).begin()``, on ``at``'s line."""
    module = ast.Call(
        func=ast.Name(id="__import__", ctx=ast.Load()),
        args=[ast.Constant(value=__name__), ast.Constant(value=None), ast.Constant(value=None),
              ast.Tuple(elts=[ast.Constant(value="begin")], ctx=ast.Load())],
        keywords=[],
    )
    call = ast.Call(func=ast.Attribute(value=module, attr="begin", ctx=ast.Load()), args=[], keywords=[])
    statement = ast.Expr(value=call)
    ast.copy_location(statement, at)
    ast.fix_missing_locations(statement)
    return statement


def _insert_begin(tree: ast.Module) -> None:
    body = tree.body
    at = 0
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        at = 1  # the docstring stays the first statement
    while at < len(body):
        statement = body[at]
        if not (isinstance(statement, ast.ImportFrom) and statement.module == "__future__"):
            break
        at += 1
    where = body[at] if at < len(body) else (body[-1] if body else ast.Pass(lineno=1, col_offset=0))
    body.insert(at, _begin_statement(where))


def script_path(script: str) -> str:
    """``__file__`` and the code's file name for ``python script``: the path
    as given on 3.8, absolute from 3.9 on."""
    return os.path.abspath(script) if sys.version_info >= (3, 9) else script


def compile_script(script: str, targets: List[Target]) -> Any:
    """The script's code with ``begin`` called first, the definitions
    ``targets`` name decorated unless code objects can be measured (then
    ``begin`` measures them), the targets that name nothing and why, and
    whether ``begin`` is to measure; None for the code when the source
    cannot be compiled here (the interpreter then runs the script itself,
    and says what is wrong with it)."""
    path = script_path(script)
    with io.open_code(script) as source:
        text = source.read()
    try:
        tree = ast.parse(text, path)
    except (SyntaxError, ValueError):
        return None, [], False
    by_code = unavailable() is None
    problems = program_problems(tree, targets) if by_code else decorate_program(tree, targets)
    _insert_begin(tree)
    return compile(tree, path, "exec", dont_inherit=True), problems, by_code


def write_code(code: Any, directory: str, script: str) -> str:
    """Write ``code`` as a compiled file for ``python FILE`` in ``directory``."""
    name = os.path.splitext(os.path.basename(script))[0] or "main"
    path = os.path.join(directory, name + ".pyc")
    data = bytearray(importlib.util.MAGIC_NUMBER)
    data.extend(b"\0" * 12)  # flags, then the source's time and size: unchecked
    data.extend(marshal.dumps(code))
    with open(path, "wb") as out:
        out.write(data)
    return path


# ----------------------------------------------------------------- in the program's process


def set_up(main: Dict[str, Any], warn: Callable[[str], None]) -> None:
    """Before the program runs: its name back in ``sys.argv``, the decorator
    its decorated definitions call, and for a module the finder that hands
    ``runpy`` its decorated code."""
    script, code_file = main.get("script"), main.get("code")
    if not main.get("by_code"):
        setattr(builtins, PROGRAM_DECORATOR, program_decorator(warn))
    if script is not None and code_file is not None:
        _pending.update(script=script, code=code_file, warn=warn)
        if main.get("by_code"):
            _pending["targets"] = [parse(text) for text in main.get("targets", ())]
        if sys.argv and sys.argv[0] == code_file:
            sys.argv[0] = script
        # Should the interpreter never run the code (a file it cannot read).
        atexit.register(shutil.rmtree, os.path.dirname(code_file), True)
    module = main.get("module")
    if module is not None:
        sys.meta_path.insert(0, _ModuleFinder(module, [parse(text) for text in main.get("targets", ())], warn))


def begin() -> None:
    """The first statement of a compiled script: what the interpreter set
    from the compiled file's name becomes the script's, and the file goes."""
    script, code_file = _pending.pop("script", None), _pending.pop("code", None)
    targets, warn = _pending.pop("targets", None), _pending.pop("warn", None)
    if script is None or code_file is None:
        return
    try:
        frame = sys._getframe(1)
        if targets:
            with io.open_code(script) as source:
                tree = ast.parse(source.read(), script_path(script))
            why = measure_program(frame.f_code, tree, targets)
            if why is not None and warn is not None:
                warn("--include: %s: the program's own functions are not measured" % (why,))
        namespace = frame.f_globals
        path = script_path(script)
        namespace["__file__"] = path
        namespace["__loader__"] = importlib.machinery.SourceFileLoader("__main__", path)
        folder = os.path.dirname(code_file)
        if sys.path and sys.path[0] in (folder, os.path.realpath(folder)):
            sys.path[0] = os.path.dirname(os.path.realpath(script))
        orig_argv = getattr(sys, "orig_argv", None)
        if orig_argv is not None:
            orig_argv[:] = [script if arg == code_file else arg for arg in orig_argv]
        shutil.rmtree(folder, ignore_errors=True)
    except Exception:  # never into the program
        pass


def module_code(name: str, loader: Any, targets: List[Target], warn: Callable[[str], None]) -> Optional[Any]:
    """The code of module ``name`` with what ``targets`` name measured under
    ``__main__.`` ids (by code object, or decorated), or None to leave it to
    ``loader``."""
    get_source = getattr(loader, "get_source", None)
    get_filename = getattr(loader, "get_filename", None)
    if get_source is None or get_filename is None:
        return None
    try:
        text = get_source(name)
        path = get_filename(name)
        if text is None:
            return None
        code, _, _ = program_code(text, path, targets, warn)  # the decorator is among the builtins
        return code
    except Exception:  # the loader will say what is wrong, as without --include
        return None


class _ModuleFinder:
    """Hands ``runpy`` the ModuleSpec of the module run with ``-m`` with a loader
    whose ``get_code`` gives the decorated code; the ModuleSpec's loader is the
    module's own again once the code is taken, so that ``__loader__`` and
    ``__spec__.loader`` are what ``python -m`` gives."""

    def __init__(self, name: str, targets: List[Target], warn: Callable[[str], None]) -> None:
        self.name = name
        self.targets = targets
        self.warn = warn
        self._busy = False

    def find_spec(self, name: str, path: Any = None, target: Any = None) -> Any:
        if name != self.name or self._busy:
            return None
        self._busy = True
        try:
            spec = importlib.machinery.PathFinder.find_spec(name, path)
            if spec is None:
                for finder in sys.meta_path:
                    if finder is self or not hasattr(finder, "find_spec"):
                        continue
                    spec = finder.find_spec(name, path, target)
                    if spec is not None:
                        break
        finally:
            self._busy = False
        if spec is not None and spec.loader is not None:
            spec.loader = _ModuleLoader(spec, self)  # type: ignore[assignment]
        return spec

    def invalidate_caches(self) -> None:
        pass


class _ModuleLoader:
    def __init__(self, spec: Any, finder: _ModuleFinder) -> None:
        self._spec = spec
        self._loader = spec.loader
        self._finder = finder

    def get_code(self, name: str) -> Any:
        self._spec.loader = self._loader
        if self._finder in sys.meta_path:
            sys.meta_path.remove(self._finder)  # runpy takes the code once
        code = module_code(name, self._loader, self._finder.targets, self._finder.warn)
        return code if code is not None else self._loader.get_code(name)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)
