"""Monitoring the functions of modules named on the command line (--include)."""

import ast
import importlib
import importlib.machinery
import importlib.util
import inspect
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from zel_sdk import collect
from zel_sdk._decorator import monitored_id
from zel_sdk._cli.include import PROGRAM_DECORATOR, Includer, Target, _Source, find_spec, parse

PACKAGE = "incl_pkg"

SOURCE = '''
import functools
from os.path import join  # imported, not defined here

def plain(x):
    return x + 1

twice = plain

def lines():
    yield 1

async def later():
    return 2

handler = lambda: 3

def passing(func):
    @functools.wraps(func)
    def wrapper(*args):
        return func(*args)
    return wrapper

@passing
def decorated():
    return 4

class Shop:
    def __init__(self):
        self.n = 0

    def buy(self):
        self.n += 1
        return self.n

    @staticmethod
    def rate():
        return 5

    @classmethod
    def make(cls):
        return cls()

    @property
    def size(self):
        return self.n

    def __repr__(self):
        return "Shop"

    class Inner:
        def deep(self):
            return 6

class Outlet(Shop):
    pass
'''


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package on sys.path whose modules nobody imported yet; every trace
    of it (modules, finders) is gone afterwards."""
    root = tmp_path / PACKAGE
    root.mkdir()
    (root / "__init__.py").write_text("")
    (root / "mod.py").write_text(SOURCE)
    (root / "broken.py").write_text("def ok():\n    return 1\nraise ImportError('not today')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    meta_path = list(sys.meta_path)
    yield root
    sys.meta_path[:] = meta_path
    for name in [name for name in sys.modules if name == PACKAGE or name.startswith(PACKAGE + ".")]:
        del sys.modules[name]


def includer(*texts, by_code=False):
    """An Includer of ``texts`` and the warnings it gives; with a wrapper
    unless ``by_code`` (the wrapper is the 3.8 to 3.11 way, and the way
    where measuring by code is not available)."""
    warnings = []
    return Includer([parse(text) for text in texts], warnings.append, by_code=by_code), warnings


@pytest.mark.parametrize(
    "text, module, path",
    [
        ("pkg", "pkg", ()),
        ("pkg.mod", "pkg.mod", ()),
        ("pkg.mod:func", "pkg.mod", ("func",)),
        ("pkg.mod:Class.method", "pkg.mod", ("Class", "method")),
        ("pkg.mod:Outer.Inner.method", "pkg.mod", ("Outer", "Inner", "method")),
    ],
)
def test_parse(text, module, path):
    assert parse(text) == Target(text, module, path)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "expected a module"), ("pkg.", "expected a module"), ("pkg:", "expected a module"),
        (":func", "expected a module"), ("pkg:a:b", "expected a module"), ("pkg:a..b", "expected a module"),
        ("pkg/mod", "expected a module"), ("1pkg", "expected a module"),
        ("zel_sdk", "its own modules"), ("zel_sdk._demo:run", "its own modules"),
    ],
)
def test_parse_refuses(text, message):
    with pytest.raises(ValueError, match=message):
        parse(text)


@pytest.mark.parametrize(
    "source, target, missing",
    [
        ("def f(): pass", "m:f", None),
        ("def f(): pass", "m:g", "module m defines no g"),
        ("def f(): pass", "m", None),
        ("if X:\n    def g(): pass", "m:g", None),
        ("try:\n    from a import g\nexcept ImportError:\n    g = None", "m:g", None),
        ("for g in range(3): pass", "m:g", None),
        ("with open(p) as g: pass", "m:g", None),
        ("(g := 1)", "m:g", None),
        ("import a.b.c", "m:a", None),
        ("def f():\n    global g\n    g = 1", "m:g", None),
        ("from x import *", "m:g", None),
        ("globals()['g'] = 1", "m:g", None),
        ("def __getattr__(name): pass", "m:g", None),
        ("class C:\n    def m(self): pass", "m:C.m", None),
        ("class C:\n    def m(self): pass", "m:C.n", "class C of module m defines no n"),
        ("class C:\n    if X:\n        n = 1", "m:C.n", None),
        ("class C:\n    pass\nC.n = len", "m:C.n", None),
        ("class C(Base):\n    pass", "m:C.n", None),
        ("@dataclass\nclass C:\n    x: int", "m:C.__init__", None),
        ("class C(metaclass=M):\n    pass", "m:C.n", None),
        ("class C:\n    pass\nclass C:\n    def n(self): pass", "m:C.n", None),
        ("class C:\n    pass", "m:D.n", "module m defines no D"),
        ("class C:\n    class D:\n        pass", "m:C.D.n", None),
    ],
)
def test_static_check(source, target, missing):
    assert _Source(ast.parse(source)).missing(parse(target)) == missing


def test_find_spec_runs_no_code(package):
    (package / "loud.py").write_text("raise SystemExit('ran')\n")
    assert find_spec(PACKAGE + ".loud").origin == str(package / "loud.py")
    assert find_spec(PACKAGE + ".absent") is None
    assert find_spec(PACKAGE + ".mod.deeper") is None  # mod is no package
    assert PACKAGE not in sys.modules


def test_check_before_the_program(package):
    found, _ = includer(PACKAGE + ".mod:plain", PACKAGE + ".mod:Shop.buy", PACKAGE + ".mod")
    assert found.check() == []
    wrong, _ = includer(PACKAGE + ".mod:plan", PACKAGE + ".mod:Shop.by", PACKAGE + ".nope", "json:nope")
    assert wrong.check() == [
        "--include incl_pkg.mod:plan: module incl_pkg.mod defines no plan",
        "--include incl_pkg.mod:Shop.by: class Shop of module incl_pkg.mod defines no by",
        "--include incl_pkg.nope: no module named 'incl_pkg.nope' on the program's import path",
        "--include json:nope: json has no attribute nope",
    ]
    assert PACKAGE + ".mod" not in sys.modules


def test_targets_are_wrapped_when_imported(package):
    include, warnings = includer(
        PACKAGE + ".mod:plain", PACKAGE + ".mod:Shop.buy", PACKAGE + ".mod:Shop.rate", PACKAGE + ".mod:Shop.Inner"
    )
    include.install()
    from incl_pkg import mod
    from incl_pkg.mod import plain  # the import statement gets the wrapper

    assert warnings == [] and include.problems() == []
    assert monitored_id(plain) == "incl_pkg.mod.plain" and plain is mod.plain
    assert mod.twice is plain  # decorated where it is defined: what the module binds after sees it
    assert monitored_id(mod.Shop.buy) == "incl_pkg.mod.Shop.buy"
    assert isinstance(vars(mod.Shop)["rate"], staticmethod)
    assert monitored_id(mod.Shop.Inner.deep) == "incl_pkg.mod.Shop.Inner.deep"
    assert monitored_id(mod.Shop.make) is None
    # The module keeps its own loader.
    assert type(mod.__loader__) is importlib.machinery.SourceFileLoader
    assert mod.__spec__.loader is mod.__loader__
    assert "def plain" in inspect.getsource(mod)

    shop = mod.Shop()
    assert (plain(1), shop.buy(), shop.buy(), mod.Shop.rate(), mod.Shop.Inner().deep()) == (2, 1, 2, 5, 6)
    calls = {r.function_id: r.calls for r in collect()}
    assert calls == {"incl_pkg.mod.plain": 1, "incl_pkg.mod.Shop.buy": 2, "incl_pkg.mod.Shop.rate": 1,
                     "incl_pkg.mod.Shop.Inner.deep": 1}


def test_a_whole_module(package):
    include, warnings = includer(PACKAGE + ".mod")
    include.install()
    from incl_pkg import mod

    wrapped = {
        name for name in ("plain", "twice", "lines", "later", "handler", "decorated", "join", "passing")
        if monitored_id(getattr(mod, name)) is not None
    }
    assert wrapped == {"plain", "twice", "lines", "later", "handler", "decorated", "passing"}
    assert mod.twice is mod.plain  # an alias keeps pointing at the same function
    assert monitored_id(mod.handler) == "incl_pkg.mod.handler"  # a lambda by its name
    methods = {name for name, raw in vars(mod.Shop).items() if monitored_id(raw) is not None}
    assert methods == {"__init__", "buy", "rate", "make"}
    assert monitored_id(mod.Shop.Inner.deep) is not None
    assert not vars(mod.Outlet).keys() & methods
    assert include.problems() == [] and warnings == []


def test_targets_found_only_on_import_are_told(package):
    include, warnings = includer(
        PACKAGE + ".mod:lines", PACKAGE + ".mod:Shop.size", PACKAGE + ".mod:Outlet.buy", PACKAGE + ".mod:join",
    )
    assert include.check() == []  # the source shows each name
    include.install()
    from incl_pkg import mod

    assert warnings == include.problems() == [
        "--include incl_pkg.mod:Outlet.buy: incl_pkg.mod.Outlet inherits buy: include the class that defines it",
    ]
    assert monitored_id(mod.lines) == "incl_pkg.mod.lines"  # a generator function is measured
    # The wrapper is innermost: under @property, the getter is measured.
    assert monitored_id(vars(mod.Shop)["size"].fget) == "incl_pkg.mod.Shop.size"
    # Named on its own, a function bound in the module is wrapped there,
    # wherever it was defined.
    assert monitored_id(mod.join) == "posixpath.join"
    assert monitored_id(sys.modules["posixpath"].join) is None


def test_reload_wraps_the_new_functions_once(package):
    include_and_import(PACKAGE + ".mod:plain")
    mod = sys.modules[PACKAGE + ".mod"]
    first = mod.plain
    importlib.reload(mod)
    assert mod.plain is not first and monitored_id(mod.plain) == "incl_pkg.mod.plain"
    assert monitored_id(mod.plain.__wrapped__) is None
    mod.plain(1)
    assert [(r.function_id, r.calls) for r in collect()] == [("incl_pkg.mod.plain", 1)]


def include_and_import(*texts):
    include, warnings = includer(*texts)
    include.install()
    importlib.import_module(PACKAGE + ".mod")
    return include, warnings


def test_failing_import_passes_through(package):
    include, warnings = includer(PACKAGE + ".broken:ok")
    include.install()
    with pytest.raises(ImportError, match="not today"):
        importlib.import_module(PACKAGE + ".broken")
    assert warnings == []
    assert include.problems() == ["--include incl_pkg.broken:ok: the program never imported incl_pkg.broken"]


def test_uninstall(package):
    include, _ = includer(PACKAGE + ".mod:plain")
    include.install()
    include.uninstall()
    from incl_pkg import mod

    assert monitored_id(mod.plain) is None
    assert not any(type(finder).__module__ == "zel_sdk._cli.include" for finder in sys.meta_path)


def test_nested_imports_of_targets(package):
    # A target module that imports another target module while it runs.
    (package / "first.py").write_text("from incl_pkg import second\n\ndef one():\n    return second.two()\n")
    (package / "second.py").write_text(textwrap.dedent("""
        def two():
            return 2
    """))
    include, warnings = includer(PACKAGE + ".first", PACKAGE + ".second")
    include.install()
    from incl_pkg import first

    assert first.one() == 2 and warnings == []
    records = {r.function_id: r.caller for r in collect()}
    assert records["incl_pkg.second.two"] == "incl_pkg.first.one"


def test_a_module_known_under_another_name(package, monkeypatch):
    from incl_pkg import mod

    monkeypatch.setitem(sys.modules, "incl_alias", mod)
    include, warnings = includer("incl_alias:plain", "incl_alias")
    assert include.check() == [] and include.problems() == []
    assert monitored_id(mod.plain) == "incl_pkg.mod.plain"
    assert monitored_id(mod.Shop.buy) == "incl_pkg.mod.Shop.buy"


def test_a_module_that_replaces_itself(package):
    (package / "selfish.py").write_text(textwrap.dedent("""
        import sys, types

        def real():
            return 1

        facade = types.ModuleType(__name__)
        facade.real = real
        sys.modules[__name__] = facade
    """))
    include, warnings = includer(PACKAGE + ".selfish:real")
    include.install()
    from incl_pkg import selfish

    assert monitored_id(selfish.real) == "incl_pkg.selfish.real"
    assert warnings == [] and include.problems() == []


# What a module binds other than with a plain def at its top level.
BINDS = '''
import sys
from os.path import join

if sys.version_info >= (3,):
    def in_if():
        return 1
else:
    def in_if():
        return 0
try:
    def in_try():
        return 2
finally:
    pass
for _ in range(1):
    def in_for():
        return 3
lam = lambda: 4
typed: object = lambda: 5

def work():
    return "first"

def work():
    return "second"

class Box:
    if True:
        def put(self):
            return 6
    get = lambda self: 7

    def __repr__(self):
        return "Box"

    class Lid:
        def open(self):
            return 8

FILTERS = {"work": work, "lam": lam, "put": Box.put}
'''

# Dotted names in the module, and what each returns when called (methods on a new instance).
BOUND = {
    "in_if": 1, "in_try": 2, "in_for": 3, "lam": 4, "typed": 5, "work": "second",
    "Box.put": 6, "Box.get": 7, "Box.__repr__": "Box", "Box.Lid.open": 8, "join": None,
}


def _lookup(names, dotted):
    parts = dotted.split(".")
    found = names[parts[0]]
    for part in parts[1:]:
        found = vars(found)[part]
    return found


def _monitored_names(names):
    """The names of BOUND that are monitored, by their id less the module's name."""
    found = {}
    for dotted in BOUND:
        function_id = monitored_id(_lookup(names, dotted))
        if function_id is not None:
            found[dotted] = function_id[len(names["__name__"]) + 1 :]
    return found


def _call(names, dotted):
    """Call what ``dotted`` names in ``names`` (a method on a new instance of its class)."""
    owner, _, _ = dotted.rpartition(".")
    found = _lookup(names, dotted)
    return found.__get__(_lookup(names, owner)())() if owner else found()


def _as_program(path):
    """The names of BINDS run as the program, with ``--include __main__`` + ``path``."""
    from zel_sdk._cli.include import decorate_program, program_decorator

    warnings = []
    tree = ast.parse(BINDS)
    assert decorate_program(tree, [parse("__main__" + path)]) == []
    names = {"__name__": "__main__", PROGRAM_DECORATOR: program_decorator(warnings.append)}
    exec(compile(tree, "binds.py", "exec"), names)
    assert warnings == []
    return names


@pytest.mark.parametrize(
    "path, expected",
    [
        ("", ["in_if", "in_try", "in_for", "lam", "typed", "work", "Box.put", "Box.get", "Box.Lid.open"]),
        (":in_if", ["in_if"]),
        (":in_for", ["in_for"]),
        (":lam", ["lam"]),
        (":work", ["work"]),
        (":Box", ["Box.put", "Box.get", "Box.Lid.open"]),
        (":Box.__repr__", ["Box.__repr__"]),
        (":Box.Lid.open", ["Box.Lid.open"]),
    ],
)
def test_one_rule_for_modules_and_the_program(package, path, expected):
    (package / "binds.py").write_text(BINDS)
    include, warnings = includer(PACKAGE + ".binds" + path)
    assert include.check() == []
    include.install()
    module = importlib.import_module(PACKAGE + ".binds")
    assert warnings == [] and include.problems() == []
    program = _as_program(path)
    for names in (vars(module), program):
        # Each monitored under the name it is bound to, in effect, and what
        # the module took of them while it ran sees the same.
        assert _monitored_names(names) == {name: name for name in expected}
        assert names["FILTERS"] == {"work": names["work"], "lam": names["lam"], "put": vars(names["Box"])["put"]}
        assert {dotted: _call(names, dotted) for dotted in BOUND if dotted != "join"} == {
            dotted: result for dotted, result in BOUND.items() if dotted != "join"
        }
    assert PROGRAM_DECORATOR not in vars(module)  # the module's namespace keeps nothing of it


def test_references_taken_while_a_module_runs_pickle(package):
    (package / "lib.py").write_text(textwrap.dedent("""
        def do_upper(text):
            return text.upper()

        FILTERS = {"upper": do_upper}
        DEFAULT = do_upper
    """))
    include, warnings = includer(PACKAGE + ".lib:do_upper")
    include.install()
    from incl_pkg import lib

    assert lib.FILTERS["upper"] is lib.DEFAULT is lib.do_upper
    assert monitored_id(lib.do_upper) == "incl_pkg.lib.do_upper"
    again = pickle.loads(pickle.dumps(lib.FILTERS["upper"]))
    assert again is lib.do_upper and again("a") == "A"
    assert [(r.function_id, r.calls) for r in collect()] == [("incl_pkg.lib.do_upper", 1)]
    assert "def do_upper" in inspect.getsource(lib.do_upper)
    assert lib.do_upper.__code__.co_firstlineno == 2


class _OwnLoader(importlib.machinery.SourceFileLoader):
    """A loader of its own, as an import hook has (a test runner's rewriting one)."""


class _OwnFinder:
    def __init__(self, name, path):
        self.name, self.path = name, path

    def find_spec(self, name, path=None, target=None):
        if name != self.name:
            return None
        return importlib.util.spec_from_file_location(name, self.path, loader=_OwnLoader(name, self.path))


def test_modules_of_other_loaders_are_wrapped_once_run(package, monkeypatch):
    # Such a module runs as its loader runs it: what it took while it ran
    # stays as it was, what the import hands out is monitored.
    (package / "hooked.py").write_text("def two():\n    return 2\n\nKEPT = two\n")
    monkeypatch.setattr(sys, "meta_path", [_OwnFinder(PACKAGE + ".hooked", str(package / "hooked.py"))] + sys.meta_path)
    include, warnings = includer(PACKAGE + ".hooked:two")
    include.install()
    from incl_pkg import hooked

    assert type(hooked.__loader__) is _OwnLoader
    assert monitored_id(hooked.two) == "incl_pkg.hooked.two" and hooked.two() == 2
    assert monitored_id(hooked.KEPT) is None
    assert warnings == [] and include.problems() == []


# A compiled package as mypyc, Cython or C make them: its __init__ an
# extension module, beside modules of Python source.
_COMPILED_INIT = r"""
#include <Python.h>
static PyObject* twice(PyObject* self, PyObject* arg) {
    long value = PyLong_AsLong(arg);
    if (value == -1 && PyErr_Occurred()) return NULL;
    return PyLong_FromLong(2 * value);
}
static PyMethodDef methods[] = {{"twice", twice, METH_O, "twice"}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "fastpkg", NULL, -1, methods};
PyMODINIT_FUNC PyInit_fastpkg(void) { return PyModule_Create(&definition); }
"""


@pytest.fixture(scope="module")
def compiled_package(tmp_path_factory):
    """``fastpkg``: a compiled ``__init__`` (the function ``twice``), the
    Python modules ``plain`` and ``tools.more``, and ``speedy``, whose source
    lies beside the compiled module that loads in its place."""
    import shutil
    import subprocess
    import sysconfig

    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    if shutil.which(compiler[0]) is None:
        pytest.skip("needs a C compiler")
    root = tmp_path_factory.mktemp("compiled")
    package = root / "fastpkg"
    (package / "tools").mkdir(parents=True)
    (root / "fastpkg.c").write_text(_COMPILED_INIT)
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    subprocess.run(
        compiler + ["-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(root / "fastpkg.c"),
                    "-o", str(package / ("__init__" + suffix))],
        check=True, timeout=120,
    )
    shutil.copy(str(package / ("__init__" + suffix)), str(package / ("speedy" + suffix)))
    (package / "speedy.py").write_text("def slow():\n    return 1\n")
    (package / "plain.py").write_text("def half(n):\n    return n // 2\n")
    (package / "tools" / "__init__.py").write_text("")
    (package / "tools" / "more.py").write_text("def more():\n    return 3\n")
    return root


@pytest.mark.parametrize("target", ["fastpkg", "fastpkg:twice"])
def test_a_compiled_module_says_so_and_names_what_can_be_measured(compiled_package, monkeypatch, target):
    monkeypatch.syspath_prepend(str(compiled_package))
    importlib.invalidate_caches()
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    said = (
        "--include %s: module fastpkg is compiled (fastpkg/__init__%s): its functions cannot be measured; the "
        "modules of package fastpkg that are Python source can be: fastpkg.plain, fastpkg.tools, "
        "fastpkg.tools.more" % (target, suffix)
    )
    found, warnings = includer(target)
    try:
        # Before the program runs, without importing it.
        assert includer(target)[0].check() == [said]
        assert "fastpkg" not in sys.modules
        # And once imported, as the program would.
        found.install()
        import fastpkg

        assert fastpkg.twice(2) == 4 and warnings == [said]
        assert found.problems() == [said]
        # A compiled function taken into a module of Python source.
        (compiled_package / "reexport.py").write_text("from fastpkg import twice\n")
        import reexport  # noqa: F401

        later, _ = includer("reexport:twice")
        assert later.check() == ["--include reexport:twice: reexport.twice is compiled (a "
                                 "builtin_function_or_method): its calls cannot be measured"]
    finally:
        found.uninstall()
        for name in [name for name in sys.modules if name.startswith(("fastpkg", "reexport"))]:
            del sys.modules[name]


def test_code_decorated_at_one_optimization_level_is_not_taken_at_another(tmp_path):
    # The decorated code kept beside the module's bytecode was compiled at
    # the interpreter's -O level: asserts (and with -OO docstrings) gone. A
    # run at another level must not take it.
    script = (
        "import sys\n"
        "from zel_sdk._cli.include import _DecoratedCache, parse\n"
        "print(_DecoratedCache(sys.argv[1], [parse('mod:f')]).path)\n"
    )
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    paths = set()
    for level in ([], ["-O"], ["-OO"]):
        result = subprocess.run(
            [sys.executable, *level, "-c", script, str(tmp_path / "mod.py")],
            capture_output=True, text=True, env=environment, timeout=60,
        )
        assert result.returncode == 0, result.stderr
        paths.add(result.stdout.strip())
    assert len(paths) == 3 and "None" not in paths
