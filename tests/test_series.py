"""Series by label set: records of equal labels merged into one series."""

from zel_sdk._histogram import Grid, Histogram
from zel_sdk._records import CallSite, Record
from zel_sdk._series import SeriesTable


def record(caller, calls=1):
    return Record("t.labels.fn", caller, None, calls=calls, total_ns=1000 * calls,
                  histogram=Histogram(offset=37, counts=(calls,)))


def test_series_of_equal_labels_merge():
    # One function called from the same place in two virtual environments
    # (long keys that differ by their paths and farther callers): one series.
    first = (CallSite("app", "/venv1/lib/python3.11/site-packages/x.py", 61), CallSite("a", "/venv1/y.py", 1))
    second = (CallSite("app", "/venv2/lib/python3.13/site-packages/x.py", 61),)
    table = SeriesTable(Grid(), flow=False, budgets=10)
    table.ingest([record(first, 2), record(second, 3), record("shop.handle", 4)])
    assert {labels: s.count for labels, s in table.series.items()} == {
        ("t.labels.fn", "x:app"): 5,
        ("t.labels.fn", "shop.handle"): 4,
    }
    bare = SeriesTable(Grid(), flow=False, budgets=10, caller=False)
    bare.ingest([record(first, 2), record(second, 3), record("shop.handle", 4)])
    assert {labels: s.count for labels, s in bare.series.items()} == {("t.labels.fn",): 9}
    assert bare.overflow == ("__overflow__",)
