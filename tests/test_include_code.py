"""--include by code object (3.12 and later): what is measured, and that every
function stays the program's own object; the includer's undo, and
``zel_sdk.include`` at run time, on every interpreter."""

import asyncio
import importlib
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import types
import warnings

import pytest

import zel_sdk
from zel_sdk import collect, monitored, native
from zel_sdk._codemonitor import MONITOR, unavailable
from zel_sdk._decorator import monitored_id
from zel_sdk._cli.include import Includer, parse

BY_CODE = unavailable() is None
needs_code = pytest.mark.skipif(not BY_CODE, reason="measuring by code object needs 3.12 or later")
WAYS = [pytest.param(True, id="by-code", marks=needs_code), pytest.param(False, id="wrapper")]

PACKAGE = "code_pkg"

SOURCE = '''
import functools, types

ROUTES = {}
CALLBACKS = {}

def route(path):
    def register(func):
        ROUTES[path] = func
        return func
    return register

@route("/")
def index():
    return "index"

def plain(x: int) -> int:
    return x + 1

twice = plain
CALLBACKS["plain"] = plain

def default_arg(fn=plain):
    return fn(1)

def make(n):
    def inner():
        return n + sum(map(lambda v: v, [1]))
    return inner

made = make(1)

def numbers(n):
    yield from (i for i in range(n))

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

    alias = buy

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

    get = lambda self: 6

    class Inner:
        def deep(self):
            return 7

@types.coroutine
def old_style():
    yield
'''

# What a module target measures of SOURCE, by code object.
MEASURED = {
    "route", "route.<locals>.register", "index", "plain", "default_arg", "make", "make.<locals>.inner",
    "numbers", "later", "handler", "passing", "passing.<locals>.wrapper", "decorated", "Shop.__init__",
    "Shop.buy", "Shop.rate", "Shop.make", "Shop.size", "Shop.get", "Shop.Inner.deep", "old_style",
}


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package on sys.path holding SOURCE as ``mod``; every trace of it
    (modules, finders, measured code objects) is gone afterwards."""
    root = tmp_path / PACKAGE
    root.mkdir()
    (root / "__init__.py").write_text("")
    (root / "mod.py").write_text(SOURCE)
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    meta_path = list(sys.meta_path)
    made = []

    def includer(*texts, by_code=True):
        found = []
        made.append(Includer([parse(text) for text in texts], found.append, by_code=by_code))
        return made[-1], found

    yield root, includer
    for each in made:
        each.undo()
    sys.meta_path[:] = meta_path
    for name in [name for name in sys.modules if name == PACKAGE or name.startswith(PACKAGE + ".")]:
        del sys.modules[name]


def included_mod(includer, *paths, by_code=True):
    """``mod`` imported under an includer of ``mod`` + each of ``paths``:
    (the module, the includer, the warnings it gave)."""
    include, found = includer(*[PACKAGE + ".mod" + path for path in paths], by_code=by_code)
    include.install()
    return importlib.import_module(PACKAGE + ".mod"), include, found


def measured_ids(module=PACKAGE + ".mod"):
    """The ids of the code objects of ``module`` measured now, less its name."""
    ids = {native._code_measured_id(code) for code in MONITOR.measured()}
    return {fid[len(module) + 1:] for fid in ids if fid.startswith(module + ".")}


def counts():
    found = {}
    for r in collect():
        found[r.function_id] = found.get(r.function_id, 0) + r.calls
    return found


def exercise(mod):
    """Call what SOURCE defines through whatever holds it."""
    shop = mod.Shop.make()
    results = [
        mod.ROUTES["/"](), mod.CALLBACKS["plain"](1), mod.twice(1), mod.default_arg(), mod.made(), list(mod.numbers(2)),
        asyncio.run(mod.later()), mod.handler(), mod.decorated(), shop.buy(), shop.alias(), mod.Shop.rate(),
        shop.size, shop.get(), mod.Shop.Inner().deep(), repr(shop),
    ]
    assert results == ["index", 2, 2, 2, 2, [0, 1], 2, 3, 4, 1, 2, 5, 2, 6, 7, "Shop"]


@needs_code
@pytest.mark.parametrize("imported", ["after", "before"])
def test_a_module_is_measured_by_its_code(package, imported):
    root, includer = package
    if imported == "before":
        mod = importlib.import_module(PACKAGE + ".mod")
        include, found = includer(PACKAGE + ".mod")
        assert include.check() == []  # found through its namespace and classes
    else:
        mod, include, found = included_mod(includer, "")
    assert found == [] and include.problems() == []
    assert measured_ids() == MEASURED
    exercise(mod)
    prefix = PACKAGE + ".mod."
    # Called while the module ran, when it was included then.
    at_import = {"route": 1, "route.<locals>.register": 1, "make": 1, "passing": 1} if imported == "after" else {}
    assert {fid[len(prefix):]: n for fid, n in counts().items()} == dict(at_import, **{
        "index": 1, "plain": 3, "default_arg": 1, "make.<locals>.inner": 1, "numbers": 1, "later": 1,
        "handler": 1, "passing.<locals>.wrapper": 1, "decorated": 1, "Shop.make": 1, "Shop.__init__": 1,
        "Shop.buy": 2, "Shop.rate": 1, "Shop.size": 1, "Shop.get": 1, "Shop.Inner.deep": 1,
    })


@needs_code
def test_every_function_stays_the_programs_own(package):
    root, includer = package
    mod, _, _ = included_mod(includer, "")
    plain = mod.plain
    assert type(plain) is types.FunctionType
    assert repr(plain).startswith("<function plain at ")
    assert vars(plain) == {} and not hasattr(plain, "__wrapped__")
    assert str(inspect.signature(plain)) == "(x: int) -> int"
    assert plain.__annotations__ == {"x": int, "return": int}
    assert mod.ROUTES["/"] is mod.index and mod.CALLBACKS["plain"] is plain is mod.twice
    assert mod.Shop.alias is mod.Shop.buy
    assert pickle.loads(pickle.dumps(plain)) is plain
    assert plain.__code__.co_filename == str(root / "mod.py")
    assert inspect.iscoroutinefunction(mod.later) and inspect.isgeneratorfunction(mod.numbers)
    assert monitored_id(plain) is None


@needs_code
@pytest.mark.parametrize(
    "path, expected",
    [
        (":plain", {"plain"}),
        (":make", {"make", "make.<locals>.inner"}),
        (":handler", {"handler"}),
        (":Shop", {"Shop.__init__", "Shop.buy", "Shop.rate", "Shop.make", "Shop.size", "Shop.get", "Shop.Inner.deep"}),
        (":Shop.__repr__", {"Shop.__repr__"}),
        (":Shop.Inner.deep", {"Shop.Inner.deep"}),
    ],
)
def test_targets_by_code(package, path, expected):
    _, includer = package
    _, include, found = included_mod(includer, path)
    assert found == [] and include.problems() == []
    assert measured_ids() == expected


@needs_code
def test_a_target_no_code_of_the_module_defines(package):
    root, includer = package
    (root / "uses.py").write_text(textwrap.dedent("""
        from os.path import join
        from code_pkg.mod import make

        def factory():
            def made_here():
                pass
            return made_here

        built = factory()
        made = make(2)
    """))
    include, found = includer(PACKAGE + ".uses:join", PACKAGE + ".uses:built", PACKAGE + ".uses:made")
    include.install()
    uses = importlib.import_module(PACKAGE + ".uses")
    assert found == [] and include.problems() == []
    # A function of another module is wrapped where this one binds it; one a
    # factory of the module made is measured by its code object.
    assert monitored_id(uses.join) == "posixpath.join"
    assert monitored_id(uses.made) == PACKAGE + ".mod.make.<locals>.inner"
    assert type(uses.built) is types.FunctionType
    assert native._code_measured_id(uses.built.__code__) == PACKAGE + ".uses.factory.<locals>.made_here"


@pytest.mark.parametrize("by_code", WAYS)
def test_undo(package, by_code):
    _, includer = package
    mod, include, _ = included_mod(includer, ":plain", by_code=by_code)
    mod.plain(1)
    include.undo()
    assert not any(type(finder).__module__ == "zel_sdk._cli.include" for finder in sys.meta_path)
    mod.plain(1)
    assert counts() == {PACKAGE + ".mod.plain": 1}
    assert type(mod.plain) is types.FunctionType and monitored_id(mod.plain) is None
    assert native._code_measured_id(mod.plain.__code__) is None if BY_CODE else True


@pytest.mark.parametrize("by_code", WAYS)
def test_a_function_both_decorated_and_included_is_measured_once(package, by_code):
    root, includer = package
    (root / "both.py").write_text(textwrap.dedent("""
        from zel_sdk import monitored

        @monitored("own.id")
        def work():
            return 1
    """))
    include, _ = includer(PACKAGE + ".both", by_code=by_code)
    include.install()
    both = importlib.import_module(PACKAGE + ".both")
    both.work()
    assert counts() == {"own.id": 1}


@pytest.mark.parametrize("by_code", WAYS)
def test_a_decorator_that_calls_again_shows_each_call(package, by_code):
    root, includer = package
    (root / "retries.py").write_text(textwrap.dedent("""
        import functools

        def retry(times):
            def wrap(func):
                @functools.wraps(func)
                def again(*args):
                    for _ in range(times - 1):
                        try:
                            return func(*args)
                        except ValueError:
                            pass
                    return func(*args)
                return again
            return wrap

        @retry(3)
        def flaky(box):
            box.append(1)
            if len(box) < 3:
                raise ValueError(len(box))
            return len(box)
    """))
    include, _ = includer(PACKAGE + ".retries:flaky", by_code=by_code)
    include.install()
    retries = importlib.import_module(PACKAGE + ".retries")
    assert retries.flaky([]) == 3
    (record,) = [r for r in collect() if r.function_id == PACKAGE + ".retries.flaky"]
    assert (record.calls, record.exceptions) == (3, (("ValueError", 2),))


@needs_code
def test_no_tool_id_free_measures_with_the_wrapper(package):
    _, includer = package
    assert MONITOR.tool is None  # nothing measured by code left over
    free = [tool for tool in (3, 4) if sys.monitoring.get_tool(tool) is None]
    for tool in free:
        sys.monitoring.use_tool_id(tool, "another tool")
    try:
        include, found = includer(PACKAGE + ".mod:plain", PACKAGE + ".mod:Shop")
        assert include.by_code
        include.install()
        mod = importlib.import_module(PACKAGE + ".mod")
    finally:
        for tool in free:
            sys.monitoring.free_tool_id(tool)
    assert found == ["--include: every sys.monitoring tool id zel_sdk may take (4 and 3) is in use: "
                     "functions are measured with a wrapper instead of by their code objects"]
    assert not include.by_code and include.problems() == []
    assert monitored_id(mod.plain) == PACKAGE + ".mod.plain"
    mod.CALLBACKS["plain"](1)  # innermost: what the module took is the wrapper
    assert counts() == {PACKAGE + ".mod.plain": 1}


@pytest.mark.parametrize("by_code", WAYS)
@pytest.mark.parametrize("loader", ["source", "other"])
def test_a_module_that_renames_itself_wraps_each_function_once(package, monkeypatch, by_code, loader):
    root, includer = package
    (root / "renamed.py").write_text(textwrap.dedent("""
        __name__ = "elsewhere"

        class C:
            def value(self):
                return 1

            alias = value

        def f():
            return 2

        g = f
    """))
    if loader == "other":
        monkeypatch.setattr(sys, "meta_path", [_OwnFinder(PACKAGE + ".renamed", str(root / "renamed.py"))] + sys.meta_path)
    include, found = includer(PACKAGE + ".renamed", by_code=by_code)
    include.install()
    renamed = importlib.import_module(PACKAGE + ".renamed")
    assert found == []
    assert renamed.C.alias is renamed.C.value and renamed.g is renamed.f
    c = renamed.C()
    assert (c.value(), c.alias(), renamed.f(), renamed.g()) == (1, 1, 2, 2)
    assert sorted(counts().values()) == [2, 2]


class _OwnLoader(importlib.machinery.SourceFileLoader):
    """A loader of its own, as an import hook has."""


class _OwnFinder:
    def __init__(self, name, path):
        self.name, self.path = name, path

    def find_spec(self, name, path=None, target=None):
        if name != self.name:
            return None
        return importlib.util.spec_from_file_location(name, self.path, loader=_OwnLoader(name, self.path))


@pytest.mark.parametrize("by_code", WAYS + [pytest.param(None, id="not-included")])
def test_import_time_warnings_are_filed_under_the_importer(package, by_code):
    # stacklevel=2 names the frame that imported the module: the import
    # system's frames are skipped, and the include adds none of its own.
    root, includer = package
    (root / "noisy.py").write_text("import warnings\nwarnings.warn('old', DeprecationWarning, stacklevel=2)\n\ndef f():\n    pass\n")
    (root / "importer.py").write_text("import code_pkg.noisy\n")
    if by_code is not None:
        include, _ = includer(PACKAGE + ".noisy", by_code=by_code)
        include.install()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        importlib.import_module(PACKAGE + ".importer")
    assert [(w.filename, w.lineno, str(w.message)) for w in caught] == [(str(root / "importer.py"), 1, "old")]


@pytest.mark.parametrize("by_code", WAYS)
def test_an_error_at_import_shows_no_frame_of_the_package(package, by_code):
    root, includer = package
    (root / "failing.py").write_text("def f():\n    pass\n\nraise LookupError('at import')\n")
    include, _ = includer(PACKAGE + ".failing", by_code=by_code)
    include.install()
    with pytest.raises(LookupError) as raised:
        importlib.import_module(PACKAGE + ".failing")
    files = [entry.filename for entry in __import__("traceback").extract_tb(raised.value.__traceback__)]
    assert files[-1] == str(root / "failing.py")
    assert not any("zel_sdk" in name for name in files)


@needs_code
def test_a_function_its_module_no_longer_binds(package):
    # Registered, then deleted from the namespace: its code was measured
    # before the module ran, and the target names it.
    root, includer = package
    (root / "hidden.py").write_text("HANDLERS = []\n\ndef helper():\n    return 1\n\nHANDLERS.append(helper)\ndel helper\n")
    include, found = includer(PACKAGE + ".hidden:helper")
    include.install()
    hidden = importlib.import_module(PACKAGE + ".hidden")
    assert found == [] and include.problems() == []
    hidden.HANDLERS[0]()
    assert counts() == {PACKAGE + ".hidden.helper": 1}


@needs_code
def test_a_replaced_code_object_is_measured_too(package):
    # types.coroutine gives the function a new code object as the module runs.
    _, includer = package
    mod, _, _ = included_mod(includer, ":old_style")

    async def drive():
        await mod.old_style()

    asyncio.run(drive())
    assert counts() == {PACKAGE + ".mod.old_style": 1}


# -- zel_sdk.include at run time --------------------------------------------------------


def test_include_a_function_at_run_time(package):
    mod = importlib.import_module(PACKAGE + ".mod")
    original = mod.plain
    with zel_sdk.include(mod.plain, mod.Shop.rate) as inclusion:
        assert inclusion.by_code is BY_CODE
        mod.plain(1)
        mod.Shop.rate()
        # By code the function object stays; with a wrapper its binding in
        # the module holds the wrapper until the undo.
        assert (mod.plain is original) is BY_CODE
    mod.plain(1)
    assert mod.plain is original
    assert counts() == {PACKAGE + ".mod.plain": 1, PACKAGE + ".mod.Shop.rate": 1}


def test_include_a_module_before_it_is_imported(package):
    inclusion = zel_sdk.include(PACKAGE + ".mod:plain")
    assert inclusion.problems() == ["--include code_pkg.mod:plain: the program never imported code_pkg.mod"]
    mod = importlib.import_module(PACKAGE + ".mod")
    mod.CALLBACKS["plain"](1)  # taken while the module ran
    assert inclusion.problems() == []
    inclusion.undo()
    inclusion.undo()  # a second undo does nothing
    mod.plain(1)
    assert counts() == {PACKAGE + ".mod.plain": 1}


@pytest.mark.parametrize(
    "targets, error, message",
    [
        (("code_pkg.absent",), ValueError, "no module named 'code_pkg.absent'"),
        (("code_pkg.mod:nothing",), ValueError, "module code_pkg.mod defines no nothing"),
        (("code_pkg.mod:a:b",), ValueError, "expected a module"),
        ((42,), TypeError, "not int"),
        ((monitored(lambda: 1),), ValueError, "measured by @monitored already"),
    ],
)
def test_include_refuses_what_names_nothing(package, targets, error, message):
    with pytest.raises(error, match=message):
        zel_sdk.include(*targets)
    assert not any(type(finder).__module__ == "zel_sdk._cli.include" for finder in sys.meta_path)


FORKED_WHILE_HELD = """
import os, sys, threading, time
sys.path.insert(0, sys.argv[2])
import zel_sdk
from zel_sdk._codemonitor import MONITOR
from zel_sdk._cli.include import Includer, parse

includer = Includer([parse("forked_mod")], print)
includer.install()
lock = MONITOR._lock if sys.argv[1] == "monitor" else includer._lock
held, done = threading.Event(), threading.Event()

def hold():
    with lock:
        held.set()
        done.wait()

holder = threading.Thread(target=hold)
holder.start()
held.wait()
pid = os.fork()
if pid == 0:
    import forked_mod  # measured as it is imported: both locks
    forked_mod.f()
    os._exit(0 if [r.calls for r in zel_sdk.collect() if r.function_id == "forked_mod.f"] == [1] else 3)
done.set()
holder.join()
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        print("ended", os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1)
        break
    time.sleep(0.01)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("hung")
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("lock", ["monitor", "includer"])
def test_a_child_forked_while_another_thread_holds_a_lock_of_the_include(tmp_path, lock):
    """A child forked while another thread measures or imports (holding the
    code monitor's or the includer's lock, which the child inherits held by
    a thread it does not have) still imports and measures what is included."""
    if lock == "monitor" and unavailable() is not None:
        pytest.skip(unavailable())
    (tmp_path / "forked_mod.py").write_text("def f():\n    pass\n")
    result = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKED_WHILE_HELD, lock, str(tmp_path)],
        capture_output=True, text=True, timeout=60,
    )
    assert (result.stdout, result.stderr) == ("ended 0\n", "")
