"""Monitoring functions of modules without editing them: ``--include``.

A target names a module and, optionally, something in it:

- ``pkg.mod``: every function defined in the module, and every method of the
  classes defined in it (special methods other than ``__init__`` and
  ``__call__`` left out);
- ``pkg.mod:func``: one function; ``pkg.mod:Class``: every method of one
  class; ``pkg.mod:Class.method``: one method, defined in that class.

Targets in modules that are already imported are wrapped at once. For the
others a finder at the front of ``sys.meta_path`` hands the import machinery
the module's usual spec with the loader wrapped: once the module's code has
run, and before the import statement that loaded it gets the module, the
targets are replaced with monitored wrappers in the module's namespace (or
its class's). So ``from pkg.mod import func`` gets the wrapper; a reference
that the module's own code kept while it ran (a registry, a default argument)
keeps the original.

``Includer.check`` catches targets that name nothing before the program runs,
without running any of its code: the module must be found on the import path,
and where its source can be read, a function or class that no statement of
it defines is reported. What the source cannot show is checked when the
module is imported.
"""

from __future__ import annotations

import ast
import importlib.machinery
import inspect
import sys
import threading
from types import ModuleType
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Set, Tuple

from ._decorator import monitored, monitored_id

__all__ = [
    "PROGRAM_DECORATOR",
    "Includer",
    "Target",
    "decorate_program",
    "find_spec",
    "parse",
    "program_decorator",
    "program_targets",
]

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
    """The spec that importing ``name`` would use, found without running any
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

    def missing(self, target: Target) -> Optional[str]:
        """Why ``target`` names nothing, if the source shows it for certain."""
        if not target.path or not self.closed:
            return None
        first = target.path[0]
        if first not in self.names:
            return "module %s defines no %s" % (target.module, first)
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
            return "class %s of module %s defines no %s" % (first, target.module, target.path[1])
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
    return inspect.isfunction(func)


def _function_id(raw: Any, module: str, path: Tuple[str, ...]) -> Optional[str]:
    # Lambdas share one qualified name; the name they are bound to tells them apart.
    func = _underlying(raw)
    return "%s.%s" % (module, ".".join(path)) if "<lambda>" in func.__qualname__ else None


class Includer:
    """Applies targets to their modules, now and when they are imported."""

    def __init__(self, targets: List[Target], warn: Callable[[str], None]) -> None:
        self.targets = list(targets)
        self._warn = warn
        self._lock = threading.RLock()
        self._applied: Dict[Target, int] = {}
        self._problems: Dict[Target, str] = {}
        self._finder: Optional[_Finder] = None
        self.modules = frozenset(target.module for target in self.targets)

    def check(self) -> List[str]:
        """What is wrong with the targets as far as can be told before the
        program runs; targets in modules already imported are applied here."""
        errors = []
        specs: Dict[str, Any] = {}
        sources: Dict[str, Optional[_Source]] = {}
        for target in self.targets:
            module = sys.modules.get(target.module)
            if module is not None:
                self.apply(module, target.module, quiet=True)
                problem = self._problems.get(target)
            else:
                if target.module not in specs:
                    specs[target.module] = spec = find_spec(target.module)
                    sources[target.module] = _source_of(spec) if spec is not None else None
                source = sources[target.module]
                if specs[target.module] is None:
                    problem = "no module named %r on the program's import path" % (target.module,)
                else:
                    problem = source.missing(target) if source is not None else None
            if problem:
                errors.append("--include %s: %s" % (target, problem))
        return errors

    def install(self) -> None:
        """Wrap targets of modules imported from now on."""
        if self._finder is None:
            self._finder = _Finder(self)
            sys.meta_path.insert(0, self._finder)

    def uninstall(self) -> None:
        finder, self._finder = self._finder, None
        if finder is not None and finder in sys.meta_path:
            sys.meta_path.remove(finder)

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
        """Wrap the targets of ``module``, imported as ``name`` (its own name
        by default); never raises into the import."""
        if name is None:
            name = getattr(module, "__name__", None)
        with self._lock:
            for target in self.targets:
                if target.module != name:
                    continue
                try:
                    problem = self._apply(target, module)
                except Exception as error:
                    problem = "could not wrap it: %s: %s" % (type(error).__name__, error)
                if problem is None:
                    self._problems.pop(target, None)
                else:
                    self._problems[target] = problem
                    if not quiet:
                        self._warn("--include %s: %s" % (target, problem))

    def _apply(self, target: Target, module: ModuleType) -> Optional[str]:
        if not target.path:
            count = sum(1 for _ in self._wrap_namespace(module, module.__name__, ()))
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
            count = sum(1 for _ in self._wrap_class(raw, module.__name__, target.path, set()))
            self._applied[target] = count
            return None if count else "class %s.%s has no method to monitor" % (where, last)
        if monitored_id(raw) is not None:  # another target, or the program, got there first
            self._applied[target] = 1
            return None
        func = _underlying(raw)
        if not inspect.isfunction(func):
            return "%s.%s is a %s, not a function" % (where, last, type(raw).__name__)
        self._wrap(container, last, raw, module.__name__, target.path)
        self._applied[target] = 1
        return None

    def _wrap(self, container: Any, name: str, raw: Any, module: str, path: Tuple[str, ...]) -> None:
        if monitored_id(raw) is None:
            setattr(container, name, monitored(raw, function_id=_function_id(raw, module, path)))

    def _wrap_namespace(self, module: ModuleType, name: str, path: Tuple[str, ...]) -> Iterator[str]:
        done: Dict[int, Any] = {}
        for attribute, value in list(vars(module).items()):
            if isinstance(value, type) and value.__module__ == name and value.__qualname__ == attribute:
                yield from self._wrap_class(value, name, (attribute,), set())
            elif _wrappable(value) and value.__module__ == name:
                # An alias of a function gets the same wrapper.
                if id(value) in done:
                    setattr(module, attribute, done[id(value)])
                else:
                    self._wrap(module, attribute, value, name, (attribute,))
                    done[id(value)] = getattr(module, attribute)
                yield attribute

    def _wrap_class(self, cls: type, name: str, path: Tuple[str, ...], seen: Set[int]) -> Iterator[str]:
        if id(cls) in seen:
            return
        seen.add(id(cls))
        for attribute, raw in list(vars(cls).items()):
            special = attribute.startswith("__") and attribute.endswith("__")
            if isinstance(raw, type) and raw.__module__ == name and raw.__qualname__ == "%s.%s" % (cls.__qualname__, attribute):
                yield from self._wrap_class(raw, name, path + (attribute,), seen)
            elif (not special or attribute in _KEPT_SPECIAL) and _wrappable(raw) and _underlying(raw).__module__ == name:
                self._wrap(cls, attribute, raw, name, path + (attribute,))
                yield attribute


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


class _Loader:
    """The module's own loader, which then applies the targets."""

    def __init__(self, name: str, loader: Any, includer: Includer) -> None:
        self._name = name
        self._loader = loader
        self._includer = includer

    def create_module(self, spec: Any) -> Any:
        create = getattr(self._loader, "create_module", None)
        return create(spec) if create is not None else None

    def exec_module(self, module: ModuleType) -> None:
        # The module's code sees its own loader.
        spec = getattr(module, "__spec__", None)
        if spec is not None and spec.loader is self:
            spec.loader = self._loader
        if getattr(module, "__loader__", None) is self:
            module.__loader__ = self._loader
        self._loader.exec_module(module)
        # What the import hands out, should the module have replaced itself.
        self._includer.apply(sys.modules.get(self._name, module), self._name)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)


# ----------------------------------------------------------------- the program itself

#: The name under which targets in the program's own code are decorated.
PROGRAM_DECORATOR = "__zel_sdk_include__"


def program_targets(targets: List[Target], module: Optional[str]) -> Tuple[List[Target], List[Target]]:
    """The targets that name the program's own code (``__main__``, or the
    module run with ``-m``), and the others. The program's code runs as
    ``__main__`` and is never imported under its name, so an import hook
    never sees it: its targets are applied to its source instead."""
    own = [t for t in targets if t.module == "__main__" or (module is not None and t.module == module)]
    return own, [t for t in targets if t not in own]


def decorate_program(tree: ast.Module, targets: List[Target]) -> List[str]:
    """Put ``__zel_sdk_include__(function_id)`` over the definitions at the
    top level of ``tree`` (and the methods of its top-level classes) that
    ``targets`` name, outermost, on the first line of the definition (so
    the code keeps its first line); return what names nothing, and why."""
    functions = (ast.FunctionDef, ast.AsyncFunctionDef)
    top: Dict[str, Any] = {}
    for statement in tree.body:
        if isinstance(statement, functions + (ast.ClassDef,)):
            top[statement.name] = statement  # the last definition is the one bound
    chosen: Dict[int, Tuple[Any, str]] = {}

    def choose(node: Any, path: Tuple[str, ...]) -> None:
        chosen.setdefault(id(node), (node, "__main__." + ".".join(path)))

    def methods(cls: ast.ClassDef) -> List[Any]:
        found: Dict[str, Any] = {}
        for statement in cls.body:
            if isinstance(statement, functions):
                special = statement.name.startswith("__") and statement.name.endswith("__")
                if not special or statement.name in _KEPT_SPECIAL:
                    found[statement.name] = statement
        return list(found.values())

    problems = []
    for target in targets:
        path = target.path
        if not path:
            for name, node in top.items():
                if isinstance(node, ast.ClassDef):
                    for method in methods(node):
                        choose(method, (name, method.name))
                else:
                    choose(node, (name,))
            continue
        node = top.get(path[0])
        if node is None:
            problems.append("--include %s: the program defines no %s at its top level" % (target, path[0]))
        elif len(path) == 1:
            if isinstance(node, ast.ClassDef):
                for method in methods(node):
                    choose(method, (path[0], method.name))
            else:
                choose(node, path)
        elif len(path) == 2 and isinstance(node, ast.ClassDef):
            method = {m.name: m for m in methods(node)}.get(path[1])
            if method is None:
                problems.append("--include %s: class %s of the program defines no %s" % (target, path[0], path[1]))
            else:
                choose(method, path)
        else:
            problems.append("--include %s: the program's %s has no %s" % (target, path[0], ".".join(path[1:])))
    for node, function_id in chosen.values():
        decorators = node.decorator_list
        first = decorators[0] if decorators else node
        call = ast.Call(
            func=ast.Name(id=PROGRAM_DECORATOR, ctx=ast.Load()),
            args=[ast.Constant(value=function_id)],
            keywords=[],
        )
        decorators.insert(0, ast.copy_location(call, first))
    ast.fix_missing_locations(tree)
    return problems


def program_decorator(warn: Callable[[str], None]) -> Callable[[str], Callable[[Any], Any]]:
    """The decorator ``decorate_program`` puts in: monitors what it is given
    under the id, or leaves it as it is, with a warning, when it cannot."""

    def include(function_id: str) -> Callable[[Any], Any]:
        def apply(raw: Any) -> Any:
            if monitored_id(raw) is not None:
                return raw
            if not _wrappable(raw):
                warn("--include %s: it is a %s, left as it is" % (function_id, type(raw).__name__))
                return raw
            return monitored(raw, function_id=function_id)

        return apply

    return include
