"""What the report's tests share: a window, hand-made records and a reading of the table."""

import re

from zel_sdk import Record
from zel_sdk._histogram import Histogram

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


def by_id(items):
    return {item.function_id: item for item in items}
