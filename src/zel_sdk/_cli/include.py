"""Monitoring functions of modules without editing them: ``--include``.

A target names a module and, optionally, something in it:

- ``pkg.mod``: every function defined in the module, and every method of the
  classes defined in it (special methods other than ``__init__`` and
  ``__call__`` left out);
- ``pkg.mod:func``: one function; ``pkg.mod:Class``: every method of one
  class; ``pkg.mod:Class.method``: one method, defined in that class.

One rule (``select``) decides which definitions of a module's source a
target names, for imported modules and for the program's own code alike:
the ``def``, ``class`` and ``name = lambda`` statements that bind the name in
the module's own scope, wherever they stand in it (inside a top-level ``if``,
``try``, ``with`` or loop too; not inside functions), every one of them if
the name is bound more than once; in a class, the same statements of the
class's own scope. A module or class target names all of its functions and
methods, and the methods of its nested classes.

Those definitions are decorated where they are defined: the source is parsed,
each definition gets ``__zel_sdk_include__(function_id, target)`` as its
outermost decorator (a lambda is wrapped in the call), and the result is
compiled in place of the module's code, with its lines unchanged. So every
reference the module's own code takes while it runs (``FILTERS = {"upper":
upper}``, an alias, a default argument) is the monitored function, as is what
an import statement gets. A target that names something no statement defines
(a function imported from elsewhere, one made by a factory) is wrapped in the
module's namespace once the module has run.

Targets in modules that are already imported are wrapped in their namespace
at once. For the others a finder at the front of ``sys.meta_path`` hands the
import machinery the module's usual spec with the loader wrapped. Modules
read from source files by the standard loader are decorated as above; those
of other loaders (zip files, import hooks such as a test runner's) run as
their loader runs them and are wrapped in their namespace when done. The
program's own code (``__main__``) is never imported: its source is decorated
before it is compiled.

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

from .._decorator import monitored, monitored_id
from ..native import MonitoredFunction

__all__ = [
    "PROGRAM_DECORATOR",
    "Includer",
    "Target",
    "decorate",
    "decorate_program",
    "find_spec",
    "parse",
    "program_decorator",
    "program_targets",
    "select",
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


def _candidate(raw: Any, module: str) -> bool:
    """Whether a module or class target takes ``raw`` in: a function of
    ``module``, monitored already or not."""
    if not (_wrappable(raw) or monitored_id(raw) is not None):
        return False
    return getattr(_underlying(raw), "__module__", None) == module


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

    def decorated_code(self, name: str, loader: Any) -> Any:
        """The code of module ``name`` with the definitions its targets name
        decorated (see ``select``), or None to let ``loader`` run it: it is
        not a source file of the standard loader, or nothing is to be
        decorated, or its source cannot be read or compiled here."""
        if type(loader) is not importlib.machinery.SourceFileLoader:
            return None
        try:
            path = loader.get_filename(name)
            text = loader.get_source(name)
            if text is None:
                return None
            tree = ast.parse(text, path)
            selection = select(tree, [t for t in self.targets if t.module == name], name)
            if not selection.chosen:
                return None
            decorate(tree, selection)
            return compile(tree, path, "exec", dont_inherit=True)
        except Exception:  # the loader will raise what is wrong, as without --include
            return None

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
        if monitored_id(raw) is not None:  # decorated where defined, or by another target
            self._applied[target] = 1
            return None
        problem = _refusal(raw, "%s.%s" % (where, last))
        if problem is not None:
            return problem
        self._wrap(container, last, raw, module.__name__, target.path)
        self._applied[target] = 1
        return None

    def _wrap(self, container: Any, name: str, raw: Any, module: str, path: Tuple[str, ...]) -> None:
        if monitored_id(raw) is None:
            setattr(container, name, monitored(raw, function_id=_function_id(raw, module, path)))

    def _wrap_namespace(self, module: ModuleType, name: str, path: Tuple[str, ...]) -> Iterator[str]:
        """Wrap the functions of ``module`` that its namespace binds (and the
        methods of its classes); yield each one monitored, wrapped here or
        where it was defined."""
        done: Dict[int, Any] = {}
        for attribute, value in list(vars(module).items()):
            if isinstance(value, type) and value.__module__ == name and value.__qualname__ == attribute:
                yield from self._wrap_class(value, name, (attribute,), set())
            elif _candidate(value, name):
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
            elif (not special or attribute in _KEPT_SPECIAL) and _candidate(raw, name):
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
        code = self._includer.decorated_code(self._name, self._loader)
        if code is None:
            self._loader.exec_module(module)
        else:
            names = module.__dict__
            names[PROGRAM_DECORATOR] = program_decorator(None, self._name)
            try:
                exec(code, names)
            finally:
                # Only the module's own top-level code decorates, and it is done.
                names.pop(PROGRAM_DECORATOR, None)
        # What the import hands out, should the module have replaced itself;
        # what no statement defines is wrapped here.
        self._includer.apply(sys.modules.get(self._name, module), self._name)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)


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
    """Put ``__zel_sdk_include__(function_id, target)`` over the chosen
    definitions of ``tree``: outermost, on the first line of the definition
    (so the code keeps its first line); a lambda is wrapped in it."""
    for node, function_id, target in selection.chosen.values():
        call = ast.Call(
            func=ast.Name(id=PROGRAM_DECORATOR, ctx=ast.Load()),
            args=[ast.Constant(value=function_id), ast.Constant(value=None if target is None else target.text)],
            keywords=[],
        )
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            value = node.value
            assert value is not None
            wrapped = ast.Call(func=ast.copy_location(call, value), args=[value], keywords=[])
            node.value = ast.copy_location(wrapped, value)
        else:
            decorators = node.decorator_list  # type: ignore[attr-defined]
            decorators.insert(0, ast.copy_location(call, decorators[0] if decorators else node))
    ast.fix_missing_locations(tree)


def _refusal(raw: Any, where: str) -> Optional[str]:
    """Why ``raw``, named ``where``, cannot be monitored, or None if it can."""
    if not _wrappable(raw):
        return "%s is a %s, not a function" % (where, type(raw).__name__)
    return None


def program_decorator(
    warn: Optional[Callable[[str], None]], module: str = "__main__"
) -> Callable[[str, Optional[str]], Callable[[Any], Any]]:
    """The decorator ``decorate`` puts in the source of ``module``: monitors
    what it is given under the id, or leaves it as it is. What a module or
    class target names is left alone unless it is a function of ``module``;
    what a target names itself, when it cannot be monitored, is told to
    ``warn`` (once per definition), if given. Never raises."""
    told: Set[str] = set()

    def include(function_id: str, target: Optional[str]) -> Callable[[Any], Any]:
        def apply(raw: Any) -> Any:
            try:
                if monitored_id(raw) is not None:
                    return raw
                problem = _refusal(raw, function_id)
                if problem is None and (target is not None or _underlying(raw).__module__ == module):
                    return monitored(raw, function_id=function_id)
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
    problems = []
    source = _Source(tree)
    for target in targets:
        if target in selection.found or not target.path:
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
