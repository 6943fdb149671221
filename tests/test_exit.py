"""What Monitor.__exit__ folds into the aggregations."""

import math
import sys

import pytest

from zel_sdk import native

from helpers import (
    MONITORED_SOURCE,
    EqualFlow,
    References,
    Token,
    active_dict,
    drain,
    fresh_functions,
    single,
    unique_str,
    with_failing_allocation,
)


class TestCounts:
    def test_first_call_creates_the_aggregation(self, fns):
        fid, flow = unique_str("fid"), Token("flow")
        native.set_flow_id(flow)
        t0 = native.get_time()
        fns["run_with"](fid)
        t1 = native.get_time()
        key, agg = single(drain())
        assert key[:2] == (fid, flow)
        assert agg.total_calls == 1
        assert 0 < agg.total_time <= t1 - t0
        assert agg.total_squared_time == float(agg.total_time) * float(agg.total_time)
        assert agg.exceptions == {}
        sketch = agg.sketch_data
        assert type(sketch) is native.SketchData
        assert sketch.data == [1]
        assert sketch.index_shift == math.floor(math.log(agg.total_time) / math.log(1.2))
        assert agg.function_id is fid
        assert agg.flow_id is flow
        assert agg.code_obj is fns["run_with"].__code__
        assert agg.caller_function_id is None
        assert agg.callers[0] is sys._getframe().f_code

    def test_same_key_adds_and_keeps_first_identity(self, fns):
        other = fresh_functions(MONITORED_SOURCE)
        fid_a = unique_str("same")
        fid_b = "".join([fid_a[:2], fid_a[2:]])
        flow_a, flow_b = EqualFlow("f"), EqualFlow("f")
        assert fid_a == fid_b and fid_a is not fid_b

        native.set_flow_id(flow_a)
        fns["run_with"](fid_a)
        active = active_dict()
        (key, agg), = active.items()
        first_time = agg.total_time

        native.set_flow_id(flow_b)
        other["run_with"](fid_b)
        assert list(active) == [key]
        assert active[key] is agg
        assert agg.total_calls == 2
        second_time = agg.total_time - first_time
        assert second_time > 0
        assert agg.total_squared_time == float(first_time) * first_time + float(second_time) * second_time
        assert sum(agg.sketch_data.data) == 2
        assert agg.function_id is fid_a
        assert agg.flow_id is flow_a
        assert agg.code_obj is fns["run_with"].__code__

    def test_repeated_exit_measures_from_the_same_start(self, fns):
        seen = {}

        def action(m):
            m.__enter__()
            seen["after_entry"] = native.get_time()
            # Let the clock move on so that the first duration is not tiny.
            while native.get_time() - seen["after_entry"] < 1000000:
                pass
            m.__exit__(None, None, None)
            seen["active"] = active_dict()
            (seen["agg"],) = seen["active"].values()
            seen["first"] = seen["agg"].total_time
            seen["before_exit"] = native.get_time()
            m.__exit__(None, None, None)

        fns["run_manual"](unique_str("fid"), action)
        agg, first = seen["agg"], seen["first"]
        second = agg.total_time - first
        assert agg.total_calls == 2
        assert second >= first
        assert second >= seen["before_exit"] - seen["after_entry"]
        assert agg.total_squared_time == float(first) * first + float(second) * second
        assert sum(agg.sketch_data.data) == 2

    def test_exit_while_disabled_then_enabled(self, fns):
        def action(m):
            m.__enter__()
            native.set_zel_running_mode(0)
            assert m.__exit__(None, None, None) is None
            assert drain() == {}
            native.set_zel_running_mode(1)
            m.__exit__(None, None, None)

        fns["run_manual"](unique_str("fid"), action)
        assert single(drain())[1].total_calls == 1


class SwapOnFirstHash:
    """A function id whose first hashing swaps the aggregation dictionaries."""

    def __init__(self):
        self.swapped = None

    def __hash__(self):
        if self.swapped is None:
            self.swapped = native.get_and_swap_aggregations()
        return 1

    def __eq__(self, other):
        return self is other


class TestActiveDictionary:
    def test_swap_sends_later_calls_to_the_new_active_dict(self, fns):
        fid = unique_str("fid")
        fns["run_with"](fid)
        first = native.get_and_swap_aggregations()
        (key, agg_first), = first.items()
        fns["run_with"](fid)
        assert agg_first.total_calls == 1
        second = native.get_and_swap_aggregations()
        assert second is not first
        assert list(second) == [key]
        assert second[key] is not agg_first
        assert second[key].total_calls == 1
        # The first dictionary is active again and accumulates into its entries.
        fns["run_with"](fid)
        assert first[key] is agg_first
        assert agg_first.total_calls == 2

    def test_new_aggregation_goes_to_the_dict_active_at_insertion(self, fns):
        fid = SwapOnFirstHash()
        fns["run_with"](fid)
        # The lookup ran in the dictionary that the hash swapped out; the new
        # aggregation went into the one active afterwards.
        assert fid.swapped == {}
        key, agg = single(drain())
        assert key[0] is fid
        assert agg.total_calls == 1

    @pytest.mark.parametrize("foreign", [object(), None, 7], ids=["object", "None", "int"])
    def test_foreign_value_under_the_key_is_left_alone(self, fns, runner, foreign):
        fid = unique_str("fid")
        runner(fns["run_with"], fid)
        active = active_dict()
        (key,) = active
        active[key] = foreign
        runner(fns["run_with"], fid)
        assert sys.exc_info() == (None, None, None)
        assert active == {key: foreign}

    def test_aggregation_made_from_python_under_the_key(self, fns, runner):
        fid = unique_str("fid")
        runner(fns["run_with"], fid)
        active = active_dict()
        (key,) = active
        bare = native.Aggregation()
        active[key] = bare
        runner(fns["run_with"], fid, ValueError("x"))
        assert active[key] is bare
        assert bare.total_calls == 1
        assert bare.total_time > 0
        assert bare.sketch_data is None


class ReinitOnHash:
    """A function id that re-initialises its monitor when first hashed."""

    def __init__(self, holder):
        self.holder = holder
        self.done = False

    def __hash__(self):
        if not self.done:
            self.done = True
            self.holder.pop("m").__init__("replacement")
        return 7

    def __eq__(self, other):
        return self is other


class TestCodeRunByExit:
    def test_monitor_reinitialised_during_its_exit(self, fns):
        holder = {}
        fid = ReinitOnHash(holder)

        def action(m):
            holder["m"] = m
            m.__enter__()
            m.__exit__(None, None, None)
            # Bound anew and never entered since: nothing more to account.
            m.__exit__(None, None, None)

        with References(fid) as refs:
            fns["run_manual"](fid, action)
            assert fid.done
            key, agg = single(drain())
            assert key[0] is fid and agg.function_id is fid
            assert agg.total_calls == 1
            del key, agg
            # The new binding is to the frame of __hash__, part of a frame
            # cycle, which the count's collection frees.
            assert refs.gained() == [0]


class Renamed(type):
    """Metaclass whose classes report a __name__ of their own choosing."""

    @property
    def __name__(cls):
        return cls.reported


def reporting(name):
    return Renamed("Reporting", (Exception,), {"reported": name})


class NameText(str):
    """A str subclass as a __name__."""


class LocalValueError(Exception):
    pass


LocalValueError.__name__ = "ValueError"


class TestExceptions:
    @pytest.mark.parametrize(
        "raised, expected",
        [
            ([ValueError], {"ValueError": 1}),
            ([ValueError, ValueError], {"ValueError": 2}),
            ([ValueError, None, KeyError], {"ValueError": 1, "KeyError": 1}),
            ([ValueError, LocalValueError], {"ValueError": 2}),
            ([KeyboardInterrupt], {"KeyboardInterrupt": 1}),
            ([reporting("Chosen")], {"Chosen": 1}),
            ([reporting(42)], {"42": 1}),
            ([reporting(NameText("Sub"))], {"Sub": 1}),
            ([reporting(None)], {}),
        ],
        ids=[
            "one",
            "two",
            "mixed",
            "same-name",
            "base-exception",
            "metaclass-name",
            "int-name",
            "str-subclass-name",
            "none-name",
        ],
    )
    def test_counted_by_name(self, fns, raised, expected):
        for exc_type in raised:
            if exc_type is None:
                fns["run_with"]("fid")
                continue
            exc = exc_type("boom")
            with pytest.raises(BaseException) as caught:
                fns["run_with"]("fid", exc)
            assert caught.value is exc
        _, agg = single(drain())
        assert agg.total_calls == len(raised)
        assert agg.exceptions == expected
        # Names are plain str, whatever __name__ gave: readers sort and
        # label by them.
        assert all(type(name) is str for name in agg.exceptions)

    @pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt, LocalValueError])
    def test_exception_propagates_unchanged(self, fns, exc_type):
        exc = exc_type("boom")
        with pytest.raises(exc_type) as info:
            fns["run_with"]("fid", exc)
        assert info.value is exc
        assert exc.__context__ is None and exc.__cause__ is None
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        assert tb.tb_frame.f_code is fns["run_with"].__code__
        assert sys.exc_info() == (None, None, None)
        assert single(drain())[1].exceptions == {exc_type.__name__: 1}

    def test_error_inside_exit_keeps_handled_exception(self, fns):
        # An exit that meets (and clears) an error of its own while an
        # exception is being handled must leave that exception in place.
        handled = ValueError("handled")
        try:
            raise handled
        except ValueError:
            fns["run_with"]([])
            assert sys.exc_info()[1] is handled
        assert drain() == {}


class NameRaises:
    def __getattr__(self, name):
        raise RuntimeError("no attributes here")


class NameHook(type):
    def __getattribute__(cls, name):
        if name == "__name__":
            raise LookupError("hidden")
        return type.__getattribute__(cls, name)


class TestExitArguments:
    @pytest.mark.parametrize(
        "exit_args",
        [
            (object(), None, None),
            (NameRaises(), None, None),
            (NameHook("Hidden", (Exception,), {}), None, None),
            (42, None, None),
        ],
        ids=["object", "getattr-raises", "metaclass-raises", "int"],
    )
    def test_type_without_name_counts_the_call_only(self, fns, exit_args):
        def action(m):
            m.__enter__()
            return m.__exit__(*exit_args)

        assert fns["run_manual"]("fid", action) is None
        assert sys.exc_info() == (None, None, None)
        _, agg = single(drain())
        assert agg.total_calls == 1
        assert agg.exceptions == {}

    @pytest.mark.parametrize(
        "exit_args",
        [(), (ValueError,), (ValueError, ValueError("x")), (ValueError, ValueError("x"), None, None)],
        ids=["0", "1", "2", "4"],
    )
    def test_wrong_argument_count_is_a_clean_exit(self, fns, exit_args):
        def action(m):
            m.__enter__()
            return m.__exit__(*exit_args)

        assert fns["run_manual"]("fid", action) is None
        _, agg = single(drain())
        assert agg.total_calls == 1
        assert agg.exceptions == {}
        assert sum(agg.sketch_data.data) == 1


class BadHash:
    def __hash__(self):
        raise RuntimeError("no hash")


class TestUnhashableKeys:
    @pytest.mark.parametrize("bad", [[], BadHash()], ids=["list", "hash-raises"])
    @pytest.mark.parametrize(
        "in_fid, short",
        [(True, False), (True, True), (False, False), (False, True)],
        ids=["function-id", "function-id-short-key", "flow-id", "flow-id-short-key"],
    )
    def test_nothing_recorded_no_error(self, fns, runner, bad, in_fid, short):
        fid = bad if in_fid else "fid"
        with References(bad) as refs:
            native.set_flow_id("flow" if in_fid else bad)
            if short:
                runner(fns["run_with"], fid)
            else:
                fns["run_with"](fid)
            native.set_flow_id(None)
            assert sys.exc_info() == (None, None, None)
            assert drain() == {}
            # The aggregation made for the lost call is gone with its references.
            assert refs.gained() == [0]
        # The monitor still measures hashable calls afterwards.
        fns["run_with"]("fid")
        assert single(drain())[1].total_calls == 1


def _account_with_failing_allocation(fid, step, nth):
    """Enter and exit a monitor of this frame while allocation ``nth`` of
    ``step`` (``"enter"`` or ``"exit"``) fails; what the two returned."""
    monitor = native.Monitor(fid)
    enter, leave = monitor.__enter__, monitor.__exit__
    if step == "enter":
        return with_failing_allocation(nth, enter), leave(None, None, None)
    return enter(), with_failing_allocation(nth, leave, None, None, None)


class TestMemoryExhausted:
    """Entry and exit under a failing allocation: nothing raised, nothing
    half-made filed, and the key measures normally afterwards."""

    @pytest.mark.parametrize(
        "step, nth",
        [pytest.param("enter", nth, id="enter-%d" % nth) for nth in range(16)]
        + [pytest.param("exit", nth, id="exit-%d" % nth) for nth in range(40)],
    )
    def test_accounting_survives_a_failing_allocation(self, step, nth):
        fid = unique_str("nomem")
        assert _account_with_failing_allocation(fid, step, nth) == (None, None)
        for _ in range(3):
            assert _account_with_failing_allocation(fid, step, 10**9) == (None, None)
        records = [agg for key, agg in drain().items() if key[0] is fid]
        # The failing call is lost, or filed under its key, or (a caller's
        # frame that could not be made ends the walk) under a shorter one.
        assert sum(agg.total_calls for agg in records) in (3, 4)
        assert sorted(agg.total_calls for agg in records)[-1] >= 3
        for agg in records:
            assert isinstance(agg.exceptions, dict)
            assert type(agg.sketch_data) is native.SketchData
            data = agg.sketch_data.data
            assert 1 <= sum(data) <= agg.total_calls
            assert data[0] != 0 and data[-1] != 0
