"""The layout: which of the package's modules import which, which native units
use which, and the page that maps them all (docs/layout.md).

The modules are read from the installed package's sources with ``ast`` (its
subpackages' too, whichever folders of ``zel_sdk.__path__`` an install put
them in), every import counted wherever it stands (in a function too: it runs
all the same), except under ``if TYPE_CHECKING:``, which never runs.
"""

import ast
import importlib.machinery
import os
import re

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
        "zel_sdk._cli.launch"]
    assert "zel_sdk._cli.launch" in graph["zel_sdk._cli.instrument"]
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


# --- the native units ----------------------------------------------------------
#
# A native unit is a stem of nativesdk/: its header, its source, or both. A
# unit uses another when it includes the other's header or names something
# with the other's prefix (zel<unit>_), which is how a call across units reads
# once every name a header offers carries its unit's prefix.

NATIVE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "nativesdk")

_COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"/]+)\.hpp"', re.M)
_PREFIXED = re.compile(r"\bzel([a-z0-9]+)_\w*")


def _code(text):
    """C++ source without its comments, and with its literals emptied."""

    def blank(match):
        token = match.group(0)
        if token[0] in "\"'":
            return token[0] * 2
        return " " + "\n" * token.count("\n")

    return _COMMENT_OR_LITERAL.sub(blank, text)


def native_units(folder):
    """``{unit: {suffix: text}}`` of the ``.hpp`` and ``.cpp`` files in ``folder``."""
    units = {}
    for name in sorted(os.listdir(folder)):
        stem, suffix = os.path.splitext(name)
        if suffix in (".hpp", ".cpp"):
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                units.setdefault(stem, {})[suffix] = source.read()
    return units


def native_graph(units):
    """``{unit: units it uses}``: by its includes and by the prefixes of the names it uses."""
    graph = {}
    for unit, files in units.items():
        used = set()
        for text in files.values():
            used.update(_INCLUDE.findall(text))
            used.update(match.group(1) for match in _PREFIXED.finditer(_code(text)))
        graph[unit] = {other for other in used if other in units and other != unit}
    return graph


def _top_level(code):
    """The text of ``code`` outside braces, each braced body replaced by ``{}``,
    and the bodies of the enums among them."""
    outside, bodies, depth, start = [], [], 0, 0
    for at, char in enumerate(code):
        if char == "{":
            if depth == 0:
                outside.append(code[start:at])
                start = at + 1
            depth += 1
        elif char == "}":
            depth -= 1
            if depth == 0:
                head = "".join(outside).rsplit(";", 1)[-1]
                if re.search(r"\benum\b", head.split("}")[-1]):
                    bodies.append(code[start:at])
                outside.append("{}")
                start = at + 1
    outside.append(code[start:])
    return "".join(outside), bodies


def offered_names(header):
    """``(kind, name)`` of what a header's text declares for its includers:
    ``function`` (functions, variables and function-like macros in lower
    case), ``macro``, ``type`` and ``constant`` (enumerators)."""
    code = _code(header).replace("\\\n", " ")
    names = []
    for macro in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)", code, re.M):
        name = macro.group(1)
        names.append(("function" if name.islower() else "macro", name))
    code = re.sub(r"^[ \t]*#[^\n]*", "", code, flags=re.M)
    outside, enums = _top_level(code)
    for body in enums:
        names.extend(("constant", item.split("=")[0].strip()) for item in body.split(",") if item.strip())
    for name in re.findall(r"\b(?:struct|class|enum)\s+(\w+)\s*(?=\{\}|;|:(?!:))", outside):
        names.append(("type", name))
    names.extend(("type", name) for name in re.findall(r"\}\s*(\w+)\s*;", outside))
    for statement in re.split(r";|\{\}", outside):
        statement = re.sub(r'\bextern\s*""', "", statement).strip()
        if not statement or re.match(r"(typedef\s+)?(struct|class|enum)\b", statement) or statement == "#pragma once":
            continue
        # An assembler declaration (__asm__(".symver ...")) declares no name.
        if re.match(r"(__asm__|asm)\s*\(", statement):
            continue
        if "(" in statement:
            name = re.findall(r"(\w+)\s*$", statement.split("(")[0])
        else:
            name = re.findall(r"(\w+)\s*(?:=.*)?$", statement, re.S)
        names.extend(("function", found) for found in name)
    return names


def foreign_names(unit, header, units):
    """The names ``header`` (of ``unit``) offers without its unit's prefix:
    ``zel<unit>_`` for functions and variables (``zel_`` for common's, which
    names no unit after it), ``Zel`` (or the unit's own name) for types,
    ``ZEL_`` for macros and constants; the interpreter's own names for what
    compat backports, and the module's entry point."""
    interpreter = ("Py", "_Py", "PY")
    wrong = []
    for kind, name in offered_names(header):
        if kind == "function":
            if unit == "common":
                ok = name.startswith("zel_") and name.split("_")[1] not in units
            else:
                ok = name.startswith("zel" + unit + "_")
            ok = ok or (unit == "native" and name.startswith("PyInit_"))
        elif kind == "type":
            ok = name.startswith("Zel") or name == unit.capitalize()
        else:
            ok = name.startswith("ZEL_")
        if not ok and not (unit == "compat" and name.startswith(interpreter)):
            wrong.append(name)
    return wrong


def _native_units_or_skip():
    if not os.path.isdir(NATIVE):
        pytest.skip("the native sources are not in this checkout: " + NATIVE)
    return native_units(NATIVE)


def test_no_native_unit_reaches_itself_through_includes_or_calls():
    units = _native_units_or_skip()
    graph = native_graph(units)
    # What the reading must see, so that an empty graph cannot pass.
    assert {"accounting", "callers", "flow", "state"} <= graph["monitored"]
    assert "accounting" in graph["coroutine"] and "coroutine" in graph["monitored"]
    assert "sketch" in graph["accounting"] and "state" in graph["accounting"]
    assert cycles(graph) == []


def test_every_name_a_native_header_offers_carries_its_units_prefix():
    units = _native_units_or_skip()
    offered = {unit: foreign_names(unit, files[".hpp"], units) for unit, files in units.items() if ".hpp" in files}
    assert ("function", "zelaccounting_account_call") in offered_names(units["accounting"][".hpp"])
    assert {unit: names for unit, names in offered.items() if names} == {}


PLANTED = {
    "low": {
        ".hpp": '#pragma once\n#include "common.hpp"\n'
        "// zelhigh_talk() in a comment is no use\n"
        "struct ZelLow { int x; };\nenum LowKind { ZEL_LOW_A, LOW_B = 2 };\n"
        "#define ZEL_LOW 1\n#define low_macro(x) (x)\n"
        "int zellow_ready(void);\nstatic inline int zelhigh_borrowed(int a) {\n    return a;\n}\n"
        "extern int zel_low_count;\nclass Helper {\n  public:\n    int method();\n};\n"
        '__asm__(".symver exp, exp@GLIBC_2.2.5");\n',
        ".cpp": '#include "low.hpp"\nint zellow_ready(void) { return zelhigh_talk("zelmid_x"); }\n',
    },
    "high": {".hpp": "#pragma once\nint zelhigh_talk(const char* s);\n", ".cpp": '#include "high.hpp"\n'},
    "mid": {".cpp": '#include "low.hpp"\n'},
    "common": {".hpp": "#pragma once\nstatic inline void zel_clear(void) {}\nstatic inline int zel_low_now(void);\n"},
}


def test_the_native_readings_find_planted_circles_and_foreign_names():
    """A call by prefix alone (no include) closes a circle; what comments and
    strings name does not; every kind of declaration is read."""
    units = {unit: dict(files) for unit, files in PLANTED.items()}
    graph = native_graph(units)
    assert graph == {"low": {"common", "high"}, "high": set(), "mid": {"low"}, "common": set()}
    units["high"][".cpp"] += "int zelhigh_talk(const char*) { return zellow_ready(); }\n"
    assert cycles(native_graph(units)) == [["high", "low", "high"]]
    assert foreign_names("low", units["low"][".hpp"], units) == [
        "low_macro", "LOW_B", "LowKind", "Helper", "zelhigh_borrowed", "zel_low_count"]
    assert foreign_names("common", units["common"][".hpp"], units) == ["zel_low_now"]


# --- the layout page -----------------------------------------------------------
#
# docs/layout.md is a tree of nested list items. An item that starts with a
# name in backquotes names a file or, ending in "/", a folder, whose items
# name what is inside it; a name without its suffix names the module or the
# unit of that stem (`_hub` is _hub.py, `clock` is clock.hpp and clock.cpp).
# Any other item ("values:") groups the items under it in the same folder.

ROOT = os.path.dirname(NATIVE)
PAGE = os.path.join(ROOT, "docs", "layout.md")
_ITEM = re.compile(r"^( *)- (.*)$")
_NAMED = re.compile(r"`([^`]+)`(.*)")


def page_entries(text):
    """``(path, job)`` of every item of the page that names a file or folder,
    the path as written below its folders."""
    entries, folders = [], []  # folders: (indent, path) of the open items
    for line in text.splitlines():
        item = _ITEM.match(line)
        if not item:
            continue
        indent, body = len(item.group(1)), item.group(2)
        while folders and folders[-1][0] >= indent:
            folders.pop()
        folder = folders[-1][1] if folders else ""
        named = _NAMED.match(body)
        if named:
            path = folder + named.group(1)
            entries.append((path, named.group(2).lstrip(" :(").strip()))
            folders.append((indent, path if path.endswith("/") else folder))
        else:
            folders.append((indent, folder))
    return entries


def files_of(path, root=ROOT):
    """The files an entry's path names: the file itself, else the module or
    the unit of that stem; a folder names none."""
    if path.endswith("/"):
        return []
    if os.path.isfile(os.path.join(root, path)):
        return [path]
    return [path + suffix for suffix in (".py", ".hpp", ".cpp") if os.path.isfile(os.path.join(root, path + suffix))]


def unmapped(text, root=ROOT):
    """``(missing, stale, without_job)``: the native units' files and the
    package's modules that no entry names, the entries that name nothing
    there is, and the entries that say no job."""
    entries = page_entries(text)
    named = {found for path, _ in entries for found in files_of(path, root)}
    required = {
        "nativesdk/" + name for name in os.listdir(os.path.join(root, "nativesdk")) if name.endswith((".cpp", ".hpp"))
    }
    package = os.path.join(root, "src", "zel_sdk")
    for folder, folders, files in os.walk(package):
        folders[:] = [name for name in folders if name != "__pycache__"]
        required.update(
            os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/") for name in files if name.endswith(".py")
        )
    stale = [path for path, _ in entries if not (files_of(path, root) or os.path.isdir(os.path.join(root, path)))]
    return sorted(required - named), stale, [path for path, job in entries if not job]


def test_the_layout_page_gives_every_unit_and_module_a_line():
    if not os.path.isdir(NATIVE):
        pytest.skip("the sources are not in this checkout: " + ROOT)
    with open(PAGE, encoding="utf-8") as page:
        assert unmapped(page.read()) == ([], [], [])


def test_the_layout_page_is_read_as_a_tree(tmp_path):
    for inner in ["nativesdk/clock.hpp", "nativesdk/clock.cpp", "nativesdk/ref.hpp", "src/zel_sdk/__init__.py",
                  "src/zel_sdk/_hub.py", "src/zel_sdk/report/__init__.py", "src/zel_sdk/report/_table.py"]:
        (tmp_path / inner).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / inner).write_text("")
    page = (
        "- `nativesdk/`: the extension\n  - `clock`: the clock\n  - `ref.hpp`: references\n"
        "- `src/zel_sdk/`: the package\n  - `__init__`: the face\n  - collecting:\n    - `_hub`: the hub\n"
        "  - `report/`: reports\n    - `__init__`: its face\n    - `_table`: the table,\n      on two lines\n"
    )
    assert page_entries(page) == [
        ("nativesdk/", "the extension"), ("nativesdk/clock", "the clock"), ("nativesdk/ref.hpp", "references"),
        ("src/zel_sdk/", "the package"), ("src/zel_sdk/__init__", "the face"), ("src/zel_sdk/_hub", "the hub"),
        ("src/zel_sdk/report/", "reports"), ("src/zel_sdk/report/__init__", "its face"),
        ("src/zel_sdk/report/_table", "the table,"),
    ]
    assert unmapped(page, str(tmp_path)) == ([], [], [])
    # A unit, a module of a subpackage and a job gone; a line for a module of the package that is not there.
    broken = page.replace("  - `clock`: the clock\n", "").replace("    - `_table`: the table,\n", "")
    broken = broken.replace("`ref.hpp`: references", "`ref.hpp`:") + "  - `_gone`: a module no more\n"
    assert unmapped(broken, str(tmp_path)) == (
        ["nativesdk/clock.cpp", "nativesdk/clock.hpp", "src/zel_sdk/report/_table.py"],
        ["src/zel_sdk/_gone"],
        ["nativesdk/ref.hpp"],
    )
