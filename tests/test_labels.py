"""Identities as label text: values that always encode as UTF-8, a stand-in for what cannot be made
text, and callers as the exporters label them (``module:qualname`` of the nearest calling function,
whatever the host's paths) and as a report shows them."""

import importlib
import logging
import os
import sys

import pytest

from zel_sdk import OVERFLOW, _labels
from zel_sdk._labels import StandIns, caller_label, label, module_of_file, site_label
from zel_sdk._records import CallSite
from zel_sdk.report import _shared

SOURCE = '''
class Proxy:
    """Like a lazy proxy: touching it runs code of the user's."""

    touched = []

    @property
    def __class__(self):
        Proxy.touched.append("__class__")
        raise RuntimeError("touched")

    def __getattr__(self, name):
        Proxy.touched.append(name)
        raise RuntimeError("touched")


proxy = Proxy()


def top():
    def inner():
        def innermost():
            pass
        return innermost
    return inner


class Shop:
    def handle(self):
        pass

    @staticmethod
    def static():
        pass

    @classmethod
    def klass(cls):
        pass

    class Nested:
        def deep(self):
            pass


def __getattr__(name):
    Proxy.touched.append("module." + name)
    raise AttributeError(name)
'''


def site(code):
    return CallSite(code.co_name, code.co_filename, code.co_firstlineno)


@pytest.fixture
def package(tmp_path, monkeypatch):
    """``shoplib.orders`` (SOURCE) in a folder on ``sys.path``, imported; caches emptied before and after."""
    folder = tmp_path / "site-packages" / "shoplib"
    folder.mkdir(parents=True)
    (folder / "__init__.py").write_text("")
    (folder / "orders.py").write_text(SOURCE)
    monkeypatch.syspath_prepend(str(tmp_path / "site-packages"))
    _labels.forget_names()
    module = importlib.import_module("shoplib.orders")
    yield module
    for name in ("shoplib.orders", "shoplib"):
        sys.modules.pop(name, None)
    _labels.forget_names()


@pytest.mark.parametrize(
    "pick, expected",
    [
        (lambda m: m.top.__code__, "top"),
        (lambda m: m.top().__code__, "top.<locals>.inner"),
        (lambda m: m.top()().__code__, "top.<locals>.inner.<locals>.innermost"),
        (lambda m: m.Shop.handle.__code__, "Shop.handle"),
        (lambda m: m.Shop.static.__code__, "Shop.static"),
        (lambda m: m.Shop.klass.__code__, "Shop.klass"),
        (lambda m: m.Shop.Nested.deep.__code__, "Shop.Nested.deep"),
    ],
    ids=["function", "nested", "nested-twice", "method", "staticmethod", "classmethod", "nested-class"],
)
def test_site_label_is_module_and_qualname(package, pick, expected):
    assert site_label(site(pick(package))) == "shoplib.orders:" + expected
    # Finding it ran none of the module's code: no proxy, no module __getattr__.
    assert package.Proxy.touched == []


def test_the_same_function_on_two_hosts_gets_one_label(package, tmp_path, monkeypatch):
    code = package.Shop.handle.__code__
    # The same file in another virtual environment of another interpreter, not imported here.
    other = tmp_path / "venv2" / "lib" / "python3.13" / "site-packages"
    (other / "shoplib").mkdir(parents=True)
    (other / "shoplib" / "orders.py").write_text(SOURCE)
    monkeypatch.syspath_prepend(str(other))
    there = CallSite("handle", str(other / "shoplib" / "orders.py"), code.co_firstlineno)
    assert module_of_file(there.filename) == "shoplib.orders"
    # Not imported from there, so no qualified name is found: the code's name stands for it.
    assert site_label(there) == "shoplib.orders:handle"
    assert site_label(site(code)) == "shoplib.orders:Shop.handle"


@pytest.mark.parametrize(
    "filename, expected",
    [
        ("<frozen runpy>", "runpy"),
        ("<string>", "<string>"),
        ("/nowhere/on/the/path/tool.py", "tool"),
        ("/nowhere/on/the/path/not-a-name.py", "not-a-name"),
    ],
)
def test_modules_of_files_outside_sys_modules(filename, expected):
    assert module_of_file(filename) == expected


def test_a_script_run_as_a_program_is_main(tmp_path, monkeypatch):
    script = tmp_path / "app.py"
    script.write_text("def handler():\n    pass\n")
    main = type(sys)("__main__")
    main.__file__ = str(script)
    exec(compile(script.read_text(), str(script), "exec"), main.__dict__)
    monkeypatch.setitem(sys.modules, "__main__", main)
    _labels.forget_names()
    try:
        assert site_label(site(main.handler.__code__)) == "__main__:handler"
    finally:
        _labels.forget_names()


def test_a_monitored_caller_is_its_id_and_the_nearest_site_stands_for_the_others():
    near = CallSite("near", "/x/a.py", 1)
    far = CallSite("far", "/y/b.py", 2)
    assert caller_label("shop.handle") == "shop.handle"
    assert caller_label(()) == ""
    assert caller_label((near, far)) == "a:near"


def test_a_label_that_cannot_be_found_falls_back_to_the_stem(monkeypatch):
    def broken(filename):
        raise RuntimeError("no module")

    monkeypatch.setattr(_labels, "module_of_file", broken)
    _labels.forget_names()
    try:
        assert site_label(CallSite("go", "/srv/app/jobs.py", 3)) == "jobs:go"
    finally:
        _labels.forget_names()


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ""),
        (OVERFLOW, "__overflow__"),
        ("checkout", "checkout"),
        (42, "42"),
        (os.fsdecode(b"tenant_\xff"), "tenant_\\xff"),
        ("lone \ud800 high", "lone \\ud800 high"),
    ],
    ids=["none", "overflow", "text", "int", "undecodable-byte", "lone-surrogate"],
)
def test_label_values_always_encode(value, expected):
    made = label(value)
    assert made == expected and type(made) is str
    made.encode("utf-8")


NEAR = CallSite("near", "/x/a.py", 1)


@pytest.mark.parametrize(
    "caller, exported, reported",
    [
        ("shop.handle", "shop.handle", "shop.handle"),
        (os.fsdecode(b"shop_\xff"), "shop_\\xff", "shop_?"),
        (OVERFLOW, "__overflow__", "(over key limit)"),
        ((NEAR, CallSite("far", "/y/b.py", 2)), "a:near", "near (a.py:1)"),
        ((), "", "-"),
        (None, "", "-"),
    ],
    ids=["monitored", "monitored-undecodable", "overflow", "sites", "no-sites", "none"],
)
def test_one_caller_label_spelt_for_the_exporters_and_for_the_report(caller, exported, reported):
    assert caller_label(caller) == exported
    assert _shared.caller_label(caller) == reported


def test_what_cannot_be_made_text_is_counted_and_logged_once(caplog):
    class Opaque:
        def __str__(self):
            raise RuntimeError("no text")

    stand_ins = StandIns("zel_sdk: a %s cannot be a test value (logged once)")
    made = []
    with caplog.at_level(logging.ERROR, logger="zel_sdk"):
        for value in (Opaque(), Opaque()):
            try:
                made.append(label(value))
            except Exception:
                made.append(stand_ins.stand_in(value))
    assert made == ["<unprintable Opaque>"] * 2 and stand_ins.count == 2
    (logged,) = caplog.records
    assert logged.getMessage() == "zel_sdk: a Opaque cannot be a test value (logged once)"
    assert str(logged.exc_info[1]) == "no text"
