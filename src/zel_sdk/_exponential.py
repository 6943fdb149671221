"""The sketch's buckets laid onto exponential buckets of base ``2**(2**-schema)``.

Prometheus' native histograms and OpenTelemetry's exponential histograms
share their buckets: at schema (scale) ``s`` the base is ``b = 2**(2**-s)``
and bucket ``k`` holds the values ``b**(k-1) < v <= b**k`` (Prometheus
numbers it ``k``; OpenTelemetry numbers the same bucket ``k - 1``). The
native sketches count durations in buckets ``[1.2**i, 1.2**(i+1))`` ns, which
never line up with these, so each sketch bucket's count is split.

The split: a sketch bucket hands its count to the exponential buckets that
lie wholly inside it, each taking the part of the sketch bucket nearest to
it (its own width; the first and the last of them also the sliver between
them and the sketch bucket's edge); an exponential bucket that straddles the
edge between two sketch buckets stays empty. Integer counts come from
rounding the running share (``round(count * share)`` below the top of each
inner bucket), so every sketch bucket's count is kept whole and the
cumulative count at each sketch boundary is exact. At schema 4 (base 1.044)
a sketch bucket is 4.21 exponential buckets wide and holds three or four
whole ones; from schema 3 on it always holds at least one.

What this promises: a quantile read from the exponential buckets, by
linear or by exponential interpolation within a bucket (Prometheus 2 and 3),
lies inside the sketch bucket that holds its rank, since only that sketch
bucket's inner buckets hold its calls. Its error is then at most the sketch
bucket's width, ``+20 %`` or ``-16.7 %`` of the exact quantile (the bound of
the classic ``le`` grid too), reached only by calls that all sit at one edge
of their bucket: a duration repeated exactly, read at p99. Over durations
spread across their buckets, as real calls are, each inner bucket's share of
the sketch bucket's logarithmic width follows the calls, and schema 4 reads
p50, p90 and p99 as closely as the classic grid does (within about 8 % on
one host, 6 % merged over three; schema 3, one whole bucket in most sketch
buckets, squeezes each sketch bucket's calls into 9 % of its 20 % and reads
up to 10 % off). docs/export.md has the figures.
"""

from __future__ import annotations

import math
from typing import Dict, List, Sequence, Tuple

from ._histogram import BIN_WIDTH

__all__ = ["DEFAULT_SCHEMA", "Layout", "ZERO_THRESHOLD", "layout"]

#: The schema (OpenTelemetry's scale) of the exported exponential buckets.
DEFAULT_SCHEMA = 4

#: Breadth of the zero bucket: far below 1 ns, so only durations of exactly
#: zero fall in it (the threshold that Prometheus' own clients use).
ZERO_THRESHOLD = 2.0**-128

# Splits by sketch bucket index, per layout; bounded, emptied when full.
_CACHE_LIMIT = 4096


class Layout:
    """Where the counts of sketch buckets go at one ``schema``.

    ``unit`` is the sketch's unit in the exported one (``1e-9``: the
    sketches count nanoseconds, the buckets are in seconds).
    """

    __slots__ = ("schema", "unit", "_position", "_width", "_splits")

    def __init__(self, schema: int = DEFAULT_SCHEMA, unit: float = 1e-9) -> None:
        if isinstance(schema, bool) or not isinstance(schema, int) or not 3 <= schema <= 8:
            # Below 3 a sketch bucket may hold no whole exponential bucket; 8 is the finest there is.
            raise ValueError("schema must be an int from 3 to 8, not %r" % (schema,))
        self.schema = schema
        self.unit = unit
        scale = 2.0**schema
        # The edge 1.2**i (in the exported unit) lies at exponential position
        # _position + i * _width: bucket k spans positions (k - 1, k].
        self._position = math.log2(unit) * scale
        self._width = math.log2(BIN_WIDTH) * scale
        self._splits: Dict[int, Tuple[int, Tuple[float, ...]]] = {}

    def split(self, index: int) -> Tuple[int, Tuple[float, ...]]:
        """``(first, shares)``: sketch bucket ``index`` goes to exponential
        buckets ``first, first + 1, ...``, a running share of its count
        (ending at 1) below the top of each."""
        found = self._splits.get(index)
        if found is None:
            low = self._position + index * self._width
            high = low + self._width
            first = math.ceil(low) + 1
            last = math.floor(high)
            shares = tuple((k - low) / self._width for k in range(first, last)) + (1.0,)
            if len(self._splits) >= _CACHE_LIMIT:
                self._splits.clear()
            found = self._splits[index] = (first, shares)
        return found

    def counts(self, offset: int, counts: Sequence[int]) -> Tuple[int, List[int]]:
        """``(first, per_bucket)``: the exponential buckets of a run of sketch
        counts starting at sketch bucket ``offset``, as consecutive counts
        from bucket ``first`` on (Prometheus' numbering), the first and the
        last not empty; ``(0, [])`` for no count."""
        out: List[int] = []
        first = 0
        split = self.split
        for index, count in enumerate(counts, offset):
            if not count:
                continue
            start, shares = split(index)
            if not out:
                first = start
            position = start - first
            missing = position + len(shares) - len(out)
            if missing > 0:
                out.extend([0] * missing)
            given = 0
            for share in shares:
                upto = int(count * share + 0.5) if share < 1.0 else count
                out[position] += upto - given
                given = upto
                position += 1
        # A small count may leave the outermost inner buckets empty.
        start = 0
        while start < len(out) and not out[start]:
            start += 1
        while out and not out[-1]:
            out.pop()
        return (first + start, out[start:]) if out else (0, [])

    def sparse(self, offset: int, counts: Sequence[int], gap: int = 2) -> Tuple[List[Tuple[int, int]], List[int]]:
        """``spans(*self.counts(offset, counts), gap)`` in one pass: Prometheus'
        spans and deltas of a run of sketch counts."""
        found: List[List[int]] = []
        deltas: List[int] = []
        append = deltas.append
        previous = 0
        start = end = 0
        splits = self._splits
        for index, count in enumerate(counts, offset):
            if not count:
                continue
            split = splits.get(index)
            first, shares = split if split is not None else self.split(index)
            given = 0
            for bucket, share in enumerate(shares, first):
                upto = int(count * share + 0.5) if share < 1.0 else count
                kept = upto - given
                if not kept:
                    continue
                given = upto
                if not found:
                    found.append([bucket, 0])
                    start = bucket
                elif bucket - end > gap:
                    found[-1][1] = end - start
                    found.append([bucket - end, 0])
                    start = bucket
                else:
                    while end < bucket:  # empty buckets kept in the span
                        append(-previous)
                        previous = 0
                        end += 1
                append(kept - previous)
                previous = kept
                end = bucket + 1
        if found:
            found[-1][1] = end - start
        return [(a, b) for a, b in found], deltas

    def bounds(self, index: int) -> Tuple[float, float]:
        """The ``(lower, upper]`` limits of exponential bucket ``index``."""
        scale = 2.0**-self.schema
        return 2.0 ** ((index - 1) * scale), 2.0 ** (index * scale)


_layouts: Dict[Tuple[int, float], Layout] = {}


def layout(schema: int = DEFAULT_SCHEMA, unit: float = 1e-9) -> Layout:
    """The shared ``Layout`` of ``schema`` (its splits are cached)."""
    found = _layouts.get((schema, unit))
    if found is None:
        found = _layouts[(schema, unit)] = Layout(schema, unit)
    return found


def spans(first: int, counts: Sequence[int], gap: int = 2) -> Tuple[List[Tuple[int, int]], List[int]]:
    """Prometheus' sparse form of consecutive bucket counts from bucket ``first``.

    ``(spans, deltas)``: spans as ``(offset, length)``, the first offset being
    the first bucket's index and the next ones the number of empty buckets
    skipped since the previous span; deltas are each kept bucket's count
    less the previous kept one's. Runs of more than ``gap`` empty buckets are
    skipped, shorter ones kept (a delta is shorter than a new span).
    """
    found: List[List[int]] = []
    deltas: List[int] = []
    previous = 0
    start = end = 0  # the current span's first bucket; one past the last bucket with a count
    for position, count in enumerate(counts):
        if not count:
            continue
        if not found:
            found.append([first + position, 0])
            start = position
        elif position - end > gap:
            found[-1][1] = end - start
            found.append([position - end, 0])
            start = position
        else:
            for _ in range(end, position):  # empty buckets kept in the span
                deltas.append(-previous)
                previous = 0
        deltas.append(count - previous)
        previous = count
        end = position + 1
    if found:
        found[-1][1] = end - start
    return [(offset, length) for offset, length in found], deltas
