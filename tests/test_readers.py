"""Readers of the hub: records shared, never taken from another; the buffer of collect() merged
by key and bounded by the key limit; a dropped reader stops receiving."""

import gc
import time

import pytest
from records_helpers import calls_of, work, work_or_fail

import zel_sdk
from zel_sdk import OVERFLOW, Histogram, Record, merge, native
from zel_sdk._hub import Hub, Reader, RecordBuffer


class Batches(Reader):
    """Keeps every batch it is given, as given."""

    def __init__(self, hub):
        self.batches = []
        super().__init__(hub)

    def ingest(self, records):
        self.batches.append(records)


def test_records_are_shared_not_taken():
    hub = Hub()
    first, second = RecordBuffer(hub), RecordBuffer(hub)
    for _ in range(3):
        work()
    hub.drain()
    taken = hub.take(first)
    taken.clear()  # what one reader does with its list reaches no other
    assert calls_of(hub.take(second)) == 3
    assert hub.take(first) == []


@pytest.mark.parametrize("limit", [0, 3])
def test_buffer_merges_what_nobody_takes_exactly(limit, monkeypatch):
    hub = Hub()
    hub.key_limit = limit
    kept, buffer = Batches(hub), RecordBuffer(hub)
    buffer.MERGE_AT = 2
    # No clock makes a call last 0 ns on demand: each drain also hands out
    # records of calls of zero duration (some with other durations too), of
    # keys that come back in later drains, so merged zeros add up.
    rounds = iter(range(100))
    take = zel_sdk._hub.take_records

    def take_with_zeros():
        round_ = next(rounds)
        zeros = [
            Record("t.hub.zero", "t.hub.caller", round_ % 2, 2, 0, 0.0, (), Histogram(zeros=2)),
            Record("t.hub.zero", "t.hub.caller", "mixed", 4, 900, 4e5, (), Histogram(offset=30, counts=(3,), zeros=1)),
        ]
        return take() + zeros

    monkeypatch.setattr(zel_sdk._hub, "take_records", take_with_zeros)
    # Durations far apart, so that merged runs of buckets grow on both sides.
    for round_, seconds in enumerate([1e-3, 0, 3e-2, 0, 1e-4, 5e-3]):
        for flow in range(round_ % 3 + 1):
            native.set_flow_id(flow)
            with native.Monitor("t.hub.merge"):
                time.sleep(seconds)
            work_or_fail(round_ % 2 == 0)
        hub.drain()
        assert buffer._pending <= 2
    native.set_flow_id(None)
    expected = merge(*kept.batches)
    taken = hub.take(buffer)
    assert sum(r.histogram.zeros for r in expected if r.function_id == "t.hub.zero") == 6 * 3
    if limit:
        # Beyond the limit, keys fold into their function's overflow record.
        assert len(buffer._merged) <= limit + 3
        for count in (lambda r: r.calls, lambda r: r.histogram.zeros, lambda r: r.histogram.count):
            assert sum(map(count, taken)) == sum(map(count, expected))
    else:
        assert sorted(taken, key=repr) == sorted(expected, key=repr)


def test_dropped_reader_stops_receiving():
    hub = Hub()
    buffer = RecordBuffer(hub)
    del buffer
    gc.collect()
    assert len(hub._readers) == 0


def test_buffer_files_keys_beyond_the_limit_under_overflow():
    hub = Hub()
    hub.key_limit = 5
    buffer = RecordBuffer(hub)
    rounds = 6
    for batch in range(rounds):
        for flow in range(4):
            native.set_flow_id((batch, flow))
            work_or_fail(flow == 0)
        hub.drain()
    native.set_flow_id(None)
    records = [r for r in hub.take(buffer) if r.function_id == "t.hub.work"]
    assert sum(r.calls for r in records) == rounds * 4
    assert sum(r.errors for r in records) == rounds
    overflow = [r for r in records if r.overflow]
    assert len(overflow) == 1 and overflow[0].key == ("t.hub.work", OVERFLOW, OVERFLOW)
    assert len(records) <= 5 + 1
