"""Per-function summaries of real nested, recursive and flowed calls."""

import pytest

from zel_sdk import collect, merge, monitored, native
from zel_sdk.report import summarize

from .common import by_id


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
    # Recursion through another function (ping calls pong calls ping) is
    # counted once too: ping's total is its outermost calls', those of outer.
    pings = [r for r in records if r.function_id == "t.ping"]
    outermost = [r for r in pings if r.caller == "t.outer"]
    assert summaries["t.ping"].total_ns == sum(r.total_ns for r in outermost) < sum(r.total_ns for r in pings)
    assert summaries["t.ping"].outermost_calls == 3
    assert all(r.nested_calls == r.calls for r in pings if r.caller == "t.pong")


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
