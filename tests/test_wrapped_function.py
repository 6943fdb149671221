"""What a monitored function keeps of the function it wraps.

Special methods bind as type() makes them bind (``__init_subclass__`` and
``__class_getitem__`` as class methods, ``__new__`` as a static method);
edits through ``__wrapped__`` (defaults, keyword defaults, the code a reload
tool puts in) take effect at the next call, with each wrapper still filing
the calls it makes under its own id; and introspection (``inspect``,
``doctest``) sees the function.
"""

import doctest
import functools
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


# -- the function's own attributes -------------------------------------------


def _plain(x, y=2):
    """Doc of the function."""
    return x + y


def _generator(x, y=2):
    """Doc of the function."""
    yield x + y


async def _coroutine(x, y=2):
    """Doc of the function."""
    return x + y


async def _async_generator(x, y=2):
    """Doc of the function."""
    yield x + y


KINDS = [_plain, _generator, _coroutine, _async_generator]


@pytest.fixture(params=KINDS, ids=lambda f: f.__name__.strip("_"))
def pair(request):
    """A fresh function of each kind the native wrapper takes, and its wrapper."""
    source = inspect.getsource(request.param)
    namespace = {}
    exec(compile(source, __file__, "exec"), namespace)
    f = namespace[request.param.__name__]
    f.__module__ = __name__
    return f, monitored("t.own")(f)


def test_repr_vars_and_dir_are_the_functions(pair):
    f, m = pair
    assert type(m) is not types.FunctionType and m.__wrapped__ is f
    # The function's doc and module, while the type keeps its own.
    assert (m.__doc__, m.__module__) == ("Doc of the function.", __name__)
    assert native.MonitoredFunction.__module__ == "zel_sdk.native"
    assert native.MonitoredFunction.__doc__.startswith("MonitoredFunction(func, function_id)")
    assert repr(m) == repr(f) and repr(m).startswith("<function %s at 0x" % f.__qualname__)
    assert vars(m) is vars(f) and vars(m) == {}
    assert dir(m) == dir(f)
    m.tag = "on the wrapper"
    f.other = "on the function"
    assert (f.tag, m.other) == ("on the wrapper", "on the function")
    assert vars(m) == vars(f) == {"tag": "on the wrapper", "other": "on the function"}
    del m.tag
    assert not hasattr(f, "tag")
    # What the program gives the function later is seen on the wrapper.
    f.__dict__ = {"fresh": 1}
    assert vars(m) == {"fresh": 1} and m.fresh == 1 and not hasattr(m, "other")
    m.__dict__ = {"again": 2}
    assert f.again == 2 and vars(f) is vars(m)
    # __wrapped__ is reachable, and never among the attributes.
    assert "__wrapped__" not in vars(f) and "__wrapped__" not in dir(m)
    assert inspect.unwrap(m) is f
    assert inspect.signature(m) == inspect.signature(f)
    assert str(inspect.signature(m)) == "(x, y=2)"


@pytest.mark.parametrize(
    "name, value",
    [("__name__", "renamed"), ("__qualname__", "Box.renamed"), ("__doc__", "new doc"),
     ("__module__", "elsewhere"), ("__annotations__", {"x": int})],
)
def test_metadata_is_read_and_set_on_the_function(pair, name, value):
    f, m = pair
    assert getattr(m, name) == getattr(f, name)
    setattr(m, name, value)
    assert getattr(f, name) == value
    setattr(f, name, type(value)(value))
    assert getattr(m, name) == value and getattr(m, name) is getattr(f, name)
    if name == "__qualname__":
        assert repr(m) == repr(f) == "<function Box.renamed at 0x%x>" % id(f)
    assert vars(m) == {}


ANNOTATED = """
from __future__ import annotations
import zel_sdk

@zel_sdk.monitored
def early(x: int, y: Later = 1) -> Later:
    return x

class Later:
    pass
"""

# From 3.14 on, annotations are evaluated when first asked for: Later is
# not defined yet when the function is made.
DEFERRED = """
import zel_sdk

@zel_sdk.monitored
def early(x: int, y: Later = 1) -> Later:
    return x

unresolved = None
try:
    early.__annotations__
except NameError as error:
    unresolved = str(error)

class Later:
    pass
"""


@pytest.mark.parametrize(
    "source",
    [pytest.param(ANNOTATED, id="future"),
     pytest.param(DEFERRED, id="deferred", marks=pytest.mark.skipif(
         sys.version_info < (3, 14), reason="annotations are deferred from 3.14 on"))],
)
def test_annotations_are_the_functions(source):
    import typing

    names = fresh_functions(source)
    m = names["early"]
    f = m.__wrapped__
    if source is DEFERRED:
        # Before Later exists, reading them fails as on the function.
        assert names["unresolved"] == "name 'Later' is not defined"
        assert m.__annotate__ is f.__annotate__
    assert m.__annotations__ is f.__annotations__
    assert hasattr(m, "__annotate__") is hasattr(f, "__annotate__")
    hints = typing.get_type_hints(m)
    assert hints == typing.get_type_hints(f) == {"x": int, "y": names["Later"], "return": names["Later"]}
    if sys.version_info >= (3, 10):
        assert inspect.get_annotations(m) == inspect.get_annotations(f)
        assert inspect.get_annotations(m, eval_str=True) == hints
    assert inspect.signature(m, follow_wrapped=False) == inspect.signature(f)


@pytest.mark.skipif(sys.version_info < (3, 14), reason="annotationlib is new in 3.14")
def test_annotationlib_formats_of_deferred_annotations():
    import annotationlib

    names = fresh_functions(
        "import zel_sdk\n"
        "@zel_sdk.monitored\n"
        "def early(x: int) -> Missing:\n"
        "    return x\n"
    )
    m = names["early"]
    f = m.__wrapped__
    def plain(annotations):  # a forward reference names its owner, m or f
        return {name: getattr(value, "__forward_arg__", value) for name, value in annotations.items()}

    for form in (annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
        made = annotationlib.get_annotations(m, format=form)
        assert plain(made) == plain(annotationlib.get_annotations(f, format=form))
        assert plain(made) == {"x": int if form == annotationlib.Format.FORWARDREF else "int", "return": "Missing"}
    with pytest.raises(NameError):
        annotationlib.get_annotations(m)
    # functools.update_wrapper hands the function its own __annotate__,
    # which keeps the annotations it made (and that the program changed).
    names["Missing"] = str
    f.__annotations__["extra"] = bytes
    import functools

    functools.update_wrapper(m, f)
    assert m.__annotations__ == {"x": int, "return": str, "extra": bytes}
    m.__annotate__ = lambda format: {"y": float}
    assert f.__annotations__ == {"y": float}


def test_wrapped_can_be_set_and_deleted_and_repr_survives_it():
    def f():
        pass

    m = monitored("t.shown")(f)
    m.__wrapped__ = m  # a repr of itself would never end
    assert repr(m) == "<function %s at 0x%x>" % (f.__qualname__, id(m))
    del m.__wrapped__
    assert not hasattr(m, "__wrapped__") and inspect.unwrap(m) is m
    with pytest.raises(AttributeError):
        del m.__wrapped__
    assert repr(m) == "<function %s at 0x%x>" % (f.__qualname__, id(m))
    assert m() is None  # calls what it wraps, whatever it shows


def test_repr_of_what_is_shown_may_change_what_is_shown():
    class Shown:
        def __repr__(self):
            m.__wrapped__ = "later"  # drops the wrapper's reference to self
            return "Shown()"

    def f():
        return "called"

    m = monitored("t.reentrant")(f)
    m.__wrapped__ = Shown()
    assert repr(m) == "Shown()"
    assert m.__wrapped__ == "later" and repr(m) == "'later'"
    assert m() == "called"


@pytest.mark.parametrize(
    "make",
    [lambda: functools.partial(_plain, 1), lambda: native.MonitoredFunction(len, "t.inner")],
    ids=["partial", "builtin"],
)
def test_other_callables_show_what_they_wrap(make):
    shown = make()
    m = monitored("t.other")(shown)
    assert m.__wrapped__ is shown and repr(m) == repr(shown)
    assert "__wrapped__" not in vars(m) and "__zel_function_id__" not in vars(m)


def test_the_wrapper_holds_the_function_and_its_dict_while_it_lives():
    import gc
    import weakref

    from helpers import assert_no_leak

    def f():
        pass

    attributes = vars(f)
    assert_no_leak(lambda: repr(monitored("t.held")(f)), f, attributes)
    assert_no_leak(lambda: setattr(monitored("t.held")(f), "n", 1), f, attributes)
    # A cycle through the function's __dict__ is collected with both.
    m = monitored("t.cycle")(f)
    f.me = m
    gone = weakref.ref(f), weakref.ref(m)
    del f, m, attributes
    gc.collect()
    assert [ref() for ref in gone] == [None, None]
