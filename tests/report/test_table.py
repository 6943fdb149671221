"""The table for a terminal: rows, order, histograms, fitting, text and numbers."""

import io
import math
import os
import re
import socket
import sys
import time

import pytest

from zel_sdk.report import BARS, SORT_KEYS, duration, render, sparkline, summarize

from .common import WINDOW, by_id, make, table


def test_one_row_per_function_sorted_by_total(records):
    split = records + [make("t.middle", 3_000_000, 71, [2], caller="t.other")]
    _, header, rows = table(render(split, window=WINDOW, width=0))
    assert header[:8] == ["function", "calls", "total", "self", "mean", "p50", "p90", "p99"]
    assert [row.split()[0] for row in rows] == ["t.large", "t.middle", "t.small"]
    middle = next(row for row in rows if row.startswith("t.middle"))
    summary = by_id(summarize(split))["t.middle"]
    cells = [str(summary.calls), duration(summary.total_ns), duration(summary.self_ns), duration(summary.mean_ns)]
    cells += [duration(summary.quantile(q)) for q in (0.5, 0.9, 0.99)]
    assert middle.split()[1:8] == cells
    assert "3 (2 ValueError, 1 KeyError)" in middle


def test_recursive_calls_show_all_and_outermost(program):
    records, _ = program
    text = render(records, width=0, window=WINDOW)
    fib = next(row for row in table(text)[2] if row.startswith("t.fib "))
    summary = by_id(summarize(records))["t.fib"]
    assert fib.split()[1] == "%d/%d" % (summary.calls, summary.outermost_calls)
    assert fib.split()[2] == duration(summary.total_ns)


def test_by_caller_gives_one_row_per_record(records):
    _, header, rows = table(render(records, by="caller", window=WINDOW, width=0))
    assert header[:5] == ["function", "caller", "flow", "calls", "total"]
    assert "self" not in header
    assert len(rows) == len(records)
    small = next(row for row in rows if row.startswith("t.small"))
    assert "main (app.py:12)" in small and "flow-1" in small


def test_overflow_records_are_labelled(records, overflowed):
    _, _, rows = table(render(records + overflowed, by="caller", window=WINDOW, width=0))
    (row,) = [row for row in rows if row.startswith("t.many") and "over key limit" in row]
    assert row.count("(over key limit)") == 2
    _, _, rows = table(render(overflowed, by="flow", window=WINDOW, width=0))
    assert sorted(row.split()[1] for row in rows) == ["(over", "a", "b"]


@pytest.mark.parametrize("key", SORT_KEYS)
def test_sort_orders(program, key):
    records, _ = program
    summaries = summarize(records)
    value = {
        "total": lambda s: s.total_ns, "self": lambda s: s.self_ns, "calls": lambda s: s.calls,
        "mean": lambda s: s.mean_ns, "p50": lambda s: s.quantile(0.5), "p90": lambda s: s.quantile(0.9),
        "p99": lambda s: s.quantile(0.99), "errors": lambda s: s.errors, "function": lambda s: s.function_id,
    }[key]
    shown = [row.split()[0] for row in table(render(records, sort=key, width=0, window=WINDOW))[2]]
    values = [value(by_id(summaries)[name]) for name in shown]
    assert values == sorted(values, reverse=key != "function")
    assert sorted(shown) == sorted(s.function_id for s in summaries)


def test_top_keeps_the_first_rows(program):
    records, _ = program
    everything = table(render(records, width=0, window=WINDOW))[2]
    text = render(records, top=2, width=0, window=WINDOW)
    # The same rows; the histogram's scale is that of the rows shown.
    assert [row.split()[:9] for row in table(text)[2]] == [row.split()[:9] for row in everything[:2]]
    assert "%d more rows not shown" % (len(everything) - 2) in text


def test_histograms_share_one_decade_scale(records):
    text = render(records, width=0, window=WINDOW)
    header_line, header, rows = table(text)
    low, high = header[-2], header[-1]
    assert re.fullmatch(r"1(0*)(ns|µs|ms|s)", low) and re.fullmatch(r"1(0*)(ns|µs|ms|s)", high)
    start = header_line.index(low)
    width = header_line.rindex(high) + len(high) - start
    decades = math.log10(_ns(high) / _ns(low))
    assert decades == int(decades) and width % decades == 0
    per_decade = width / decades
    assert "%d bars per decade" % per_decade in text
    for row in rows:
        record = next(r for r in records if row.startswith(r.function_id + " "))
        drawn = [i for i, ch in enumerate(row[start : start + width]) if ch != " "]
        # Each bucket's bar sits where its middle falls on the shared axis.
        expected = sorted({
            int((math.log10(1.2) * (record.histogram.offset + i + 0.5) - math.log10(_ns(low))) * per_decade)
            for i, count in enumerate(record.histogram.counts) if count
        })
        assert drawn == expected, row


def _ns(label):
    number, unit = re.fullmatch(r"(\d+)(ns|µs|us|ms|s)", label).groups()
    return int(number) * {"ns": 1, "µs": 1e3, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def test_scale_is_the_same_for_nearby_durations(records):
    # Other runs of the same program differ a little: the axis stays.
    shifted = [make(r.function_id, r.total_ns, r.histogram.offset + 1, r.histogram.counts) for r in records]
    assert table(render(records, width=0, window=WINDOW))[1][-2:] == table(render(shifted, width=0, window=WINDOW))[1][-2:]


@pytest.mark.parametrize("width", [40, 60, 80, 100, 120, 160])
@pytest.mark.parametrize("by", ["function", "caller"])
def test_table_fits_the_width(program, width, by):
    records, _ = program
    text = render(records, by=by, width=width, window=WINDOW)
    assert max(len(line) for line in text.splitlines()) <= width
    _, header, rows = table(text)
    assert header[0] == "function" and "calls" in header and "total" in header
    assert len(rows) == len(render(records, by=by, width=0, window=WINDOW).split("\n\n")[1].splitlines()) - 1
    if "histogram" not in text:
        assert "left out to fit %d columns" % width in text


def test_width_from_the_terminal(program, monkeypatch):
    records, _ = program
    monkeypatch.setenv("COLUMNS", "70")
    assert max(len(line) for line in render(records, window=WINDOW).splitlines()) <= 70


def test_long_names_are_cut_from_the_left(records):
    long = make("service." + "deep." * 20 + "handler", 1_000, 30, [1])
    _, _, rows = table(render([long], width=60, window=WINDOW))
    assert rows[0].split()[0].startswith("…") and rows[0].split()[0].endswith("deep.handler")


def test_ascii_output(records):
    text = render(records, ascii=True, width=0, window=WINDOW)
    text.encode("ascii")
    rows = table(text)[2]
    assert any("us" in row for row in rows)
    assert "1.00us" == duration(1000, ascii=True)


def test_ascii_when_stdout_cannot_encode(records, monkeypatch):
    stream = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    monkeypatch.setattr(sys, "stdout", stream)
    render(records, width=0, window=WINDOW).encode("ascii")
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(io.BytesIO(), encoding="utf-8"))
    assert any(bar in render(records, width=0, window=WINDOW) for bar in BARS)


def test_header_says_what_and_when(records):
    text = render(records, window=WINDOW, argv=["app.py", "--fast"], width=0)
    head = text.split("\n\n")[0]
    assert "process %d on %s: app.py --fast" % (os.getpid(), socket.gethostname()) in head
    assert "times: inclusive, wall clock, in ns: whole calls, the monitored calls they made included" in head
    assert "outermost" in head
    start = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(WINDOW[0]))
    end = time.strftime("%H:%M:%S", time.localtime(WINDOW[1]))
    assert "window: %s to %s" % (start, end) in head and "(3.5 s)" in head
    assert "lost" not in head


@pytest.mark.parametrize(
    "options, message",
    [
        ({"by": "module"}, "by must be one of"),
        ({"sort": "name"}, "sort must be one of"),
        ({"sort": "self", "by": "caller"}, "needs by='function' or by='flow'"),
        ({"top": 0}, "top must be"),
        ({"top": "3"}, "top must be"),
        ({"lost_calls": -1}, "lost_calls"),
        ({"lost_calls": 1.5}, "lost_calls"),
        ({"lost_calls": True}, "lost_calls"),
        ({"width": -1}, "width must be"),
        ({"width": 80.0}, "width must be"),
    ],
)
def test_bad_options(records, options, message):
    with pytest.raises(ValueError, match=message):
        render(records, **options)


# ----------------------------------------------------------------- numbers


@pytest.mark.parametrize(
    "ns, text",
    [
        (0, "0ns"), (7, "7ns"), (999, "999ns"), (999.7, "1.00µs"), (1_000, "1.00µs"), (65_432, "65.4µs"),
        (99_960, "100µs"), (2.5e6, "2.50ms"), (999_999_999, "1.00s"), (3e9, "3.00s"), (7.2e12, "7200s"),
        (9.996, "10ns"), (99.6, "100ns"), (9_996, "10.0µs"), (math.nan, "-"),
    ],
)
def test_duration(ns, text):
    assert duration(ns) == text
    if not math.isnan(ns):
        number, unit = re.fullmatch(r"([\d.]+)(ns|µs|ms|s)", text).groups()
        assert float(number) * {"ns": 1, "µs": 1e3, "ms": 1e6, "s": 1e9}[unit] == pytest.approx(ns, rel=0.006, abs=0.5)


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
