"""The terminal table and the JSON form of records."""

import json
import math

import pytest

from zel_sdk import CallSite, Record
from zel_sdk._histogram import Histogram
from zel_sdk.report import BARS, duration, render, sparkline, to_json


def make(function_id, total_ns, offset, counts, caller="t.caller", exceptions=()):
    calls = sum(counts) + 1  # one call of zero duration each
    return Record(
        function_id,
        caller,
        "flow-1",
        calls=calls,
        total_ns=total_ns,
        squared_ns=float(total_ns) ** 2 / calls,
        exceptions=exceptions,
        histogram=Histogram(offset=offset, counts=tuple(counts), zeros=1),
    )


@pytest.fixture
def records():
    """Records in an order other than that of their total times."""
    return [
        make("t.middle", 5_000_000, 70, [1, 0, 3], exceptions=(("KeyError", 1), ("ValueError", 2))),
        make("t.small", 40_000, 30, [2, 5, 1], caller=(CallSite("main", "/src/app.py", 12),)),
        make("t.large", 9_000_000_000, 110, [4, 4]),
    ]


def data_rows(text, count):
    lines = text.splitlines()
    assert lines[0].split()[:3] == ["function", "caller", "flow"]
    return lines[1 : 1 + count]


def test_rows_sorted_by_total_time(records):
    rows = data_rows(render(records), len(records))
    expected = sorted(records, key=lambda r: r.total_ns, reverse=True)
    assert [row.split()[0] for row in rows] == [r.function_id for r in expected]


def test_row_shows_the_statistics_in_column_order(records):
    rows = {row.split()[0]: row for row in data_rows(render(records), len(records))}
    for record in records:
        row = rows[record.function_id]
        cells = [str(record.calls), duration(record.total_ns), duration(record.mean_ns)]
        cells += [duration(record.quantile(q)) for q in (0.5, 0.9, 0.99)] + [str(record.errors)]
        position = 0
        for cell in cells:
            found = row.find(" " + cell, position)
            assert found >= 0, (cell, row)
            position = found + len(cell)
    assert "main (app.py:12)" in rows["t.small"]


def test_histograms_share_one_scale(records):
    lines = render(records, width=200).splitlines()
    start = lines[0].index("histogram")
    lowest = min(r.histogram.offset for r in records)
    by_id = {r.function_id: r for r in records}
    # Wide enough for one bucket per bar: each bar sits at its bucket.
    for row in lines[1 : 1 + len(records)]:
        histogram = by_id[row.split()[0]].histogram
        drawn = [i for i, ch in enumerate(row[start:]) if ch != " "]
        assert drawn == [histogram.offset - lowest + i for i, c in enumerate(histogram.counts) if c]


@pytest.mark.parametrize(
    "counts, width",
    [([1, 0, 8], 10), ([3], 1), (list(range(50)), 24), ([0, 5, 0, 0, 5, 1], 2), ([], 8)],
)
def test_sparkline(counts, width):
    line = sparkline(counts, width)
    assert len(line) <= width
    group = -(-len(counts) // width) if counts else 1
    sums = [sum(counts[i : i + group]) for i in range(0, len(counts), group)]
    assert len(line) == len(sums)
    for bar, total in zip(line, sums):
        assert (bar == " ") == (total == 0)
        if total:
            # Eight heights, the largest count full, each a fraction of it.
            height = BARS.index(bar) + 1
            assert (height - 1) / 8 < total / max(sums) <= height / 8


@pytest.mark.parametrize("ns", [0, 7, 999, 999.7, 1_000, 65_432, 2.5e6, 999_999_999, 3e9, 7.2e12])
def test_duration_reads_back(ns):
    number, unit = duration(ns).split()
    scale = {"ns": 1, "µs": 1e3, "ms": 1e6, "s": 1e9}[unit]
    assert 1 <= float(number) < 1000 or unit in ("ns", "s")
    assert float(number) * scale == pytest.approx(ns, rel=0.05, abs=0.5)


def test_duration_of_nothing():
    assert duration(math.nan) == "-"


def test_json_has_every_statistic(records):
    parsed = json.loads(to_json(records))
    expected = sorted(records, key=lambda r: r.total_ns, reverse=True)
    assert [item["function_id"] for item in parsed] == [r.function_id for r in expected]
    for item, record in zip(parsed, expected):
        assert item["calls"] == record.calls
        assert item["total_ns"] == record.total_ns
        assert item["mean_ns"] == pytest.approx(record.mean_ns)
        assert item["std_ns"] == pytest.approx(record.std_ns)
        assert item["p50_ns"] == pytest.approx(record.quantile(0.5))
        assert item["p99_ns"] == pytest.approx(record.quantile(0.99))
        assert item["exceptions"] == dict(record.exceptions)
        assert item["zero_calls"] == 1
        assert [tuple(bucket) for bucket in item["buckets"]] == list(record.buckets)
    by_id = {item["function_id"]: item for item in parsed}
    assert by_id["t.middle"]["caller"] == "t.caller"
    assert by_id["t.small"]["caller"] == [{"name": "main", "filename": "/src/app.py", "firstlineno": 12}]


def test_nothing_to_report():
    assert json.loads(to_json([])) == []
    assert render([]).strip()
