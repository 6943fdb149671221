"""What a monitored function keeps of the function it wraps.

Special methods bind as type() makes them bind (``__init_subclass__`` and
``__class_getitem__`` as class methods, ``__new__`` as a static method);
edits through ``__wrapped__`` (defaults, keyword defaults, the code a reload
tool puts in) take effect at the next call, with each wrapper still filing
the calls it makes under its own id; and introspection (``inspect``,
``doctest``) sees the function.
"""

import doctest
import importlib
import inspect
import sys
import textwrap
import threading
import time
import types

import pytest

import zel_sdk
from zel_sdk import monitored, native

from helpers import fresh_functions

# -- special methods ---------------------------------------------------------

# {deco} goes above each special method; the class behaves as it does bare.
SPECIAL = """
log = []

class Base:
    {deco}
    def __init_subclass__(cls, **kwargs):
        log.append(("init_subclass", cls.__name__, kwargs))
        super().__init_subclass__()

    {deco}
    def __class_getitem__(cls, item):
        return (cls.__name__, item)

    {deco}
    def __new__(cls, *args):
        log.append(("new", cls.__name__, args))
        return super().__new__(cls)

    def __init__(self, *args):
        self.args = args

class Sub(Base, flag=1):
    def __new__(cls, *args):
        return super().__new__(cls, *args)

def exercise():
    made = Sub(1, 2)
    base = Base(3)
    return [
        Base[int], Sub[str], made.args, base.args,
        # looked up on instances, then called with the class (or no) argument
        base.__class_getitem__(bytes), type(made.__new__(Sub)).__name__,
        log[:],
    ]
"""

DECORATIONS = {
    "bare": "",
    "monitored": "@monitored",
    "monitored over staticmethod/classmethod": "@monitored\n    @{kind}",
    "staticmethod/classmethod over monitored": "@{kind}\n    @monitored",
}


def special_class(deco):
    source = SPECIAL
    for name, kind in (("__init_subclass__", "classmethod"), ("__class_getitem__", "classmethod"), ("__new__", "staticmethod")):
        # Each method gets its own decoration, with its own kind.
        head = "    {deco}\n    def %s" % name
        source = source.replace(head, "    %s\n    def %s" % (deco.format(kind=kind), name))
    namespace = {"monitored": monitored}
    exec(compile(textwrap.dedent(source), "<special>", "exec"), namespace)
    return namespace


@pytest.mark.parametrize("deco", [d for n, d in DECORATIONS.items() if n != "bare"], ids=[n for n in DECORATIONS if n != "bare"])
def test_special_methods_bind_as_they_do_undecorated(deco):
    expected = special_class(DECORATIONS["bare"])["exercise"]()
    ns = special_class(deco)
    assert ns["exercise"]() == expected
    calls = {}
    for record in zel_sdk.collect():
        name = record.function_id.rsplit(".", 1)[-1]
        calls[name] = calls.get(name, 0) + record.calls
    # Sub(...) and Base(...) construct once each, made.__new__ once more.
    assert calls == {"__init_subclass__": 1, "__class_getitem__": 3, "__new__": 3}


# -- edits through __wrapped__ ----------------------------------------------


def test_edits_of_defaults_through_wrapped_take_effect_at_the_next_call():
    def f(a, b=1, *, c=2):
        return a, b, c

    m = monitored(f)
    assert m(0) == (0, 1, 2)
    m.__wrapped__.__defaults__ = (10,)
    m.__wrapped__.__kwdefaults__ = {"c": 20}
    assert m(0) == (0, 10, 20)
    m.__wrapped__.__kwdefaults__["c"] = 30  # the same dict, changed in place
    assert m(0) == (0, 10, 30)
    # Set on the wrapper, they are set on the function.
    m.__defaults__ = (100,)
    assert f.__defaults__ == (100,) and m(0) == (0, 100, 30)
    m.__wrapped__.__defaults__ = None
    with pytest.raises(TypeError):
        m(0)
    assert sum(r.calls for r in zel_sdk.collect()) == 5


FACTORY = """
def make(tag):
    def handler(x):
        return leaf((tag, x))
    return handler
"""

# What a reload tool compiles anew: the same function, changed.
RELOADED = """
def make(tag):
    def handler(x):
        return leaf((tag, "reloaded", x))
    return handler
"""


def test_code_replaced_through_wrapped_runs_at_the_next_call_under_each_wrappers_id():
    ns = fresh_functions(FACTORY)
    ns["leaf"] = monitored("t.leaf")(lambda value: value)
    first = monitored("t.first")(ns["make"]("a"))
    second = monitored("t.second")(ns["make"]("b"))
    assert first(1) == ("a", 1)
    new_code = fresh_functions(RELOADED)["make"]("z").__code__
    for wrapper in (first, second):
        wrapper.__wrapped__.__code__ = new_code  # as reload tools do
    assert first(2) == ("a", "reloaded", 2)
    assert second(3) == ("b", "reloaded", 3)
    assert second(4) == ("b", "reloaded", 4)
    # Closures of one factory share their code; each wrapper still files the
    # calls it makes under its own id.
    leaf_calls = {r.caller: r.calls for r in zel_sdk.collect() if r.function_id == "t.leaf"}
    assert leaf_calls == {"t.first": 2, "t.second": 2}
    assert first.__code__ is not second.__code__
    assert first.__code__.co_consts == new_code.co_consts


def test_a_function_updated_in_place_by_importlib_reload_style_tools(tmp_path, monkeypatch):
    # The wrapper passes for a function, so tools that update the function
    # objects they find (copying __code__ and __defaults__ over) update it.
    module = tmp_path / "reloadee.py"
    module.write_text("import zel_sdk\n@zel_sdk.monitored\ndef f(x=1):\n    return ('old', x)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    mod = importlib.import_module("reloadee")
    try:
        kept = mod.f
        module.write_text("import zel_sdk\n@zel_sdk.monitored\ndef f(x=2):\n    return ('new', x)\n")
        fresh = compile(module.read_text(), str(module), "exec")
        namespace = {}
        exec(fresh, namespace)
        new = namespace["f"]
        assert isinstance(kept, types.FunctionType)
        for name in ("__code__", "__defaults__"):
            setattr(kept, name, getattr(new, name))
        assert kept() == ("new", 2)
    finally:
        sys.modules.pop("reloadee", None)


# -- introspection -----------------------------------------------------------

INTROSPECTED = '''
import zel_sdk

SCALE = 3

def make():
    offset = 1

    @zel_sdk.monitored
    def scaled(x, y: int = 2, *, z=3) -> int:
        """Scale it.

        >>> scaled(1)
        6
        """
        return x * SCALE + offset + len([y, z])
    return scaled

scaled = make()

class Shape:
    @zel_sdk.monitored
    def area(self):
        """The area.

        >>> Shape().area()
        4
        """
        return 4
'''


@pytest.fixture
def introspected(tmp_path, monkeypatch):
    path = tmp_path / "introspected.py"
    path.write_text(INTROSPECTED)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("introspected")
    yield module
    sys.modules.pop("introspected", None)


def test_inspect_sees_the_function(introspected):
    m = introspected.scaled
    f = m.__wrapped__
    assert isinstance(m, native.MonitoredFunction) and inspect.isfunction(m)
    assert inspect.signature(m, follow_wrapped=False) == inspect.signature(f)
    assert str(inspect.signature(m, follow_wrapped=False)) == "(x, y: int = 2, *, z=3) -> int"
    assert inspect.getfile(m) == inspect.getfile(f) == introspected.__file__
    assert inspect.getsourcefile(m) == introspected.__file__
    assert inspect.getclosurevars(m) == inspect.getclosurevars(f)
    assert inspect.getclosurevars(m).nonlocals == {"offset": 1}
    assert m.__globals__ is f.__globals__ and m.__closure__ is f.__closure__
    assert not inspect.isgeneratorfunction(m) and not inspect.iscoroutinefunction(m)


def test_doctest_finds_the_line_numbers_of_monitored_functions(introspected):
    tests = {t.name: t for t in doctest.DocTestFinder().find(introspected)}
    lines = INTROSPECTED.splitlines()
    for name, example in (("introspected.scaled", ">>> scaled(1)"), ("introspected.Shape.area", ">>> Shape().area()")):
        found = tests[name]
        assert found.lineno is not None, name
        # The line number is that of the docstring, the example a few lines on.
        assert lines[found.lineno].strip().startswith('"""')
        assert lines[found.lineno + found.examples[0].lineno].strip() == example
    runner = doctest.DocTestRunner()
    for found in tests.values():
        runner.run(found)
    assert runner.summarize(verbose=False) == (0, 2)


def test_a_wrapper_of_another_callable_does_not_pass_for_a_function():
    m = native.MonitoredFunction(len, "t.len")
    assert m.__class__ is native.MonitoredFunction and not inspect.isfunction(m)
    with pytest.raises(AttributeError):
        m.__defaults__
    with pytest.raises(AttributeError):
        m.__code__ = (lambda: None).__code__
    with pytest.raises(TypeError):
        inspect.getfile(m)
    assert m("abc") == 3


def test_threads_calling_while_the_code_and_defaults_change_hands():
    # Each call runs one whole version: the old code or the new, with the
    # defaults of one moment; every call is counted once.
    def f(x=0):
        return ("one", x)

    def g(x=0):
        return ("two", x)

    m = monitored("t.swapped")(f)
    codes = (f.__code__, g.__code__)
    seen, errors = set(), []
    stop = threading.Event()

    def caller():
        made = 0
        while not stop.is_set() or made < 200:
            try:
                seen.add(m())
            except Exception as error:
                errors.append(error)
            made += 1
        counts.append(made)

    counts = []
    threads = [threading.Thread(target=caller) for _ in range(4)]
    for thread in threads:
        thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # the callers run in between the edits
    try:
        for i in range(300):
            m.__wrapped__.__code__ = codes[i % 2]
            m.__wrapped__.__defaults__ = (i % 3,)
            time.sleep(0)
    finally:
        stop.set()
        sys.setswitchinterval(interval)
    for thread in threads:
        thread.join()
    assert not errors
    assert seen <= {(name, x) for name in ("one", "two") for x in range(3)}
    assert {name for name, _ in seen} == {"one", "two"}
    assert sum(r.calls for r in zel_sdk.collect() if r.function_id == "t.swapped") == sum(counts)
    assert native.get_function_id(m.__code__) == "t.swapped"
