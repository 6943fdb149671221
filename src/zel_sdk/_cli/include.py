"""Measuring the functions of modules without editing them: ``--include``.

A target names a module and, optionally, something in it:

- ``pkg.mod``: every function defined in the module, and every method of the
  classes defined in it (special methods other than ``__init__`` and
  ``__call__`` left out);
- ``pkg.mod:func``: one function; ``pkg.mod:Class``: every method of one
  class; ``pkg.mod:Class.method``: one method, defined in that class.

How they are measured depends on the interpreter.

By code object (3.12 and later): before an included module's code runs, the
package's loader takes the module's code (from its cache, as the module's own
loader would) and finds the code objects nested in it that the targets name;
their events are turned on (``_codemonitor``), and the module's code runs
unchanged. Every function made from those code objects is measured, whatever
holds it (a route table, a registry, a closure, another decorator), and
stays the program's own object. A function is filed under its module and
qualified name; a lambda bound to a name in the module's or a class's own
scope under that name. Nested functions (``def`` inside a function: closures,
decorators' wrappers, views defined in an application factory) are measured
as part of what encloses them (``outer.<locals>.inner``); lambdas inside
functions, generator expressions and comprehensions are not (anonymous and
usually tiny: their time stays in the function that runs them). A module that
is already imported, or that another loader runs, is measured through its
namespace and classes once its code has run: the code objects of the
functions and methods found there (through ``staticmethod``, ``classmethod``,
``property`` and ``__wrapped__``), and those nested in them.

With a wrapper (3.8 to 3.11, and wherever measuring by code is not
available): one rule (``select``) decides which definitions of a module's
source a target names, for imported modules and for the program's own code
alike: the ``def``, ``class`` and ``name = lambda`` statements that bind the
name in the module's own scope, wherever they stand in it (inside a top-level
``if``, ``try``, ``with`` or loop too; not inside functions), every one of
them if the name is bound more than once; in a class, the same statements of
the class's own scope. A module or class target names all of its functions
and methods, and the methods of its nested classes. Those definitions are
decorated where they are defined: the source is parsed, each definition gets
``__zel_sdk_include__(function_id, target)`` as its innermost decorator (a
lambda is wrapped in the call), and the result is compiled in place of the
module's code, with its lines unchanged. So the module's own decorators
(``@app.route``, ``@click.command``) receive the monitored function, and so
does every reference the module's code takes while it runs. A target that
names something no statement defines (a function imported from elsewhere,
one made by a factory) is wrapped in the module's namespace once the module
has run.

Targets in modules that are already imported are applied at once. For the
others a finder at the front of ``sys.meta_path`` hands the import machinery
the module's usual spec with the loader wrapped. The wrapped loader runs the
module's code through the native core, with no frame of the package's above
it: warnings with a ``stacklevel`` and tracebacks see the importer and the
import system's frames as without ``--include``. The program's own code
(``__main__``) is never imported: its code is prepared before it runs
(``program_code``).

``Includer.check`` catches targets that name nothing before the program runs,
without running any of its code: the module must be found on the import path,
and where its source can be read, a function or class that no statement of
it defines is reported. What the source cannot show is checked when the
module is imported.

``include`` does the same at run time, for a process started without the
command line; the ``Inclusion`` it returns undoes it.
"""

from __future__ import annotations

import ast
import functools
import importlib.machinery
import inspect
import logging
import os
import sys
import threading
import types
import weakref
from types import ModuleType
from typing import Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Set, Tuple, TypeVar, Union

from .. import native
from .._codemonitor import MONITOR, unavailable
from .._decorator import included, monitored, monitored_id
from ..forkable import after_fork_in_child
from ..native import MonitoredFunction

__all__ = [
    "PROGRAM_DECORATOR",
    "Includer",
    "Inclusion",
    "Target",
    "decorate",
    "decorate_program",
    "find_spec",
    "include",
    "parse",
    "program_code",
    "program_decorator",
    "program_targets",
    "select",
]

logger = logging.getLogger("zel_sdk")

# Special methods that module-wide and class-wide targets still wrap.
_KEPT_SPECIAL = {"__init__", "__call__"}
# Calls through which module code can bind names that no statement shows.
_DYNAMIC = {"globals", "vars", "exec", "eval"}


class Target(NamedTuple):
    """What one ``--include`` names: a module and a dotted path in it."""

    text: str
    module: str
    path: Tuple[str, ...]

    def __str__(self) -> str:
        return self.text


def parse(text: str) -> Target:
    """``"pkg.mod"``, ``"pkg.mod:func"`` or ``"pkg.mod:Class.method"``."""
    module, colon, path = text.partition(":")
    parts = tuple(path.split(".")) if colon else ()
    names = module.split(".") + list(parts)
    if not all(name.isidentifier() for name in names):
        raise ValueError(
            "--include %r: expected a module (pkg.mod), a function (pkg.mod:func) "
            "or a method (pkg.mod:Class.method)" % (text,)
        )
    if module == "zel_sdk" or module.startswith("zel_sdk."):
        raise ValueError("--include %r: zel_sdk does not monitor its own modules" % (text,))
    return Target(text, module, parts)


def find_spec(name: str) -> Optional[importlib.machinery.ModuleSpec]:
    """The ModuleSpec that importing ``name`` would use, found without running any
    module's code (parent packages that are not imported yet included)."""
    spec = None
    path = None
    parts = name.split(".")
    for depth in range(1, len(parts) + 1):
        partial = ".".join(parts[:depth])
        module = sys.modules.get(partial)
        if module is not None:
            spec = getattr(module, "__spec__", None)
            search = getattr(module, "__path__", None)
        else:
            try:
                spec = _meta_path_spec(partial, path)
            except Exception:  # a broken finder finds nothing here
                spec = None
            search = spec.submodule_search_locations if spec is not None else None
        if spec is None and module is None:
            return None
        if depth < len(parts):
            if search is None:
                return None
            path = list(search)
    return spec


def _meta_path_spec(name: str, path: Optional[List[str]], skip: Any = None, target: Any = None) -> Any:
    for finder in list(sys.meta_path):
        if finder is skip:
            continue
        find = getattr(finder, "find_spec", None)
        if find is None:
            continue
        try:
            spec = find(name, path, target)
        except ImportError:
            spec = None
        if spec is not None:
            return spec
    return None


# ----------------------------------------------------------------- static check


def _stores(node: ast.AST, names: Set[str], attributes: Dict[str, Set[str]]) -> bool:
    """Add the names that ``node`` binds in its own scope to ``names`` (and
    ``X.attr = ...`` stores to ``attributes[X]``); False if it can bind
    names no statement shows (``from m import *``, ``globals()``...)."""
    closed = True
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        names.add(node.name)
        return True
    if isinstance(node, (ast.Lambda, ast.GeneratorExp, ast.ListComp, ast.SetComp, ast.DictComp)):
        return True
    if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
        names.add(node.id)
    elif isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store) and isinstance(node.value, ast.Name):
        attributes.setdefault(node.value.id, set()).add(node.attr)
    elif isinstance(node, (ast.Import, ast.ImportFrom)):
        for alias in node.names:
            if alias.name == "*":
                closed = False
            else:
                names.add(alias.asname or alias.name.split(".")[0])
    elif isinstance(node, ast.ExceptHandler) and node.name:
        names.add(node.name)
    elif type(node).__name__ in ("MatchAs", "MatchStar") and getattr(node, "name", None):
        names.add(node.name)  # type: ignore[attr-defined]
    elif type(node).__name__ == "MatchMapping" and getattr(node, "rest", None):
        names.add(node.rest)  # type: ignore[attr-defined]
    for child in ast.iter_child_nodes(node):
        closed = _stores(child, names, attributes) and closed
    return closed


class _Source:
    """What the statements of a module's source bind."""

    def __init__(self, tree: ast.Module) -> None:
        self.names: Set[str] = set()
        self.attributes: Dict[str, Set[str]] = {}
        self.closed = True
        for statement in tree.body:
            self.closed = _stores(statement, self.names, self.attributes) and self.closed
        for node in ast.walk(tree):
            if isinstance(node, ast.Global):
                self.names.update(node.names)
            elif isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in _DYNAMIC:
                self.closed = False
        if "__getattr__" in self.names:
            self.closed = False
        self.classes: Dict[str, ast.ClassDef] = {}
        defined: Dict[str, int] = {}
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                defined[node.name] = defined.get(node.name, 0) + 1
        for statement in tree.body:
            if isinstance(statement, ast.ClassDef) and defined.get(statement.name) == 1:
                self.classes[statement.name] = statement

    def missing(self, target: Target, where: Optional[str] = None) -> Optional[str]:
        """Why ``target`` names nothing, if the source shows it for certain
        (``where`` names the module in the message)."""
        if not target.path or not self.closed:
            return None
        where = "module %s" % (target.module,) if where is None else where
        first = target.path[0]
        if first not in self.names:
            return "%s defines no %s" % (where, first)
        if len(target.path) != 2 or first not in self.classes:
            return None
        node = self.classes[first]
        if node.decorator_list or node.keywords or node.bases:
            return None  # a base, decorator or metaclass may add methods
        members: Set[str] = set()
        inner: Dict[str, Set[str]] = {}
        if not all(_stores(statement, members, inner) for statement in node.body):
            return None
        members |= self.attributes.get(first, set())
        if target.path[1] not in members:
            return "class %s of %s defines no %s" % (first, where, target.path[1])
        return None


def _source_of(spec: Any) -> Optional[_Source]:
    loader = getattr(spec, "loader", None)
    get_source = getattr(loader, "get_source", None)
    if get_source is None:
        return None
    try:
        text = get_source(spec.name)
        return _Source(ast.parse(text)) if text is not None else None
    except Exception:  # unreadable or unparsable here: the import will tell
        return None


# ----------------------------------------------------------------- wrapping


def _underlying(raw: Any) -> Any:
    return raw.__func__ if isinstance(raw, (staticmethod, classmethod)) else raw


def _wrappable(raw: Any) -> bool:
    func = _underlying(raw)
    if isinstance(func, MonitoredFunction):  # wrapped already (and left so): still a function here
        return True
    return inspect.isfunction(func)


def _of_module(func: Any, module: str, namespace: Optional[Dict[str, Any]] = None) -> bool:
    """Whether ``func`` is a function the module defined: its globals are the
    module's namespace (so a module that renames itself, as ``_pydecimal``
    does, still owns its functions), or it says it is the module's."""
    if namespace is not None and getattr(func, "__globals__", None) is namespace:
        return True
    return getattr(func, "__module__", None) == module


def _candidate(raw: Any, module: str, namespace: Optional[Dict[str, Any]] = None) -> bool:
    """Whether a module or class target takes ``raw`` in: a function of
    ``module``, monitored already or not."""
    if not (_wrappable(raw) or monitored_id(raw) is not None):
        return False
    return _of_module(_underlying(raw), module, namespace)


def _function_id(raw: Any, module: str, path: Tuple[str, ...]) -> Optional[str]:
    # Lambdas share one qualified name; the name they are bound to tells them apart.
    func = _underlying(raw)
    return "%s.%s" % (module, ".".join(path)) if "<lambda>" in func.__qualname__ else None


#: Every includer, for a forked child to give each a lock of its own: a
#: thread that held one (measuring, importing) is not in the child.
_INCLUDERS: "weakref.WeakSet[Includer]" = weakref.WeakSet()


def _new_locks_after_fork() -> None:
    for includer in list(_INCLUDERS):
        includer._lock = threading.RLock()


after_fork_in_child.register_resource(_new_locks_after_fork)


class Includer:
    """Applies targets to their modules, now and when they are imported, by
    code object where the interpreter allows (``by_code``, by default where
    measuring by code is available), else with a wrapper; ``undo`` turns off
    what it turned on."""

    def __init__(self, targets: List[Target], warn: Callable[[str], None], by_code: Optional[bool] = None) -> None:
        self.targets = list(targets)
        self._warn = warn
        self._lock = threading.RLock()
        _INCLUDERS.add(self)
        self._applied: Dict[Target, int] = {}
        self._problems: Dict[Target, str] = {}
        self._finder: Optional[_Finder] = None
        self.modules = frozenset(target.module for target in self.targets)
        self.by_code = unavailable() is None if by_code is None else by_code
        #: The code objects measured for the targets, and the names rebound
        #: to wrappers (container, name, what it held), for ``undo``.
        self._codes: List[types.CodeType] = []
        self._measured: Set[int] = set()
        self._rebound: List[Tuple[Any, str, Any]] = []
        #: Per module: (qualified name, first line) -> function id of the code
        #: objects measured in it, to find their replacements.
        self._ids: Dict[str, Dict[Tuple[str, int], str]] = {}

    def check(self) -> List[str]:
        """What is wrong with the targets as far as can be told before the
        program runs; targets in modules already imported are applied here."""
        errors = []
        specs: Dict[str, Any] = {}
        sources: Dict[str, Optional[_Source]] = {}
        applied: Set[str] = set()
        for target in self.targets:
            module = sys.modules.get(target.module)
            if module is not None:
                if target.module not in applied:
                    applied.add(target.module)
                    self.apply(module, target.module, quiet=True)
                problem = self._problems.get(target)
            else:
                if target.module not in specs:
                    specs[target.module] = spec = find_spec(target.module)
                    # Only a target that names something in the module can
                    # name what its source does not define.
                    named = any(t.module == target.module and t.path for t in self.targets)
                    sources[target.module] = _source_of(spec) if spec is not None and named else None
                source = sources[target.module]
                if specs[target.module] is None:
                    problem = "no module named %r on the program's import path" % (target.module,)
                else:
                    problem = _compiled(target.module, specs[target.module])
                    if problem is None and source is not None:
                        problem = source.missing(target)
            if problem:
                errors.append("--include %s: %s" % (target, problem))
        return errors

    def install(self) -> None:
        """Apply the targets of modules imported from now on."""
        if self._finder is None:
            self._finder = _Finder(self)
            sys.meta_path.insert(0, self._finder)

    def uninstall(self) -> None:
        finder, self._finder = self._finder, None
        if finder is not None and finder in sys.meta_path:
            sys.meta_path.remove(finder)

    def undo(self) -> None:
        """Stop applying the targets: the finder goes, the code objects
        measured for them stop being measured (unless another include
        measures them too), and the names rebound to wrappers get back what
        they held, where they still hold the wrapper."""
        self.uninstall()
        with self._lock:
            codes, self._codes = self._codes, []
            self._measured.clear()
            rebound, self._rebound = self._rebound, []
        for code in codes:
            MONITOR.release(code)
        for container, name, original in reversed(rebound):
            current = vars(container).get(name) if isinstance(container, (type, ModuleType)) else None
            if current is not None and monitored_id(current) is not None and current is not original:
                try:
                    setattr(container, name, original)
                except (AttributeError, TypeError):
                    pass

    def problems(self) -> List[str]:
        """Targets that have matched nothing so far, and why."""
        found = []
        with self._lock:
            for target in self.targets:
                if target in self._problems:
                    found.append("--include %s: %s" % (target, self._problems[target]))
                elif target not in self._applied:
                    found.append("--include %s: the program never imported %s" % (target, target.module))
        return found

    def apply(self, module: ModuleType, name: Optional[str] = None, quiet: bool = False) -> None:
        """Apply the targets of ``module``, imported as ``name`` (its own name
        by default), to what its namespace holds; never raises into the
        import."""
        if name is None:
            name = getattr(module, "__name__", None)
        with self._lock:
            targets = [target for target in self.targets if target.module == name]
            if not targets or name is None:
                return
            problems: Dict[Target, Optional[str]] = {}
            compiled = _compiled(name, getattr(module, "__spec__", None))
            if compiled is not None:
                problems = dict.fromkeys(targets, compiled)
            elif self.by_code:
                try:
                    problems = self._apply_by_code(targets, module, name)
                except Exception as error:
                    problems = {t: "could not measure it: %s: %s" % (type(error).__name__, error) for t in targets}
            if compiled is None and not self.by_code:
                # A module's targets are wrapped as one: a function bound
                # under two names gets one wrapper.
                done: Dict[int, Any] = {}
                for target in targets:
                    try:
                        problems[target] = self._apply(target, module, name, done)
                    except Exception as error:
                        problems[target] = "could not wrap it: %s: %s" % (type(error).__name__, error)
            for target, problem in problems.items():
                if problem is None:
                    self._problems.pop(target, None)
                else:
                    self._problems[target] = problem
                    if not quiet:
                        self._warn("--include %s: %s" % (target, problem))

    def module_code(self, name: str, loader: Any) -> Any:
        """The code to run for module ``name`` in place of what ``loader``
        runs: by code, the loader's own code with what the targets name
        measured; with a wrapper, the source with those definitions
        decorated (see ``select``). None lets ``loader`` run the module: it
        is not a loader whose code can be had, or nothing is to be measured,
        or its code cannot be had here."""
        targets = [t for t in self.targets if t.module == name]
        if self.by_code:
            if type(loader) not in _CODE_LOADERS:
                return None
            try:
                code = loader.get_code(name)
            except Exception:  # the loader will raise what is wrong, as without --include
                return None
            if not isinstance(code, types.CodeType):
                return None
            with self._lock:
                chosen, found = choose(definitions(code, lambda: _lambda_names_of(loader, name)), targets, name)
                if not chosen or self._measure(name, chosen):
                    for target in found:
                        self._applied[target] = max(self._applied.get(target, 0), 1)
                    return code
            # No tool id for the code objects: the wrapper, then.
        return self.decorated_code(name, loader)

    def decorated_code(self, name: str, loader: Any) -> Any:
        """The code of module ``name`` with the definitions its targets name
        decorated (see ``select``), or None to let ``loader`` run it."""
        if type(loader) is not importlib.machinery.SourceFileLoader:
            return None
        targets = [t for t in self.targets if t.module == name]
        try:
            path = loader.get_filename(name)
            cached = _DecoratedCache(path, targets)
            code = cached.read()
            if code is not None:
                return code if code is not _NOTHING_DECORATED else None
            text = loader.get_source(name)
            if text is None:
                return None
            tree = ast.parse(text, path)
            selection = select(tree, targets, name)
            if not selection.chosen:
                cached.write(_NOTHING_DECORATED)
                return None
            decorate(tree, selection)
            code = compile(tree, path, "exec", dont_inherit=True)
            cached.write(code)
            return code
        except Exception:  # the loader will raise what is wrong, as without --include
            return None

    # -- by code

    def _measure(self, module: str, chosen: Dict[int, Tuple[types.CodeType, str]]) -> bool:
        """Measure the chosen code objects; False (none measured) where
        measuring by code is not available after all (no tool id free), from
        when on this includer wraps."""
        ids = self._ids.setdefault(module, {})
        done: List[types.CodeType] = []
        for code, function_id in chosen.values():
            if id(code) in self._measured:
                continue  # under the id it was first measured under
            if not MONITOR.measure(code, function_id):
                for measured in done:
                    self._measured.discard(id(measured))
                    self._codes.remove(measured)
                    MONITOR.release(measured)
                self.by_code = False
                self._warn("--include: %s: functions are measured with a wrapper instead of by their code objects"
                           % (MONITOR.reason,))
                return False
            done.append(code)
            self._measured.add(id(code))
            self._codes.append(code)
            ids[(code.co_qualname, code.co_firstlineno)] = function_id
        return True

    def _apply_by_code(self, targets: List[Target], module: ModuleType, name: str) -> Dict[Target, Optional[str]]:
        """After the module's code has run, or for a module imported
        already: the code objects of what its namespace holds. Returns the
        problem of each target, None for none."""
        found_defs = list(namespace_definitions(module, name))
        chosen, found = choose(found_defs, targets, name)
        # Code objects replaced after they were measured (types.coroutine
        # makes a new one): the replacement is measured under the same id.
        ids = self._ids.get(name, {})
        for definition in found_defs:
            code = definition.code
            key = (code.co_qualname, code.co_firstlineno)
            if id(code) not in self._measured and key in ids and id(code) not in chosen:
                chosen[id(code)] = (code, ids[key])
        if chosen and not self._measure(name, chosen):
            return {}  # wrapped instead (self.by_code is False now)
        problems: Dict[Target, Optional[str]] = {}
        for target in targets:
            count = sum(1 for code, fid in chosen.values() if _names(target, fid, name))
            if target in found or self._applied.get(target):
                self._applied[target] = max(count, self._applied.get(target, 0), 1)
                problems[target] = None
                continue
            problems[target] = self._apply(target, module, name, {}, foreign_only=True)
        return problems

    # -- with a wrapper

    def _apply(self, target: Target, module: ModuleType, name: str, done: Dict[int, Any],
               foreign_only: bool = False) -> Optional[str]:
        namespace = vars(module)
        if not target.path:
            if foreign_only:
                self._applied[target] = 0
                return "module %s defines no function" % (target.module,)
            count = sum(1 for _ in self._wrap_namespace(module, name, done))
            self._applied[target] = count
            return None if count else "module %s defines no function" % (target.module,)
        container: Any = module
        for depth, part in enumerate(target.path[:-1]):
            container = vars(container).get(part)
            if not isinstance(container, type):
                where = ".".join((target.module,) + target.path[:depth])
                return "%s has no class %s" % (where, part)
        last = target.path[-1]
        where = ".".join((target.module,) + target.path[:-1])
        raw = vars(container).get(last)
        if raw is None:
            if isinstance(container, type) and hasattr(container, last):
                return "%s inherits %s: include the class that defines it" % (where, last)
            return "%s has no attribute %s" % (where, last)
        if isinstance(raw, type):
            if foreign_only:
                return "class %s.%s has no method to monitor" % (where, last)
            count = sum(1 for _ in self._wrap_class(raw, name, target.path, set(), namespace, done))
            self._applied[target] = count
            return None if count else "class %s.%s has no method to monitor" % (where, last)
        parts = (raw.fget, raw.fset, raw.fdel) if isinstance(raw, property) else (raw,)
        if any(monitored_id(part) is not None for part in parts):  # decorated where defined, or by another target
            if raw is parts[0]:
                self._note(container, last, raw)
            self._applied[target] = 1
            return None
        problem = _refusal(raw, "%s.%s" % (where, last))
        if problem is not None:
            return problem
        if foreign_only and _of_module(_underlying(raw), name, namespace):
            # A function of the module that no code of it defines (made by a
            # factory): its code object is measured.
            func = _underlying(raw)
            code = func.__code__
            if self._measure(name, {id(code): (code, "%s.%s" % (name, _qualname(code)))}):
                self._applied[target] = 1
                return None
        self._wrap(container, last, raw, name, target.path, done)
        self._applied[target] = 1
        return None

    def _note(self, container: Any, name: str, raw: Any) -> None:
        """Keep, for ``undo``, what ``container.name`` held before the
        include decorated it where it was defined."""
        inner = _underlying(raw)
        if isinstance(inner, MonitoredFunction) and inner in included:
            original = inner.__wrapped__
            self._rebound.append((container, name, type(raw)(original) if raw is not inner else original))

    def _wrap(self, container: Any, name: str, raw: Any, module: str, path: Tuple[str, ...],
              done: Dict[int, Any]) -> None:
        if monitored_id(raw) is not None:
            self._note(container, name, raw)
            return
        # One wrapper for one function, whatever names it is bound to.
        wrapper = done.get(id(raw))
        if wrapper is None:
            wrapper = done[id(raw)] = _included(monitored(raw, function_id=_function_id(raw, module, path)))
        self._rebound.append((container, name, raw))
        setattr(container, name, wrapper)

    def _wrap_namespace(self, module: ModuleType, name: str, done: Dict[int, Any]) -> Iterator[str]:
        """Wrap the functions of ``module`` that its namespace binds (and the
        methods of its classes); yield each one monitored, wrapped here or
        where it was defined."""
        namespace = vars(module)
        for attribute, value in list(namespace.items()):
            if isinstance(value, type) and value.__module__ == module.__name__ and value.__qualname__ == attribute:
                yield from self._wrap_class(value, name, (attribute,), set(), namespace, done)
            elif _candidate(value, name, namespace) or _candidate(value, module.__name__, namespace):
                self._wrap(module, attribute, value, name, (attribute,), done)
                yield attribute

    def _wrap_class(self, cls: type, name: str, path: Tuple[str, ...], seen: Set[int], namespace: Dict[str, Any],
                    done: Dict[int, Any]) -> Iterator[str]:
        if id(cls) in seen:
            return
        seen.add(id(cls))
        for attribute, raw in list(vars(cls).items()):
            special = attribute.startswith("__") and attribute.endswith("__")
            if isinstance(raw, type) and raw.__module__ == cls.__module__ and raw.__qualname__ == "%s.%s" % (cls.__qualname__, attribute):
                yield from self._wrap_class(raw, name, path + (attribute,), seen, namespace, done)
            elif (not special or attribute in _KEPT_SPECIAL) and (
                _candidate(raw, name, namespace) or _candidate(raw, cls.__module__, namespace)
            ):
                self._wrap(cls, attribute, raw, name, path + (attribute,), done)
                yield attribute


def _names(target: Target, function_id: str, module: str) -> bool:
    """Whether ``target`` names the code filed under ``function_id``."""
    if not target.path:
        return True
    named = "%s.%s" % (module, ".".join(target.path))
    return function_id == named or function_id.startswith(named + ".")


# The loaders whose code can be had with get_code and run as their
# exec_module runs it.
_CODE_LOADERS = tuple(
    loader
    for loader in (
        importlib.machinery.SourceFileLoader,
        importlib.machinery.SourcelessFileLoader,
        getattr(__import__("zipimport"), "zipimporter", None),
    )
    if loader is not None
)


class _Finder:
    """A meta path finder that wraps the loader of target modules."""

    def __init__(self, includer: Includer) -> None:
        self._includer = includer
        self._busy = threading.local()

    def find_spec(self, name: str, path: Any = None, target: Any = None) -> Any:
        if name not in self._includer.modules:
            return None
        busy = self._busy.__dict__.setdefault("names", set())
        if name in busy:
            return None
        busy.add(name)
        try:
            spec = _meta_path_spec(name, path, skip=self, target=target)
        finally:
            busy.discard(name)
        if spec is not None and spec.loader is not None and hasattr(spec.loader, "exec_module"):
            spec.loader = _Loader(name, spec.loader, self._includer)
        return spec

    def invalidate_caches(self) -> None:
        pass


# How the module's own loader runs its code: through the import system's
# marker, which tracebacks of the module's errors are trimmed at.
_run_code: Callable[..., Any] = getattr(
    importlib.import_module("importlib._bootstrap"), "_call_with_frames_removed", lambda run, *args: run(*args)
)


class _Loader:
    """The module's own loader, which then applies the targets.

    Its ``exec_module`` is native (``native._exec_module``): the module's
    code runs with no frame of the package's above it."""

    def __init__(self, name: str, loader: Any, includer: Includer) -> None:
        self._name = name
        self._loader = loader
        self._includer = includer
        self.exec_module = functools.partial(native._exec_module, self._plan)

    def create_module(self, spec: Any) -> Any:
        create = getattr(self._loader, "create_module", None)
        return create(spec) if create is not None else None

    def _plan(self, module: ModuleType) -> Tuple[Callable[..., Any], Tuple[Any, ...], Callable[[Any], None]]:
        """What ``native._exec_module`` runs: the module's code, then ``after``."""
        # The module's code sees its own loader.
        spec = getattr(module, "__spec__", None)
        if spec is not None and spec.loader is self:
            spec.loader = self._loader
        if getattr(module, "__loader__", None) is self:
            module.__loader__ = self._loader
        names = module.__dict__
        includer = self._includer
        code = includer.module_code(self._name, self._loader)
        decorating = code is not None and not includer.by_code

        def after(error: Any) -> None:
            if decorating:
                # Only the module's own top-level code decorates, and it is done.
                names.pop(PROGRAM_DECORATOR, None)
            if error is None:
                # What the import hands out, should the module have replaced
                # itself; what no statement defines is applied here.
                includer.apply(sys.modules.get(self._name, module), self._name)

        if code is None:
            return self._loader.exec_module, (module,), after
        if decorating:
            names[PROGRAM_DECORATOR] = program_decorator(None, self._name, names)
        return _run_code, (exec, code, names), after

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)


# ----------------------------------------------------------------- by code: which code objects a target names


class Definition(NamedTuple):
    """A function's code object, as measuring by code sees it."""

    code: types.CodeType
    #: Its names: the qualified name, a lambda under the name it is bound to.
    path: Tuple[str, ...]
    #: Whether a module or class target takes it in.
    taken: bool
    #: The functions it is nested in, outermost first: (path, taken).
    enclosing: Tuple[Tuple[Tuple[str, ...], bool], ...]


def _taken(name: str, scope: str) -> bool:
    """Whether a module or class target takes in a function called ``name``
    defined in a ``scope`` ("module", "class" or "function"): lambdas only
    in a module's or a class's own scope, no generator expression or
    comprehension, no special method but ``__init__`` and ``__call__``, no
    annotation function the compiler makes."""
    if name.startswith("<"):
        return name == "<lambda>" and scope != "function"
    if name == "__annotate__":
        return False
    return scope != "class" or not _special(name) or name in _KEPT_SPECIAL


def _scope_of(path: Tuple[str, ...]) -> str:
    if len(path) < 2:
        return "module"
    return "function" if path[-2] == "<locals>" else "class"


def definitions(
    code: types.CodeType,
    lambda_names: Union[Dict[Tuple[Tuple[str, ...], int], str], Callable[[], Dict[Tuple[Tuple[str, ...], int], str]]],
) -> List[Definition]:
    """The functions whose code objects are nested in a module's ``code``.
    ``lambda_names`` gives the names that lambdas of a module's or a class's
    own scope are bound to, by (the path of the scope, the lambda's first
    line); a callable is asked only if there are such lambdas."""
    found = list(_nested(code, {}, (), "module", ()))
    if callable(lambda_names):
        if not any(d.path[-1] == "<lambda>" and _scope_of(d.path) != "function" for d in found):
            return found
        lambda_names = lambda_names()
        if not lambda_names:
            return found
    return list(_nested(code, lambda_names, (), "module", ()))


def _nested(
    code: types.CodeType,
    lambda_names: Dict[Tuple[Tuple[str, ...], int], str],
    path: Tuple[str, ...],
    scope: str,
    enclosing: Tuple[Tuple[Tuple[str, ...], bool], ...],
) -> Iterator[Definition]:
    for const in code.co_consts:
        if not isinstance(const, types.CodeType):
            continue
        if const.co_name.startswith("<generic parameters of "):
            # A scope of type parameters, around what it parameterises.
            yield from _nested(const, lambda_names, path, scope, enclosing)
        elif const.co_flags & inspect.CO_OPTIMIZED:
            name = const.co_name
            if name == "<lambda>" and scope != "function":
                name = lambda_names.get((path, const.co_firstlineno), name)
            own = path + (name,)
            taken = _taken(name, scope)
            yield Definition(const, own, taken, enclosing)
            yield from _nested(const, lambda_names, own + ("<locals>",), "function", enclosing + ((own, taken),))
        else:  # a class body
            yield from _nested(const, lambda_names, path + (const.co_name,), "class", enclosing)


def choose(
    found: Iterable[Definition], targets: List[Target], module: str
) -> Tuple[Dict[int, Tuple[types.CodeType, str]], Set[Target]]:
    """The code objects of ``found`` that ``targets`` name, with the function
    id of each (by ``id(code)``), and the targets that name any. A module
    target takes in what ``_taken`` takes, where everything enclosing it is
    taken too; a target with a path, what that path names and, within it, the
    same."""
    chosen: Dict[int, Tuple[types.CodeType, str]] = {}
    named: Set[Target] = set()
    for definition in found:
        path = definition.path
        for target in targets:
            within = target.path
            if not within:
                take = definition.taken and all(taken for _, taken in definition.enclosing)
            elif path == within:
                take = True
            elif path[: len(within)] == within:
                take = definition.taken and all(taken for outer, taken in definition.enclosing if len(outer) > len(within))
            else:
                take = False
            if take:
                named.add(target)
                chosen[id(definition.code)] = (definition.code, "%s.%s" % (module, ".".join(path)))
    return chosen, named


def lambda_names(tree: ast.Module) -> Dict[Tuple[Tuple[str, ...], int], str]:
    """The names lambdas of the module's own scope and of its classes' are
    bound to (``name = lambda ...``), by (the path of the scope, the line the
    lambda starts on); a line of two such statements names neither."""
    found: Dict[Tuple[Tuple[str, ...], int], Tuple[str, int]] = {}
    ambiguous: Set[Tuple[Tuple[str, ...], int]] = set()

    def scope(body: List[ast.stmt], path: Tuple[str, ...]) -> None:
        for name, node in _bindings(body):
            if isinstance(node, ast.ClassDef):
                scope(node.body, path + (name,))
                continue
            value = getattr(node, "value", None)
            if not isinstance(value, ast.Lambda):
                continue
            key = (path, value.lineno)
            known = found.get(key)
            if known is None:
                found[key] = (name, id(node))
            elif known[1] != id(node):
                ambiguous.add(key)

    scope(tree.body, ())
    return {key: name for key, (name, _) in found.items() if key not in ambiguous}


def _lambda_names_of(loader: Any, name: str) -> Dict[Tuple[Tuple[str, ...], int], str]:
    try:
        text = loader.get_source(name)
        return lambda_names(ast.parse(text)) if text is not None else {}
    except Exception:
        return {}


def _functions_in(value: Any) -> Iterator[types.FunctionType]:
    """The Python functions a namespace value stands for: itself, what a
    staticmethod, classmethod or property holds, and down the ``__wrapped__``
    chain of decorators."""
    if isinstance(value, (staticmethod, classmethod)):
        value = value.__func__
    if isinstance(value, property):
        for part in (value.fget, value.fset, value.fdel):
            if part is not None:
                yield from _functions_in(part)
        return
    seen: Set[int] = set()
    while value is not None and id(value) not in seen and len(seen) < 64:
        seen.add(id(value))
        if isinstance(value, MonitoredFunction):
            return  # measured by the decorator already
        if type(value) is types.FunctionType:
            yield value
        try:
            value = inspect.getattr_static(value, "__wrapped__", None)
        except Exception:
            return


def _qualname(code: types.CodeType) -> str:
    return getattr(code, "co_qualname", code.co_name)


def namespace_definitions(module: ModuleType, name: str) -> Iterator[Definition]:
    """The functions the module defined that its namespace and its classes
    hold, and the functions nested in them, by code object."""
    namespace = vars(module)
    seen: Set[int] = set()

    def add(func: types.FunctionType, bound: Tuple[str, ...], scope: str) -> Iterator[Definition]:
        code = func.__code__
        if id(code) in seen or not _of_module(func, name, namespace):
            return
        # The code's own qualified name: decorators copy theirs onto their
        # wrappers (functools.wraps).
        path = bound if code.co_name == "<lambda>" else tuple(_qualname(code).split("."))
        taken = _taken(path[-1], scope if code.co_name == "<lambda>" else _scope_of(path))
        for definition in [Definition(code, path, taken, ())] + list(
            _nested(code, {}, path + ("<locals>",), "function", ((path, taken),))
        ):
            if id(definition.code) not in seen:
                seen.add(id(definition.code))
                yield definition

    def scan_class(cls: type, path: Tuple[str, ...], classes: Set[int]) -> Iterator[Definition]:
        if id(cls) in classes:
            return
        classes.add(id(cls))
        for attribute, raw in list(vars(cls).items()):
            if isinstance(raw, type) and raw.__qualname__ == "%s.%s" % (cls.__qualname__, attribute):
                yield from scan_class(raw, path + (attribute,), classes)
                continue
            for func in _functions_in(raw):
                yield from add(func, path + (attribute,), "class")

    classes: Set[int] = set()
    for attribute, value in list(namespace.items()):
        if isinstance(value, type):
            if getattr(value, "__module__", None) in (name, module.__name__) and value.__qualname__ == attribute:
                yield from scan_class(value, (attribute,), classes)
            continue
        for func in _functions_in(value):
            yield from add(func, (attribute,), "module")


# ----------------------------------------------------------------- the rule: which definitions a target names

#: The name under which targets in a module's source are decorated.
PROGRAM_DECORATOR = "__zel_sdk_include__"

_FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)


def _special(name: str) -> bool:
    return name.startswith("__") and name.endswith("__")


def _scope(body: List[ast.stmt]) -> Iterator[ast.stmt]:
    """The statements of one scope: ``body`` and, within it, the bodies of
    compound statements (``if``, ``try``, ``with``, loops, ``match``), but
    not those of the functions and classes it defines."""
    for statement in body:
        yield statement
        if isinstance(statement, _FUNCTIONS + (ast.ClassDef,)):
            continue
        for field in ("body", "orelse", "finalbody", "handlers", "cases"):
            for child in getattr(statement, field, None) or ():
                if isinstance(child, ast.stmt):
                    yield from _scope([child])
                else:  # an except clause or a match case
                    yield from _scope(child.body)


def _bindings(body: List[ast.stmt]) -> Iterator[Tuple[str, ast.stmt]]:
    """``(name, statement)`` for the definitions the statements of one scope
    bind: ``def``, ``class``, and a lambda assigned to a name."""
    for statement in _scope(body):
        if isinstance(statement, _FUNCTIONS + (ast.ClassDef,)):
            yield statement.name, statement
        elif isinstance(statement, ast.Assign) and isinstance(statement.value, ast.Lambda):
            for name in statement.targets:
                if isinstance(name, ast.Name):
                    yield name.id, statement
        elif (
            isinstance(statement, ast.AnnAssign)
            and isinstance(statement.value, ast.Lambda)
            and isinstance(statement.target, ast.Name)
        ):
            yield statement.target.id, statement


class Selection(NamedTuple):
    """The definitions targets name in one module's source."""

    #: ``(statement, function id, target)`` by statement; the target is the
    #: one that names the definition itself, None where a module or class
    #: target names it with the rest.
    chosen: Dict[int, Tuple[ast.stmt, str, Optional[Target]]]
    #: The targets that name at least one definition.
    found: Set[Target]


def select(tree: ast.Module, targets: List[Target], module: str) -> Selection:
    """The definitions of ``tree``, the source of ``module``, that ``targets`` name."""
    chosen: Dict[int, Tuple[ast.stmt, str, Optional[Target]]] = {}
    found: Set[Target] = set()

    def choose(node: ast.stmt, path: Tuple[str, ...], target: Target, named: bool) -> None:
        found.add(target)
        known = chosen.get(id(node))
        if known is None or (named and known[2] is None):
            chosen[id(node)] = (node, "%s.%s" % (module, ".".join(path)), target if named else None)

    def whole_class(node: ast.ClassDef, path: Tuple[str, ...], target: Target) -> None:
        for name, member in _bindings(node.body):
            if isinstance(member, ast.ClassDef):
                whole_class(member, path + (name,), target)
            elif not _special(name) or name in _KEPT_SPECIAL:
                choose(member, path + (name,), target, False)

    for target in targets:
        if not target.path:
            for name, node in _bindings(tree.body):
                if isinstance(node, ast.ClassDef):
                    whole_class(node, (name,), target)
                else:
                    choose(node, (name,), target, False)
            continue
        bodies = [tree.body]
        for depth, part in enumerate(target.path):
            nodes = [node for body in bodies for name, node in _bindings(body) if name == part]
            if depth < len(target.path) - 1:
                bodies = [node.body for node in nodes if isinstance(node, ast.ClassDef)]
                continue
            if nodes:
                found.add(target)
            for node in nodes:
                if isinstance(node, ast.ClassDef):
                    whole_class(node, target.path, target)
                else:
                    choose(node, target.path, target, True)
    return Selection(chosen, found)


def decorate(tree: ast.Module, selection: Selection) -> None:
    """Put ``__zel_sdk_include__(function_id, target)`` on the chosen
    definitions of ``tree``: innermost, applied first, so that the
    definition's own decorators (a route table's, a command line's) receive
    the monitored function; on the ``def`` line, so the code keeps its first
    line (that of its first decorator); a lambda is wrapped in it. Only the
    nodes made here are given a location (the rest of the tree has one)."""
    for node, function_id, target in selection.chosen.values():
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            value = node.value
            assert value is not None
            call = _decorator_call(function_id, target, value)
            node.value = _located(ast.Call(func=call, args=[value], keywords=[]), value)
        else:
            decorators = node.decorator_list  # type: ignore[attr-defined]
            decorators.append(_decorator_call(function_id, target, node))


_Node = TypeVar("_Node", bound=ast.AST)


def _located(node: _Node, where: ast.AST) -> _Node:
    return ast.copy_location(node, where)


def _decorator_call(function_id: str, target: Optional[Target], where: ast.AST) -> ast.Call:
    """``__zel_sdk_include__(function_id, target)``, every node of it at the
    location of ``where``."""
    name = _located(ast.Name(id=PROGRAM_DECORATOR, ctx=ast.Load()), where)
    arguments: List[ast.expr] = [
        _located(ast.Constant(value=function_id), where),
        _located(ast.Constant(value=None if target is None else target.text), where),
    ]
    return _located(ast.Call(func=name, args=arguments, keywords=[]), where)


# ----------------------------------------------------------------- decorated code kept for the next runs

#: What a cache entry holds when a module's targets name nothing in it.
_NOTHING_DECORATED: Any = object()


class _DecoratedCache:
    """The decorated code of a module's source file, kept beside its
    bytecode (``__pycache__``, or under ``sys.pycache_prefix``) in a file of
    its own: ``NAME.TAG.opt-zelsdk<digest>.pyc``, the digest of the targets
    and of this module's file (a new install of the package makes it anew). As the interpreter's own cache it holds
    the source's modification time and size, and an entry that does not
    match them is made anew; it is written unless ``sys.dont_write_bytecode``
    (``PYTHONDONTWRITEBYTECODE``) is set, and any failure to read or write it
    only means compiling as without it."""

    _FORMAT = b"zelsdk-include-1"

    def __init__(self, path: str, targets: List[Target]) -> None:
        import hashlib
        import importlib.util
        import os

        self.source = path
        # This module made the code: a new install of it makes it anew; and
        # it was compiled at the interpreter's -O level (asserts, docstrings).
        made_by = os.stat(__file__)
        made_as = (made_by.st_mtime_ns, made_by.st_size, sys.flags.optimize, self._FORMAT)
        digest = hashlib.sha1(repr((sorted(t.text for t in targets),) + made_as).encode())
        try:
            self.path: Optional[str] = importlib.util.cache_from_source(
                path, optimization="zelsdk" + digest.hexdigest()[:16]
            )
        except Exception:
            self.path = None

    def _stamp(self) -> bytes:
        import importlib.util
        import os

        status = os.stat(self.source)
        return (
            importlib.util.MAGIC_NUMBER
            + self._FORMAT
            + (int(status.st_mtime_ns) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")
            + (status.st_size & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")
        )

    def read(self) -> Any:
        """The code kept (or _NOTHING_DECORATED), or None."""
        import marshal

        if self.path is None:
            return None
        try:
            with open(self.path, "rb") as kept:
                data = kept.read()
            stamp = self._stamp()
            if not data.startswith(stamp):
                return None
            body = data[len(stamp) :]
            return _NOTHING_DECORATED if body == b"" else marshal.loads(body)
        except Exception:
            return None

    def write(self, code: Any) -> None:
        import marshal
        import os

        if self.path is None or sys.dont_write_bytecode:
            return
        partial = "%s.%d.tmp" % (self.path, os.getpid())
        try:
            data = self._stamp() + (b"" if code is _NOTHING_DECORATED else marshal.dumps(code))
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(partial, "wb") as out:
                out.write(data)
            os.replace(partial, self.path)
        except Exception:
            try:
                os.unlink(partial)
            except Exception:
                pass


def _included(wrapper: Any) -> Any:
    """Note ``wrapper`` as the include's: @monitored over it wraps what it
    wraps instead, so that a function both decorated and included is
    measured once (the include's wrapper is innermost)."""
    inner = _underlying(wrapper)
    if isinstance(inner, MonitoredFunction):
        included.add(inner)
    return wrapper


def _refusal(raw: Any, where: str) -> Optional[str]:
    """Why ``raw``, named ``where``, cannot be monitored, or None if it can."""
    if not _wrappable(raw):
        func = _underlying(raw)
        if isinstance(func, (types.BuiltinFunctionType, types.MethodDescriptorType)) or type(func).__name__ in (
            "cython_function_or_method", "fused_cython_function"
        ):
            return "%s is compiled (a %s): its calls cannot be measured" % (where, type(raw).__name__)
        return "%s is a %s, not a function" % (where, type(raw).__name__)
    return None


# At most this many of a compiled package's Python modules are named.
_NAMED_MODULES = 12


def _compiled(name: str, spec: Any) -> Optional[str]:
    """Why module ``name`` (of ``spec``) cannot be measured when it is
    compiled (an extension module: C, Cython, mypyc), naming the modules of
    its package that are Python source and can be; else None."""
    origin = getattr(spec, "origin", None)
    if not isinstance(origin, str) or not origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        return None
    package = name if getattr(spec, "submodule_search_locations", None) is not None else name.rpartition(".")[0]
    found: List[str] = []
    if package:
        top = find_spec(package) if package != name else spec
        _python_modules(package, list(getattr(top, "submodule_search_locations", None) or ()), found)
        top_origin = getattr(top, "origin", None)
        if isinstance(top_origin, str) and top_origin.endswith(".py"):
            found.insert(0, package)
    found = [module for module in found if module != name]
    shown = os.path.basename(origin)
    if shown.startswith("__init__."):
        shown = os.path.join(os.path.basename(os.path.dirname(origin)), shown)
    why = "module %s is compiled (%s): its functions cannot be measured" % (name, shown)
    if not package:
        return why
    if not found:
        return "%s, nor those of any module of package %s" % (why, package)
    more = len(found) - _NAMED_MODULES
    return "%s; the modules of package %s that are Python source can be: %s%s" % (
        why, package, ", ".join(found[:_NAMED_MODULES]), " and %d more" % more if more > 0 else "")


def _python_modules(package: str, folders: List[str], found: List[str]) -> None:
    """The modules under ``folders`` (a package's) that load from Python
    source: a name with an extension module beside its source loads compiled."""
    compiled = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    for folder in folders:
        try:
            entries = sorted(os.listdir(folder))
        except OSError:
            continue
        names = set(entries)
        for entry in entries:
            path = os.path.join(folder, entry)
            stem, extension = os.path.splitext(entry)
            if extension == ".py" and stem.isidentifier() and stem != "__init__":
                if not any(stem + suffix in names for suffix in compiled):
                    found.append("%s.%s" % (package, stem))
            elif entry.isidentifier() and os.path.isdir(path):
                inner = set(os.listdir(path)) if os.access(path, os.R_OK) else set()
                if any("__init__" + suffix in inner for suffix in compiled):
                    _python_modules(package + "." + entry, [path], found)
                elif "__init__.py" in inner:
                    found.append("%s.%s" % (package, entry))
                    _python_modules(package + "." + entry, [path], found)


def program_decorator(
    warn: Optional[Callable[[str], None]], module: str = "__main__", namespace: Optional[Dict[str, Any]] = None
) -> Callable[[str, Optional[str]], Callable[[Any], Any]]:
    """The decorator ``decorate`` puts in the source of ``module``: monitors
    what it is given under the id, or leaves it as it is. What a module or
    class target names is left alone unless it is a function of ``module``
    (one whose globals are ``namespace``, the module's, when given: a module
    may rename itself); what a target names itself, when it cannot be
    monitored, is told to ``warn`` (once per definition), if given. Never
    raises."""
    told: Set[str] = set()

    def include(function_id: str, target: Optional[str]) -> Callable[[Any], Any]:
        def apply(raw: Any) -> Any:
            try:
                if monitored_id(raw) is not None:
                    return raw
                problem = _refusal(raw, function_id)
                if problem is None and (target is not None or _of_module(_underlying(raw), module, namespace)):
                    return _included(monitored(raw, function_id=function_id))
            except Exception as error:
                problem = "could not wrap it: %s: %s" % (type(error).__name__, error)
            if problem is not None and target is not None and warn is not None and function_id not in told:
                told.add(function_id)
                warn("--include %s: %s" % (target, problem))
            return raw

        return apply

    return include


# ----------------------------------------------------------------- the program itself


def program_targets(targets: List[Target], module: Optional[str]) -> Tuple[List[Target], List[Target]]:
    """The targets that name the program's own code (``__main__``, or the
    module run with ``-m``), and the others. The program's code runs as
    ``__main__`` and is never imported under its name, so an import hook
    never sees it: its targets are applied to its source instead."""
    own = [t for t in targets if t.module == "__main__" or (module is not None and t.module == module)]
    return own, [t for t in targets if t not in own]


def decorate_program(tree: ast.Module, targets: List[Target]) -> List[str]:
    """Decorate the definitions of the program's source ``tree`` that
    ``targets`` name (see ``select``), under ``__main__.`` ids; return the
    targets that name nothing, and why. Nothing can be wrapped once the
    program has run, so a target must name a definition of its source."""
    selection = select(tree, targets, "__main__")
    decorate(tree, selection)
    return _program_problems(tree, targets, selection.found)


def _program_problems(tree: ast.Module, targets: List[Target], found: Set[Target]) -> List[str]:
    problems = []
    source = _Source(tree)
    for target in targets:
        if target in found or not target.path:
            continue
        why = source.missing(target, "the program")
        if why is None:
            first = target.path[0]
            defined = [node for name, node in _bindings(tree.body) if name == first]
            if defined and not any(isinstance(node, ast.ClassDef) for node in defined):
                why = "the program's %s has no %s" % (first, ".".join(target.path[1:]))
            else:
                why = "the program binds %s by no def, class or lambda statement that can be decorated" % (
                    ".".join(target.path),
                )
        problems.append("--include %s: %s" % (target, why))
    return problems


def measure_program(code: types.CodeType, tree: ast.Module, targets: List[Target]) -> Optional[str]:
    """Measure by code object what ``targets`` name in the program's
    ``code`` (compiled from ``tree``, or from its source with statements
    that define nothing added): None once done, else why it cannot be, with
    nothing measured."""
    why = unavailable()
    if why is not None:
        return why
    chosen, _ = choose(definitions(code, lambda_names(tree)), targets, "__main__")
    measured: List[types.CodeType] = []
    for each, function_id in chosen.values():
        if not MONITOR.measure(each, function_id):
            for done in measured:
                MONITOR.release(done)
            return MONITOR.reason or "measuring by code object is not available"
        measured.append(each)
    return None


def program_problems(tree: ast.Module, targets: List[Target]) -> List[str]:
    """The targets that name nothing in the program's source ``tree``, and why."""
    return _program_problems(tree, targets, select(tree, targets, "__main__").found)


def program_code(
    text: Union[str, bytes], path: str, targets: List[Target], warn: Callable[[str], None]
) -> Tuple[types.CodeType, Dict[str, Any], List[str]]:
    """The program's code, compiled from its source ``text`` under ``path``,
    with what ``targets`` name measured: by code object where the interpreter
    allows (a target names the functions whose code it would name in a
    module), else decorated (see ``decorate_program``). Returns the code,
    what its namespace needs beyond the usual names, and the targets that
    name nothing, and why: nothing can be applied once the program has run,
    so a target must name a definition of its source. Its functions are
    filed as ``__main__.func``."""
    tree = ast.parse(text, path)
    if unavailable() is None:
        code = compile(tree, path, "exec", dont_inherit=True)
        why = measure_program(code, tree, targets)
        if why is None:
            return code, {}, program_problems(tree, targets)
        warn("--include: %s: functions are measured with a wrapper instead of by their code objects" % (why,))
    problems = decorate_program(tree, targets)
    code = compile(tree, path, "exec", dont_inherit=True)
    return code, {PROGRAM_DECORATOR: program_decorator(warn)}, problems


# ----------------------------------------------------------------- at run time


class Inclusion:
    """What ``include`` turned on; ``undo()`` (or leaving a ``with`` block
    around it) turns it off again. ``by_code`` tells how it measures."""

    def __init__(self, undo: Callable[[], None], by_code: bool, problems: Callable[[], List[str]]) -> None:
        self._undo: Optional[Callable[[], None]] = undo
        self.by_code = by_code
        self._problems = problems

    def problems(self) -> List[str]:
        """What the targets have not matched so far, and why (a module not
        imported yet, a name it does not define)."""
        return self._problems()

    def undo(self) -> None:
        """Stop measuring what ``include`` started measuring (a second call
        does nothing). Measuring by code object, every function stops; with
        a wrapper, the names it rebound get back what they held, and
        references taken meanwhile keep the wrapper."""
        undo, self._undo = self._undo, None
        if undo is not None:
            undo()

    def __enter__(self) -> "Inclusion":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.undo()


def include(*targets: Any) -> Inclusion:
    """Measure, from now on, the functions that ``targets`` name, as
    ``--include`` does for a program started with the command line:

    - a string, ``"pkg.mod"``, ``"pkg.mod:func"``, ``"pkg.mod:Class"`` or
      ``"pkg.mod:Class.method"``: a module already imported is measured at
      once, one imported later when it is imported;
    - a function (or a method, ``staticmethod``, ``classmethod``): that
      function, filed under its module and qualified name.

    On CPython 3.12 and later each function is measured by its code object:
    every function object made from it, wherever it is held, and the
    functions nested in it. On 3.8 to 3.11 (and where no ``sys.monitoring``
    tool id is free) functions are wrapped: where they are bound in their
    module or class, so that references taken before keep the unmeasured
    function.

    Returns an ``Inclusion``; its ``undo()`` stops what this started.
    Raises ValueError for a target that names nothing (a module not on the
    import path, a name its source does not define) and TypeError for an
    object that is no function."""
    texts = [target for target in targets if isinstance(target, str)]
    functions = [target for target in targets if not isinstance(target, str)]
    for target in functions:
        if isinstance(target, MonitoredFunction) or monitored_id(target) is not None:
            raise ValueError("%r is measured by @monitored already" % (target,))
        if not isinstance(_function_of(target), types.FunctionType):
            raise TypeError("include() takes module targets (str) and Python functions, not %s" % type(target).__name__)
    parsed = [parse(text) for text in texts]
    includer = Includer(parsed, lambda message: logger.warning("%s", message))
    errors = [error.replace("--include ", "", 1) for error in includer.check()]
    if errors:
        includer.undo()
        raise ValueError("\n".join(errors))
    includer.install()
    for target in functions:
        try:
            _include_function(includer, _function_of(target))
        except Exception:
            includer.undo()
            raise
    return Inclusion(includer.undo, includer.by_code, includer.problems)


def _function_of(target: Any) -> Any:
    if isinstance(target, (staticmethod, classmethod, types.MethodType)):
        return target.__func__
    return target


def _include_function(includer: Includer, func: types.FunctionType) -> None:
    """Measure one function: by its code object and those nested in it, or
    wrapped where its module or class binds it."""
    module = func.__module__
    with includer._lock:
        if includer.by_code:
            # The function, the ones it decorates (down its __wrapped__
            # chain), and the functions nested in them.
            found: List[Definition] = []
            for each in _functions_in(func):
                path = tuple(_qualname(each.__code__).split("."))
                found.append(Definition(each.__code__, path, True, ()))
                found.extend(_nested(each.__code__, {}, path + ("<locals>",), "function", ((path, True),)))
            chosen, _ = choose(found, [Target(module, module, ())], module)
            for each in _functions_in(func):
                chosen[id(each.__code__)] = (each.__code__, "%s.%s" % (module, _qualname(each.__code__)))
            if includer._measure(module, chosen):
                return
        container: Any = sys.modules.get(module)
        parts = func.__qualname__.split(".")
        for part in parts[:-1]:
            container = vars(container).get(part) if container is not None else None
        raw = vars(container).get(parts[-1]) if isinstance(container, (type, ModuleType)) else None
        if raw is None or _underlying(raw) is not func:
            raise ValueError(
                "%s.%s can be measured on this interpreter only where its module or class binds it, "
                "and it is not bound there" % (module, func.__qualname__)
            )
        includer._wrap(container, parts[-1], raw, module, tuple(parts), {})
