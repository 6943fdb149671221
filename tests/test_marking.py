"""Function ids and the linked flag recorded on code objects."""

import functools
import gc
import json
import sys
import weakref

import pytest

import zel_sdk.native as native

from helpers import References, assert_no_leak

MARKING_FUNCTIONS = [native.get_function_id, native.check_linked_code, native.mark_linked_code]


class IdStr(str):
    pass


def new_function(source):
    """Compile ``source`` (defining ``f``) afresh, so ``f`` has a code object of its own."""
    namespace = {"native": native, "sys": sys}
    exec(compile(source, "<marking>", "exec"), namespace)
    return namespace["f"]


def new_frame():
    """A finished frame whose code object no one has marked."""
    return new_function("def f():\n    return sys._getframe()\n")()


def test_unmarked_code_reads_empty():
    code = new_frame().f_code
    assert native.get_function_id(code) is None
    assert native.check_linked_code(code) is False


@pytest.mark.parametrize("function", MARKING_FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "argument", [None, 1, "code", lambda: None, sys._getframe()], ids=["None", "int", "str", "function", "frame"]
)
def test_non_code_argument_is_refused(function, argument):
    with pytest.raises(TypeError, match=r"^Expected a code object$"):
        function(argument)


@pytest.mark.parametrize(
    "offers, kept",
    [
        (["first", "second"], 0),
        ([None, "later"], 1),
        ([7, "later"], 1),
        ([7], None),
        ([None], None),
        ([IdStr("subclass"), "second"], 0),
    ],
    ids=["first-str-stays", "after-None", "after-int", "int", "None", "str-subclass"],
)
def test_function_id_is_the_first_str_offered(offers, kept):
    frame = new_frame()
    for function_id in offers:
        native.Monitor(function_id, frame)
    expected = None if kept is None else offers[kept]
    assert native.get_function_id(frame.f_code) is expected
    assert native.check_linked_code(frame.f_code) is False


@pytest.mark.parametrize(
    "steps",
    [("link",), ("link", "link"), ("link", "id"), ("id", "link"), ("id", "link", "link")],
    ids="-".join,
)
def test_linked_flag(steps):
    frame = new_frame()
    code = frame.f_code
    for step in steps:
        if step == "link":
            assert native.mark_linked_code(code) is None
        else:
            native.Monitor("linked-id", frame)
    assert native.check_linked_code(code) is True
    assert native.get_function_id(code) == ("linked-id" if "id" in steps else None)


def test_stored_id_is_released_with_its_code():
    function_id = "".join(["released-", str(id(object()))])  # not interned, ours alone
    f = new_function("def f(function_id):\n    native.Monitor(function_id)\n")
    with References(function_id) as refs:
        f(function_id)
        assert native.get_function_id(f.__code__) is function_id
        assert refs.gained() == [1]
        assert_no_leak(functools.partial(native.get_function_id, f.__code__), function_id)

        code = weakref.ref(f.__code__)
        del f
        gc.collect()
        assert code() is None
        assert refs.gained() == [0]


def test_records_belong_to_one_module_object(fresh_module):
    frame = new_frame()
    code = frame.f_code
    native.Monitor("installed", frame)
    native.mark_linked_code(code)
    assert fresh_module.get_function_id(code) is None
    assert fresh_module.check_linked_code(code) is False

    fresh_module.Monitor("fresh", frame)
    assert fresh_module.get_function_id(code) == "fresh"
    assert fresh_module.check_linked_code(code) is False
    assert native.get_function_id(code) == "installed"

    other = new_frame().f_code
    fresh_module.mark_linked_code(other)
    assert fresh_module.check_linked_code(other) is True
    assert native.check_linked_code(other) is False


def test_module_never_executed_touches_no_record(bare_module):
    frame = new_frame()
    code = frame.f_code
    native.Monitor("installed", frame)
    native.mark_linked_code(code)
    assert bare_module.get_function_id(code) is None
    assert bare_module.check_linked_code(code) is False

    other = new_frame().f_code
    assert bare_module.mark_linked_code(other) is None
    assert bare_module.check_linked_code(other) is False
    assert native.check_linked_code(other) is False
    assert native.get_function_id(code) == "installed"


EXHAUST_INDICES = r"""
import gc, importlib.util, json, sys, weakref
import zel_sdk.native as native

spec = importlib.util.find_spec("zel_sdk.native")
modules = []
for _ in range(260):
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    modules.append(module)

namespace = {"sys": sys}
exec(compile("def f():\n    return sys._getframe()\n", "<exhaust>", "exec"), namespace)
frame = namespace.pop("f")()
code = weakref.ref(frame.f_code)
ids = ["".join(["id-", str(i)]) for i in range(len(modules))]
counts = [sys.getrefcount(i) for i in ids]
seen = []
for module, function_id in zip(modules, ids):
    module.Monitor(function_id, frame)
    module.mark_linked_code(frame.f_code)
    seen.append([repr(module.get_function_id(frame.f_code)), module.check_linked_code(frame.f_code)])
del module, function_id
native.Monitor("installed", frame)
native.mark_linked_code(frame.f_code)
installed = [native.get_function_id(frame.f_code), native.check_linked_code(frame.f_code)]
del frame
gc.collect()
print(json.dumps({
    "seen": seen,
    "ids": ids,
    "installed": installed,
    "code_freed": code() is None,
    "released": [sys.getrefcount(i) for i in ids] == counts,
}))
"""


def test_modules_beyond_the_last_code_extra_index(run_python):
    result = run_python(EXHAUST_INDICES)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["installed"] == ["installed", True]
    assert report["code_freed"] and report["released"]

    seen, ids = report["seen"], report["ids"]
    assert ["None", False] in seen
    first_without = seen.index(["None", False])
    assert first_without > 0
    assert seen[:first_without] == [[repr(i), True] for i in ids[:first_without]]
    assert all(entry == ["None", False] for entry in seen[first_without:])
