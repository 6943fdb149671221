"""The package's layout: which of its modules import which.

Read from the installed package's sources with ``ast`` (its subpackages' too,
whichever folders of ``zel_sdk.__path__`` an install put them in), every import counted
wherever it stands (in a function too: it runs all the same), except under
``if TYPE_CHECKING:``, which never runs.
"""

import ast
import importlib.machinery
import os

import pytest

import zel_sdk

PACKAGE = "zel_sdk"


def package_files(roots=None):
    """``{path inside the package: path}`` of every file of the package, in every folder of its
    ``__path__``: an editable install keeps the sources where they are and puts the compiled module
    in site-packages, in a folder of the package of its own."""
    found = {}
    for root in zel_sdk.__path__ if roots is None else roots:
        for folder, folders, files in os.walk(root):
            folders[:] = sorted(name for name in folders if name != "__pycache__")
            for name in files:
                path = os.path.join(folder, name)
                found.setdefault(os.path.relpath(path, root), path)
    return found


def _modules(roots=None):
    """``{module name: path}`` of the package's modules, its subpackages' included (None for
    compiled ones). A folder without ``__init__.py`` holds files, not modules."""
    files = package_files(roots)
    packages = {os.path.dirname(inner) for inner in files if os.path.basename(inner) == "__init__.py"}
    found = {}
    for inner, path in sorted(files.items()):
        folder, name = os.path.split(inner)
        if folder not in packages:
            continue
        parts = [PACKAGE] + (folder.split(os.sep) if folder else [])
        if name.endswith(".py"):
            found[".".join(parts if name == "__init__.py" else parts + [name[:-3]])] = path
            continue
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if name.endswith(suffix):
                found.setdefault(".".join(parts + [name[: -len(suffix)]]), None)
                break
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
    # What a relative import starts from: the package itself, or the module's package.
    package = name if os.path.basename(path) == "__init__.py" else name.rpartition(".")[0]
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
    # Subpackages, and relative imports inside them.
    assert {"zel_sdk.report._shared", "zel_sdk._records"} <= graph["zel_sdk.report._table"]
    assert "zel_sdk._labels" in graph["zel_sdk.report._shared"]
    assert "zel_sdk.report._table" in graph["zel_sdk.report"]
    assert {"zel_sdk._cli", "zel_sdk._cli.config", "zel_sdk._cli.startup", "zel_sdk.multiprocess"} <= graph[
        "zel_sdk._cli.instrument"]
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


def test_modules_are_found_in_every_folder_of_the_package(tmp_path):
    # An editable install: the sources in the checkout, the compiled module in site-packages.
    sources, site = tmp_path / "src" / "zel_sdk", tmp_path / "site-packages" / "zel_sdk"
    for inner in ["__init__.py", "_hub.py", "report/__init__.py", "report/_table.py", "_cli/__init__.py",
                  "_cli/site/sitecustomize.py", "__pycache__/_hub.py"]:
        (sources / inner).parent.mkdir(parents=True, exist_ok=True)
        (sources / inner).write_text("")
    site.mkdir(parents=True)
    (site / ("native" + importlib.machinery.EXTENSION_SUFFIXES[0])).write_bytes(b"")
    found = _modules([str(sources), str(site)])
    assert found == {
        "zel_sdk": str(sources / "__init__.py"),
        "zel_sdk._hub": str(sources / "_hub.py"),
        "zel_sdk._cli": str(sources / "_cli" / "__init__.py"),
        "zel_sdk.report": str(sources / "report" / "__init__.py"),
        "zel_sdk.report._table": str(sources / "report" / "_table.py"),
        "zel_sdk.native": None,
    }
    assert "_cli/site/sitecustomize.py" in package_files([str(sources), str(site)])


def test_relative_imports_of_a_subpackage(tmp_path):
    (tmp_path / "report").mkdir()
    face, table = tmp_path / "report" / "__init__.py", tmp_path / "report" / "_table.py"
    face.write_text("from ._table import render\nfrom .. import _hub\n")
    table.write_text("from ._shared import x\nfrom .._records import Record\nfrom zel_sdk._labels import caller_label\n")
    modules = dict.fromkeys(["zel_sdk", "zel_sdk._hub", "zel_sdk._labels", "zel_sdk._records", "zel_sdk.report",
                             "zel_sdk.report._shared", "zel_sdk.report._table"])
    assert imports_of("zel_sdk.report", str(face), modules) == {"zel_sdk.report._table", "zel_sdk._hub"}
    assert imports_of("zel_sdk.report._table", str(table), modules) == {
        "zel_sdk.report._shared", "zel_sdk._records", "zel_sdk._labels"}
