"""What the renderers share: the default window, lost calls, hostile ids
read as text only, an empty collection, and options checked before a record
is read."""

import ast
import json
import os
import time

import pytest

from zel_sdk import report
from zel_sdk.report import render, to_html, to_json

from .common import WINDOW, make


def test_default_window_is_the_life_of_the_process(records):
    before = time.time()
    window = json.loads(to_json(records))["window"]
    after = time.time()
    # The process started before this test, and not before the machine did.
    assert time.time() - time.monotonic() - 1 <= window["start"] <= before
    assert before <= window["end"] <= after


@pytest.mark.parametrize("lost", [1, 12])
def test_lost_calls_are_shown(records, lost):
    head = render(records, window=WINDOW, lost_calls=lost, width=0).split("\n\n")[0]
    assert "lost: %d call%s" % (lost, "s" if lost > 1 else "") in head
    document = json.loads(to_json(records, window=WINDOW, lost_calls=lost))
    assert document["lost_calls"] == lost
    assert "lost_calls" not in json.loads(to_json(records, window=WINDOW))


def test_hostile_ids_are_only_read_as_text():
    class Hostile(str):
        def __hash__(self):
            raise RuntimeError("hash")

        def __eq__(self, other):
            raise RuntimeError("eq")

        def __str__(self):
            raise RuntimeError("str")

    class Opaque:
        def __str__(self):
            raise RuntimeError("str")

    records = [
        make(Hostile("t.hostile"), 9_000, 40, [2], caller=Hostile("t.hostile"), flow=Hostile("f")),
        make(Hostile("t.hostile"), 8_000, 40, [2], caller="t.other", flow=Opaque()),
        make("t.lines", 7_000, 40, [2], caller="t.other", flow="a\nb"),
    ]
    for by in ("function", "flow", "caller"):
        text = render(records, by=by, width=0, window=WINDOW)
        assert "t.hostile" in text and "\na\n" not in text
    document = json.loads(to_json(records, window=WINDOW))
    assert {item["function_id"] for item in document["functions"]} == {"t.hostile", "t.lines"}
    assert "<Opaque object>" in {item["flow_id"] for item in document["records"]}


def test_nothing_to_report():
    assert "no monitored calls recorded" in render([], window=WINDOW)
    document = json.loads(to_json([], window=WINDOW))
    assert document["functions"] == document["records"] == []


@pytest.mark.parametrize(
    "renderer, options, message",
    [
        (render, {"lost_calls": -1}, "lost_calls must be a count"),
        (render, {"processes": 0}, "processes must be a count"),
        (render, {"sort": "name"}, "sort must be one of"),
        (to_html, {"lost_calls": -1}, "lost_calls must be a count"),
        (to_html, {"processes": 0}, "processes must be a count"),
        (to_html, {"sort": "name"}, "sort must be one of"),
        (to_json, {"lost_calls": True}, "lost_calls must be a count"),
        (to_json, {"processes": 1.0}, "processes must be a count"),
    ],
)
def test_bad_options_are_refused_before_a_record_is_read(renderer, options, message):
    read = []

    def records():
        read.append(True)
        yield make("t.read", 1_000, 30, [1])

    with pytest.raises(ValueError, match=message):
        renderer(records(), window=WINDOW, **options)
    assert read == []


RENDERERS = ("_table", "_json", "_html")


@pytest.mark.parametrize("renderer", RENDERERS)
def test_no_renderer_imports_another(renderer):
    path = os.path.join(os.path.dirname(report.__file__), renderer + ".py")
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    imported = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            imported |= {node.module} if node.module else {alias.name for alias in node.names}
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names = [node.module or ""] if isinstance(node, ast.ImportFrom) else [a.name for a in node.names]
            imported |= {name.rpartition(".")[2] for name in names if name.startswith("zel_sdk.report.")}
    assert "_shared" in imported
    assert imported & set(RENDERERS) == set()
