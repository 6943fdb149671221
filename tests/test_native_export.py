"""Handing statistics out in bulk: take and read. (The key limit and lost
calls are the accounting's: test_accounting.py.)"""

import pytest

from zel_sdk import native

from helpers import FILING_HOOKS, drain, filing_in, filing_with_hook, single


def test_constants_describe_the_keys(fns):
    assert native.MAX_CALLERS == 4
    assert native.LONG_KEY_LENGTH == 2 + 3 * native.MAX_CALLERS
    fns["run_with"]("fid")
    key, _ = single(drain())
    assert len(key) == native.LONG_KEY_LENGTH


# -- take_aggregations -----------------------------------------------------


def test_take_hands_out_the_active_dict_and_forgets_it(call):
    call("a")
    first = native.take_aggregations()
    assert [key[0] for key in first] == ["a"]
    call("b")
    second = native.take_aggregations()
    assert [key[0] for key in second] == ["b"]
    # Neither comes back: later calls never land in what was taken.
    for _ in range(3):
        call("a")
        native.get_and_swap_aggregations()
    assert first["a", "runner", None].total_calls == 1
    assert native.take_aggregations() is not first


@pytest.mark.parametrize("place, hook, nth", FILING_HOOKS)
def test_call_under_way_when_taken_lands_in_the_new_dict(call, lost, place, hook, nth):
    taken = []
    with filing_in(place):
        fid = filing_with_hook(call, hook, nth, lambda: taken.append(native.take_aggregations()))
        call(fid)
    (taken,) = taken
    # Whatever the taken dict holds of the call was never counted into: at
    # most a record made for it before it moved on, with no call in it. (With
    # comparisons, it holds the record of the id compared with.)
    assert all(agg.total_calls == 0 for key, agg in taken.items() if key[0] is fid)
    assert [row[0][0] is fid for row in native.read_aggregations(taken)] == (
        [False] if hook == "eq" else []
    )
    key, agg = single(native.take_aggregations())
    assert key[0] is fid and agg.total_calls == 1
    assert lost() == 0


def test_swap_keeps_its_old_behaviour_beside_take(call):
    call("a")
    swapped = native.get_and_swap_aggregations()
    native.get_and_swap_aggregations()
    call("a")  # the swapped dict is active again and accumulates
    assert swapped["a", "runner", None].total_calls == 2


# -- read_aggregations -----------------------------------------------------


def test_rows_carry_what_the_records_hold(call):
    call("a")
    call("a", ValueError("x"))
    call("b", KeyError("y"))
    taken = native.take_aggregations()
    rows = {row[0]: row for row in native.read_aggregations(taken)}
    assert set(rows) == set(taken)
    for key, agg in taken.items():
        row_key, calls, total, squared, exceptions, shift, counts, *nested = rows[key]
        assert row_key is key
        assert (calls, total, squared) == (agg.total_calls, agg.total_time, agg.total_squared_time)
        assert exceptions == agg.exceptions and exceptions is not agg.exceptions
        assert (shift, list(counts)) == (agg.sketch_data.index_shift, agg.sketch_data.data)
        # No call was made inside another of its function: none is nested.
        assert nested == [0, 0, 0.0, 0, ()] and agg.nested_sketch is None
    assert rows["a", "runner", None][4] == {"ValueError": 1}


def test_rows_skip_and_clean_what_python_changed(call):
    call("kept")
    call("damaged")
    call("no-sketch")
    taken = native.take_aggregations()
    taken["foreign"] = object()
    taken["empty"] = native.Aggregation()
    damaged = taken["damaged", "runner", None]
    damaged.sketch_data.data = ["not", "counts"]
    damaged.exceptions = {"Name": 2, 3: 4, "Bad": "count"}
    taken["no-sketch", "runner", None].sketch_data = None
    rows = {row[0][0]: row for row in native.read_aggregations(taken)}
    assert set(rows) == {"kept", "damaged", "no-sketch"}
    assert rows["damaged"][4:7] == ({"Name": 2}, 0, ())
    assert rows["no-sketch"][5:7] == (0, ())
    assert rows["kept"][6] != ()


@pytest.mark.parametrize("bad", [None, [], "dict"])
def test_read_needs_a_dict(bad):
    with pytest.raises(TypeError, match="Expected a dict"):
        native.read_aggregations(bad)
