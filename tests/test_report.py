"""The report: per-function summaries, the terminal table and the JSON form."""

import io
import json
import math
import os
import re
import socket
import sys
import time

import pytest

import zel_sdk
from zel_sdk import CallSite, Record, collect, merge, monitored, native
from zel_sdk._histogram import Histogram
from zel_sdk._hub import HUB
from zel_sdk.report import (
    BARS,
    SCHEMA_VERSION,
    SORT_KEYS,
    duration,
    from_json,
    render,
    sparkline,
    summarize,
    to_json,
)

WINDOW = (1_700_000_000.25, 1_700_000_003.75)


def make(function_id, total_ns, offset, counts, caller="t.caller", flow="flow-1", exceptions=()):
    calls = sum(counts) + 1  # one call of zero duration each
    return Record(
        function_id,
        caller,
        flow,
        calls=calls,
        total_ns=total_ns,
        squared_ns=float(total_ns) ** 2 / calls,
        exceptions=exceptions,
        histogram=Histogram(offset=offset, counts=tuple(counts), zeros=1),
    )


@pytest.fixture
def records():
    """Records of three functions, in an order other than that of their totals."""
    return [
        make("t.middle", 5_000_000, 70, [1, 0, 3], exceptions=(("KeyError", 1), ("ValueError", 2))),
        make("t.small", 40_000, 30, [2, 5, 1], caller=(CallSite("main", "/src/app.py", 12),)),
        make("t.large", 9_000_000_000, 110, [4, 4]),
    ]


@pytest.fixture
def overflowed():
    """Records of a real ``collect()`` past the key limit: ``t.many`` called
    on five flows with room for two keys, so that its overflow record holds
    the calls of the other three."""

    @monitored("t.many")
    def many():
        pass

    HUB.key_limit = 2
    for flow_id in ["a", "b", "c", "d", "e"]:
        with zel_sdk.flow(flow_id):
            many()
    records = collect()
    assert sorted((r.overflow, r.calls) for r in records) == [(False, 1), (False, 1), (True, 3)]
    return records


def table(text):
    """The header cells and the rows of a rendered table, split on runs of
    two or more spaces."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("function "))
    header = re.split(r"\s{2,}", lines[start].strip())
    rows = []
    for line in lines[start + 1 :]:
        if not line:
            break
        rows.append(line)
    return lines[start], header, rows


# ----------------------------------------------------------------- measured records


@pytest.fixture
def program():
    """Records of real nested and recursive monitored calls, and the wall
    time of the outermost call of ``fib``."""

    @monitored("t.fib")
    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    @monitored("t.leaf")
    def leaf(n):
        return sum(range(n))

    @monitored("t.ping")
    def ping(n):
        return leaf(50) + (pong(n - 1) if n else 0)

    @monitored("t.pong")
    def pong(n):
        return ping(n - 1) if n else leaf(10)

    @monitored("t.outer")
    def outer():
        fib(6)
        ping(5)
        return leaf(1000) + leaf(2000)

    def unmonitored_layer(depth):
        # Enough plain frames that the inner call is filed under them.
        return unmonitored_layer(depth - 1) if depth else leaf(5)

    @monitored("t.far")
    def far():
        return unmonitored_layer(5)

    started = time.perf_counter_ns()
    fib(16)
    elapsed = time.perf_counter_ns() - started
    for _ in range(3):
        outer()
    far()
    return collect(), elapsed


def by_id(items):
    return {item.function_id: item for item in items}


def test_outermost_total_counts_recursion_once(program):
    records, elapsed = program
    fib_records = [r for r in records if r.function_id == "t.fib"]
    summary = by_id(summarize(records))["t.fib"]

    outermost = [r for r in fib_records if r.caller != "t.fib"]
    assert summary.total_ns == sum(r.total_ns for r in outermost)
    assert summary.outermost_calls == sum(r.calls for r in outermost) == 4  # fib(16) and three fib(6)
    assert summary.calls == sum(r.calls for r in fib_records)
    # Every level of the recursion holds the time of the levels below it:
    # adding up all records counts the same time many times over.
    assert summary.total_ns < sum(r.total_ns for r in fib_records)
    standalone = next(r for r in outermost if not isinstance(r.caller, str))
    assert standalone.total_ns <= elapsed < sum(r.total_ns for r in fib_records)
    assert summary.mean_ns == pytest.approx(summary.total_ns / 4)
    expected = outermost[0].histogram
    for record in outermost[1:]:
        expected = expected.merge(record.histogram)
    assert summary.histogram == expected


def test_self_time_is_less_the_direct_monitored_calls(program):
    records, _ = program
    summaries = by_id(summarize(records))
    for function_id, summary in summaries.items():
        own = sum(r.total_ns for r in records if r.function_id == function_id)
        callees = sum(r.total_ns for r in records if r.caller == function_id)
        assert summary.self_ns == own - callees >= 0, function_id
    outer = summaries["t.outer"]
    assert 0 < outer.self_ns < outer.total_ns
    # Mutual recursion is not direct: ping's total keeps the inner pings.
    pings = [r for r in records if r.function_id == "t.ping"]
    assert summaries["t.ping"].total_ns == sum(r.total_ns for r in pings)


def test_self_times_add_up_to_the_time_of_the_outermost_calls(program):
    records, _ = program
    # Each nanosecond of a top-level call is some function's own time once.
    top_level = sum(r.total_ns for r in records if not isinstance(r.caller, str))
    assert sum(s.self_ns for s in summarize(records)) == top_level


def test_a_call_filed_under_plain_frames_stays_in_its_callers_self_time(program):
    records, _ = program
    far_leaf = [r for r in records if r.function_id == "t.leaf" and not isinstance(r.caller, str)]
    assert [site.name for site in far_leaf[0].caller] == ["unmonitored_layer"] * 4
    far = by_id(summarize(records))["t.far"]
    assert far.self_ns == far.total_ns


def test_flows_summarised_apart():
    @monitored("t.flowed")
    def flowed(n):
        return inner(n)

    @monitored("t.flowed.inner")
    def inner(n):
        return sum(range(n))

    for flow, count in (("a", 2), ("b", 3), (None, 1)):
        native.set_flow_id(flow)
        for _ in range(count):
            flowed(100)
    native.set_flow_id(None)
    records = collect()
    summaries = {(s.function_id, s.flow_id): s for s in summarize(records, by_flow=True)}
    for flow, count in (("a", 2), ("b", 3), (None, 1)):
        outer = summaries[("t.flowed", flow)]
        assert outer.calls == count
        inner_total = sum(r.total_ns for r in records if r.function_id == "t.flowed.inner" and r.flow_id == flow)
        assert outer.self_ns == outer.total_ns - inner_total
    whole = by_id(summarize(records))["t.flowed"]
    assert whole.flow_id is None and whole.calls == 6


def test_summaries_of_merged_collections_agree(program):
    records, _ = program
    half = len(records) // 2
    assert summarize(merge(records[:half], records[half:])) == summarize(records)


# ----------------------------------------------------------------- the table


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


# ----------------------------------------------------------------- JSON

RECORD_TYPES = {
    "function_id": str, "caller": dict, "flow_id": (str, type(None)), "overflow": bool, "calls": int,
    "total_ns": int, "squared_ns": float, "mean_ns": float, "std_ns": float, "p50_ns": float,
    "p90_ns": float, "p99_ns": float, "errors": int, "exceptions": dict, "histogram": dict,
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
        assert set(item["histogram"]) == {"bin_width", "offset", "counts", "zeros"}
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
