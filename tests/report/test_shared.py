"""What the table and the JSON form share: the default window, lost calls,
hostile ids read as text only, and an empty collection."""

import json
import time

import pytest

from zel_sdk.report import render, to_json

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
