"""The package's layout: which of its modules import which.

Read from the installed package's sources with ``ast``, every import counted
wherever it stands (in a function too: it runs all the same), except under
``if TYPE_CHECKING:``, which never runs.
"""

import ast
import importlib.machinery
import os

import pytest

import zel_sdk

PACKAGE = "zel_sdk"
FOLDER = os.path.dirname(zel_sdk.__file__)


def _modules():
    """``{module name: path}`` of the package's modules (None for compiled ones)."""
    found = {}
    for name in os.listdir(FOLDER):
        if name.endswith(".py"):
            stem = name[:-3]
            found[PACKAGE if stem == "__init__" else PACKAGE + "." + stem] = os.path.join(FOLDER, name)
    for name in os.listdir(FOLDER):
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if name.endswith(suffix):
                found.setdefault(PACKAGE + "." + name[: -len(suffix)], None)
    return found


def _runtime_nodes(tree):
    """The nodes of ``tree`` outside ``if TYPE_CHECKING:`` blocks."""
    stack = [tree]
    while stack:
        node = stack.pop()
        yield node
        for child in ast.iter_child_nodes(node):
            test = getattr(child, "test", None)
            if isinstance(child, ast.If) and getattr(test, "id", getattr(test, "attr", None)) == "TYPE_CHECKING":
                stack.extend(child.orelse)
                continue
            stack.append(child)


def imports_of(name, path, modules):
    """The package's modules that module ``name`` imports."""
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    package = name if name == PACKAGE else name.rpartition(".")[0]
    found = set()
    for node in _runtime_nodes(tree):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                base = base + "." + node.module if node.module else base
            else:
                base = node.module
            # `from . import x`: the module x if there is one, else a name of the package.
            targets = [base + "." + alias.name if base + "." + alias.name in modules else base for alias in node.names]
        else:
            continue
        for target in targets:
            while target and target not in modules:
                target = target.rpartition(".")[0]
            if target and target != name:
                found.add(target)
    return found


def import_graph():
    modules = _modules()
    return {name: imports_of(name, path, modules) if path else set() for name, path in modules.items()}


def cycles(graph):
    """Every import circle, each as the list of modules on it."""
    found, on_path, done = [], [], set()

    def visit(name):
        if name in on_path:
            found.append(on_path[on_path.index(name) :] + [name])
            return
        if name in done:
            return
        on_path.append(name)
        for target in sorted(graph.get(name, ())):
            visit(target)
        on_path.pop()
        done.add(name)

    for name in sorted(graph):
        visit(name)
    return found


def test_no_module_imports_a_module_that_imports_it_back():
    graph = import_graph()
    # What the reading must see, so that an empty graph cannot pass.
    assert {"zel_sdk._collection", "zel_sdk._readers"} <= graph["zel_sdk._hub"]
    assert "zel_sdk._hub" in graph["zel_sdk"] and "zel_sdk.native" in graph
    assert "zel_sdk" not in graph["zel_sdk._records"]
    assert cycles(graph) == []


@pytest.mark.parametrize(
    "graph, expected",
    [
        ({"a": {"b"}, "b": {"a"}}, [["a", "b", "a"]]),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, [["a", "b", "c", "a"]]),
        ({"a": {"b", "c"}, "b": {"c"}, "c": set()}, []),
    ],
    ids=["two", "three", "none"],
)
def test_cycles_are_found(graph, expected):
    assert cycles(graph) == expected


def test_lazy_imports_count_and_type_checking_ones_do_not(tmp_path):
    source = tmp_path / "m.py"
    source.write_text(
        "from typing import TYPE_CHECKING\n"
        "if TYPE_CHECKING:\n    from . import _hub\n"
        "def f():\n    from ._records import Record\n"
        "from . import native, report\n"
    )
    modules = dict.fromkeys(["zel_sdk", "zel_sdk._hub", "zel_sdk._records", "zel_sdk.native", "zel_sdk.report", "zel_sdk.m"])
    assert imports_of("zel_sdk.m", str(source), modules) == {"zel_sdk._records", "zel_sdk.native", "zel_sdk.report"}
