"""Importing the extension: registration with the package's fork handling.

Each case copies the built extension into a throwaway package (or folder) and
imports it in a new interpreter, so failures and crashes stay there.
"""

import json
import shutil

import pytest

import zel_sdk.native as native

REPORT = r"""
import json, sys
try:
    import {target} as module
except Exception as exc:
    print(json.dumps({{"error": type(exc).__name__, "message": str(exc)}}))
else:
    print(json.dumps({{"error": None, "mode": module.get_zel_running_mode()}}))
"""

HANDLER = """
class Handler:
    def register_resource(self, resource):
        {body}

after_fork_in_child = Handler()
"""


def make_package(root, forkable):
    """``root/pkg`` holding a copy of the extension and, unless None, ``forkable``."""
    package = root / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    if forkable is not None:
        (package / "forkable.py").write_text(forkable)
    shutil.copy(native.__file__, str(package))
    return root


def import_report(run_python, cwd, target, extra=""):
    result = run_python(REPORT.format(target=target) + extra, cwd=cwd)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[0]), result


@pytest.mark.parametrize(
    "forkable, error, text",
    [
        (None, "ModuleNotFoundError", "pkg.forkable"),
        ("after_fork = None\n", "AttributeError", "after_fork_in_child"),
        ("class Handler:\n    pass\n\nafter_fork_in_child = Handler()\n", "AttributeError", "register_resource"),
        (
            "class Refused(Exception):\n    pass\n" + HANDLER.format(body='raise Refused("registration refused")'),
            "Refused",
            "registration refused",
        ),
    ],
    ids=["no-forkable", "no-after_fork_in_child", "no-register_resource", "register_resource-raises"],
)
def test_import_fails_without_fork_registration(tmp_path, run_python, forkable, error, text):
    report, _ = import_report(run_python, make_package(tmp_path, forkable), "pkg.native")
    assert report["error"] == error
    assert text in report["message"]


@pytest.mark.parametrize("value", [None, False, 42, "ignored"])
def test_any_result_of_register_resource_is_success(tmp_path, run_python, value):
    forkable = HANDLER.format(body="return {!r}".format(value))
    report, _ = import_report(run_python, make_package(tmp_path, forkable), "pkg.native")
    assert report == {"error": None, "mode": 1}


def test_register_resource_receives_the_modules_own_reset(tmp_path, run_python):
    forkable = "received = []\n" + HANDLER.format(body="received.append(resource)")
    check = r"""
import pkg.forkable
received = pkg.forkable.received
print(json.dumps({
    "count": len(received),
    "is_reset": received[0] is module.reset_after_fork,
    "bound": received[0].__self__ is module,
    "result": repr(received[0]()),
}))
"""
    report, result = import_report(run_python, make_package(tmp_path, forkable), "pkg.native", check)
    assert report == {"error": None, "mode": 1}
    assert json.loads(result.stdout.splitlines()[1]) == {
        "count": 1,
        "is_reset": True,
        "bound": True,
        "result": "None",
    }


def test_import_outside_a_package_fails(tmp_path, run_python):
    shutil.copy(native.__file__, str(tmp_path))
    report, _ = import_report(run_python, tmp_path, "native")
    assert report["error"] == "ModuleNotFoundError"
    assert ".forkable" in report["message"]


SPEC_CASES = r"""
import importlib.machinery, importlib.util, json, types

source = importlib.util.find_spec("zel_sdk.native")

class Spec(importlib.machinery.ModuleSpec):
    @property
    def parent(self):
        return PARENT

def with_parent(parent):
    global PARENT
    PARENT = parent
    return importlib.util.module_from_spec(Spec(source.name, source.loader, origin=source.origin))

def without_spec():
    module = importlib.util.module_from_spec(source)
    del module.__spec__
    return module

def spec_without_parent():
    module = importlib.util.module_from_spec(source)
    module.__spec__ = types.SimpleNamespace(name=source.name, origin=source.origin)
    return module

module = {make}
try:
    source.loader.exec_module(module)
except Exception as exc:
    print(json.dumps({"error": type(exc).__name__, "message": str(exc)}))
else:
    print(json.dumps({"error": None}))
"""


@pytest.mark.parametrize(
    "make, error, text",
    [
        ("with_parent(42)", "TypeError", "Module spec parent must be a str"),
        ("with_parent(None)", "TypeError", "Module spec parent must be a str"),
        ("with_parent(b'zel_sdk')", "TypeError", "Module spec parent must be a str"),
        ("without_spec()", "AttributeError", "__spec__"),
        ("spec_without_parent()", "AttributeError", "parent"),
        ("with_parent('zel_sdk')", None, None),
    ],
    ids=["int", "None", "bytes", "no-spec", "no-parent", "str"],
)
def test_exec_reads_the_package_from_the_spec(run_python, make, error, text):
    result = run_python(SPEC_CASES.replace("{make}", make))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["error"] == error
    if error == "TypeError":
        assert report["message"] == text
    elif error is not None:
        assert text in report["message"]
