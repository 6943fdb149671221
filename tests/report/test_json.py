"""The JSON form: the document, reading it back, and hostile documents refused."""

import json
import os
import re
import socket

import pytest

from zel_sdk import Record, merge, native
from zel_sdk._histogram import Histogram
from zel_sdk.report import SCHEMA_VERSION, from_json, summarize, to_json

from .common import WINDOW, by_id


# ----------------------------------------------------------------- JSON

RECORD_TYPES = {
    "function_id": str, "caller": dict, "flow_id": (str, type(None)), "overflow": bool, "calls": int,
    "total_ns": int, "squared_ns": float, "mean_ns": float, "std_ns": float, "p50_ns": float,
    "p90_ns": float, "p99_ns": float, "errors": int, "exceptions": dict, "histogram": dict,
    "outermost_calls": int, "outermost_ns": int, "outermost_squared_ns": float, "outermost_histogram": dict,
}
FUNCTION_TYPES = {
    "function_id": str, "calls": int, "outermost_calls": int, "total_ns": int, "self_ns": int,
    "mean_ns": float, "std_ns": float, "p50_ns": float, "p90_ns": float, "p99_ns": float,
    "errors": int, "exceptions": dict,
}


def exact(value, kinds):
    kinds = kinds if isinstance(kinds, tuple) else (kinds,)
    return type(value) in kinds


def test_json_document(program, records, overflowed):
    measured, _ = program
    everything = measured + records + overflowed
    document = json.loads(to_json(everything, window=WINDOW, argv=["app.py", "-v"]))
    assert list(document) == ["schema_version", "window", "process", "functions", "records"]
    assert document["schema_version"] == SCHEMA_VERSION
    assert document["window"] == {"start": WINDOW[0], "end": WINDOW[1]}
    assert document["process"]["pid"] == os.getpid()
    assert document["process"]["host"] == socket.gethostname()
    assert document["process"]["argv"] == ["app.py", "-v"]

    for item in document["records"]:
        assert set(item) == set(RECORD_TYPES)
        assert all(exact(item[k], t) for k, t in RECORD_TYPES.items()), item
        assert set(item["caller"]) == {"function_id", "sites"}
        assert exact(item["caller"]["function_id"], (str, type(None)))
        for site in item["caller"]["sites"]:
            assert exact(site["name"], str) and exact(site["filename"], str) and exact(site["line"], int)
        assert set(item["histogram"]) == set(item["outermost_histogram"]) == {"bin_width", "offset", "counts", "zeros"}
        assert all(exact(count, int) for count in item["histogram"]["counts"])
        assert all(exact(count, int) for count in item["exceptions"].values())
    for item in document["functions"]:
        assert set(item) == set(FUNCTION_TYPES)
        assert all(exact(item[k], t) for k, t in FUNCTION_TYPES.items()), item

    totals = [item["total_ns"] for item in document["records"]]
    assert totals == sorted(totals, reverse=True)
    functions = by_id(summarize(everything))
    for item in document["functions"]:
        summary = functions[item["function_id"]]
        assert (item["calls"], item["outermost_calls"], item["total_ns"], item["self_ns"]) == (
            summary.calls, summary.outermost_calls, summary.total_ns, summary.self_ns,
        )
        assert item["p99_ns"] == pytest.approx(summary.quantile(0.99))
    kinds = {(item["caller"]["function_id"] is None, bool(item["caller"]["sites"]), item["overflow"])
             for item in document["records"]}
    assert kinds >= {(False, False, False), (True, True, False), (True, False, True)}


def test_json_reads_back(program, records, overflowed):
    measured, _ = program
    everything = measured + records + overflowed
    again = from_json(to_json(everything, window=WINDOW))
    key = lambda r: (str(r.function_id), str(r.caller), str(r.flow_id))  # noqa: E731
    assert sorted(again, key=key) == sorted(everything, key=key)
    assert any(r.caller is native.OVERFLOW and r.flow_id is native.OVERFLOW for r in again)
    with pytest.raises(ValueError, match="schema version"):
        from_json(json.dumps({"schema_version": SCHEMA_VERSION + 1, "records": []}))


def test_overflow_records_read_back_add_up(overflowed):
    (item,) = [item for item in json.loads(to_json(overflowed, window=WINDOW))["records"] if item["overflow"]]
    assert (item["flow_id"], item["caller"], item["calls"]) == (None, {"function_id": None, "sites": []}, 3)
    merged = merge(overflowed, from_json(to_json(overflowed, window=WINDOW)))
    assert sorted((r.overflow, r.calls) for r in merged) == [(False, 2), (False, 2), (True, 6)]


# ----------------------------------------------------------------- hostile JSON


def _set(path, value):
    """A change of a record: the field at ``path`` (dotted, list indices as
    numbers) set to ``value``, or removed when ``value`` is ``DELETE``."""

    def change(record):
        *parents, last = path.split(".")
        target = record
        for part in parents:
            target = target[int(part)] if isinstance(target, list) else target[part]
        if isinstance(target, list):
            last = int(last)
        if value is DELETE:
            del target[last]
        else:
            target[last] = value

    return change


DELETE = object()


def _inflate_calls(record):
    record["calls"] += 1


def _more_errors_than_calls(record):
    record["exceptions"] = {"KeyError": record["calls"] + 1}
    record["errors"] = record["calls"] + 1


# (change, the record it changes, the field the error names)
HOSTILE = {
    "negative calls": (_set("calls", -1), "plain", "calls"),
    "fractional calls": (_set("calls", 1.5), "plain", "calls"),
    "bool calls": (_set("calls", True), "plain", "calls"),
    "string calls": (_set("calls", "3"), "plain", "calls"),
    "negative total": (_set("total_ns", -5), "plain", "total_ns"),
    "NaN squares": (_set("squared_ns", float("nan")), "plain", "squared_ns"),
    "null function id": (_set("function_id", None), "plain", "function_id"),
    "int function id": (_set("function_id", 7), "plain", "function_id"),
    "object flow id": (_set("flow_id", {"a": 1}), "plain", "flow_id"),
    "negative bucket": (_set("histogram.counts.0", -1), "plain", "histogram.counts[0]"),
    "string bucket": (_set("histogram.counts.0", "1"), "plain", "histogram.counts[0]"),
    "buckets disagree with calls": (_inflate_calls, "plain", "histogram.counts"),
    "negative zeros": (_set("histogram.zeros", -1), "plain", "histogram.zeros"),
    "zero bin width": (_set("histogram.bin_width", 0), "plain", "histogram.bin_width"),
    "negative bin width": (_set("histogram.bin_width", -1.2), "plain", "histogram.bin_width"),
    "huge offset": (_set("histogram.offset", 10**6), "plain", "histogram.offset"),
    "fractional offset": (_set("histogram.offset", 1.5), "plain", "histogram.offset"),
    "negative exceptions": (_set("exceptions", {"KeyError": -1}), "plain", "exceptions.KeyError"),
    "more errors than calls": (_more_errors_than_calls, "plain", "exceptions"),
    "errors disagree": (_set("errors", 99), "plain", "errors"),
    "exceptions as a list": (_set("exceptions", []), "plain", "exceptions"),
    "no calls": (_set("calls", DELETE), "plain", "calls"),
    "no histogram": (_set("histogram", DELETE), "plain", "histogram"),
    "no zeros": (_set("histogram.zeros", DELETE), "plain", "histogram.zeros"),
    "no sites": (_set("caller.sites", DELETE), "plain", "caller.sites"),
    "caller a string": (_set("caller", "t.caller"), "plain", "caller"),
    "site line a string": (_set("caller.sites.0.line", "12"), "sited", "caller.sites[0].line"),
    "site without a name": (_set("caller.sites.0.name", DELETE), "sited", "caller.sites[0].name"),
    "caller and sites": (_set("caller.function_id", "t.other"), "sited", "caller"),
    "overflow with a flow": (_set("flow_id", "a"), "overflow", "overflow"),
    "overflow a string": (_set("overflow", "yes"), "overflow", "overflow"),
    "mean a string": (_set("mean_ns", "fast"), "plain", "mean_ns"),
}


@pytest.fixture
def document(records, overflowed):
    """A valid document of hand-made records and those of a real collection past the key limit."""
    return json.loads(to_json(records + overflowed, window=WINDOW))


def _index_of(document, kind):
    for index, item in enumerate(document["records"]):
        sited = bool(item["caller"]["sites"])
        if (kind == "overflow") == item["overflow"] and (kind != "sited" or sited) and index > 0:
            return index
    raise AssertionError("no %s record past the first" % kind)


@pytest.mark.parametrize("change, kind, field", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_records_are_refused_by_index_and_field(document, change, kind, field):
    index = _index_of(document, kind)
    change(document["records"][index])
    with pytest.raises(ValueError) as refused:
        from_json(json.dumps(document))
    assert str(refused.value).startswith("report record %d, %s" % (index, field)), refused.value
    # The parsed form is checked alike.
    with pytest.raises(ValueError, match="report record %d, " % index):
        from_json(document)


@pytest.mark.parametrize(
    "document, message",
    [
        ([], "a JSON object, not an array"),
        ({"schema_version": SCHEMA_VERSION}, "no records"),
        ({"schema_version": SCHEMA_VERSION, "records": {}}, "records are an array, not an object"),
        ({"schema_version": SCHEMA_VERSION, "records": [3]}, "report record 0: must be an object, not 3"),
    ],
    ids=["array", "no records", "records an object", "record a number"],
)
def test_hostile_documents_are_refused(document, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        from_json(json.dumps(document))


def test_minimal_record_reads_back():
    # Only the fields read; the derived ones are not needed.
    item = {
        "function_id": "t.min", "caller": {"function_id": None, "sites": []}, "flow_id": None,
        "overflow": False, "calls": 3, "total_ns": 30, "squared_ns": 300.0, "exceptions": {"E": 1},
        "histogram": {"bin_width": 1.2, "offset": 12, "counts": [1, 0, 1], "zeros": 1},
    }
    (record,) = from_json({"schema_version": SCHEMA_VERSION, "records": [item]})
    assert record == Record(
        "t.min", (), None, calls=3, total_ns=30, squared_ns=300.0, exceptions=(("E", 1),),
        histogram=Histogram(1.2, 12, (1, 0, 1), 1),
    )


# Ids that a table shows alike (it replaces what it cannot print) and that
# the JSON form keeps apart: control characters, line and paragraph
# separators, and a lone surrogate (an id decoded from bytes that were not
# UTF-8).
DISTINCT_IDS = ["a\tb", "a\nb", "a\x00b", "a?b", "a\x1b[31mb", "a\u2028b", "a\udcffb", "a\\u0000b"]


def test_json_keeps_every_id_apart_and_reads_them_back_exactly():
    from zel_sdk._records import CallSite

    from .common import make

    records = [
        make(fid, 100 * (i + 1), 30, [1], caller=DISTINCT_IDS[-1 - i], flow=fid, exceptions=((fid, 1),))
        for i, fid in enumerate(DISTINCT_IDS)
    ]
    sites = (CallSite("n\x00ame", "/tmp/f\udcffile.py", 3),)
    records.append(make("by.sites", 5, 30, [1], caller=sites, flow=None))
    text = to_json(records, window=WINDOW)
    text.encode("utf-8")  # writable to a file as it is
    document = json.loads(text)
    assert sorted(f["function_id"] for f in document["functions"]) == sorted(DISTINCT_IDS + ["by.sites"])
    back = by_id(from_json(text))
    assert len(back) == len(records)
    for record in records:
        read = back[record.function_id]
        assert (read.caller, read.flow_id, read.exceptions) == (record.caller, record.flow_id, record.exceptions)
