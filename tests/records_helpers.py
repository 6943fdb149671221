"""Records to test with: made from the durations of their calls as a collection makes them
(``record``, ``aggregation``, the ``durations`` fixture), and the calls of one monitored
function (``work``, ``work_or_fail``, counted by ``calls_of``)."""

import random

import pytest

from zel_sdk import monitored, native
from zel_sdk._collection import record_from

SHORT_KEY = ("t.fn", "t.caller", "flow-1")
NO_CALLER = (None, None, None)


def aggregation(durations, zeros=0, exceptions=None):
    """A native Aggregation as the core would leave it after these calls."""
    sketch = native.SketchData(1.2)
    for duration in durations:
        sketch.add(duration)
    result = native.Aggregation()
    result.total_calls = len(durations) + zeros
    result.total_time = sum(durations)
    result.total_squared_time = float(sum(d * d for d in durations))
    result.exceptions = dict(exceptions or {})
    result.sketch_data = sketch
    return result


def record(durations, zeros=0, exceptions=None, key=SHORT_KEY):
    return record_from(key, aggregation(durations, zeros, exceptions))


@pytest.fixture(scope="module")
def durations():
    """Durations in ns spread over six orders of magnitude."""
    rng = random.Random(20240611)
    return [max(1, int(rng.lognormvariate(10, 3))) for _ in range(2000)]


@monitored("t.hub.work")
def work(fail=False):
    if fail:
        raise KeyError("x")


def work_or_fail(fail):
    try:
        work(fail)
    except KeyError:
        pass


def calls_of(records, function_id="t.hub.work"):
    return sum(r.calls for r in records if r.function_id == function_id)
