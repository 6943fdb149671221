"""The Python examples of the README and of every page in docs/ run as written.

Every ```python block runs on its own in a new interpreter. A block that
imports a module this environment lacks (an extra, a web framework) is
skipped, except under CI=true, where every extra is installed and a missing
one fails; a block that serves on port 8000 serves on a free port instead.
An export example that names ``shop.checkout`` must print it.
"""

import ast
import importlib
import importlib.util
import os
import re
import socket
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def examples():
    """``(id, source)`` of every Python block, the id its page and line."""
    found = []
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for match in _BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            found.append(("%s:%d" % (page.relative_to(ROOT), line), match.group(1)))
    return found


EXAMPLES = examples()


def imported_modules(source):
    """The modules a block imports, by their full dotted names."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module)
    return names


def missing(name):
    """Whether module ``name`` cannot be imported here (the package's own
    exporters are there, but need their extras)."""
    try:
        if name.startswith("zel_sdk."):
            importlib.import_module(name)
            return False
        return importlib.util.find_spec(name) is None
    except ImportError:  # a parent package or an extra is missing
        return True


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_every_page_has_its_examples_found():
    pages = {example_id.split(":")[0] for example_id, _ in EXAMPLES}
    assert {"README.md", "docs/usage.md", "docs/flows.md", "docs/json.md", "docs/export.md"} <= pages


@pytest.mark.parametrize("source", [source for _, source in EXAMPLES], ids=[i for i, _ in EXAMPLES])
def test_example_runs(run_python, source):
    absent = sorted(name for name in imported_modules(source) if missing(name))
    if absent:
        if os.environ.get("CI") == "true":
            pytest.fail("the example needs %s, which CI installs" % ", ".join(absent))
        pytest.skip("needs %s" % ", ".join(absent))
    if "metric_producers" in source:
        otel = pytest.importorskip("zel_sdk.otel")
        if not otel.HAS_METRIC_PRODUCERS:
            pytest.skip("this OpenTelemetry SDK's readers take no metric producers")
    # The example's port may be taken on a test machine: the same code on a free one.
    result = run_python(source.replace("8000", str(free_port())))
    assert result.returncode == 0, result.stderr
    # The pages teach the current spellings: a deprecated one warns (shown, as the example is __main__).
    assert "is deprecated and goes in the next release" not in result.stderr
    if "shop.checkout" in source and imported_modules(source) & {"zel_sdk.prometheus", "zel_sdk.otel"}:
        assert "shop.checkout" in result.stdout
