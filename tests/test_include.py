"""Monitoring the functions of modules named on the command line (--include)."""

import ast
import importlib
import importlib.machinery
import inspect
import sys
import textwrap

import pytest

from zel_sdk import collect
from zel_sdk._decorator import monitored_id
from zel_sdk._include import Includer, Target, _Source, find_spec, parse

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


def includer(*texts):
    warnings = []
    return Includer([parse(text) for text in texts], warnings.append), warnings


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
    assert monitored_id(mod.twice) is None  # bound before the module was done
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
        "--include incl_pkg.mod:Shop.size: incl_pkg.mod.Shop.size is a property, not a function",
        "--include incl_pkg.mod:Outlet.buy: incl_pkg.mod.Outlet inherits buy: include the class that defines it",
    ]
    assert monitored_id(mod.lines) == "incl_pkg.mod.lines"  # a generator function is measured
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
    assert not any(type(finder).__module__ == "zel_sdk._include" for finder in sys.meta_path)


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
