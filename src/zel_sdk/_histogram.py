"""Logarithmic histograms of durations, read from native sketches.

Bucket ``i`` of a histogram with bin width ``w`` (``w > 1``) covers the
values ``w**i <= v < w**(i+1)``. A histogram keeps the counts of one
contiguous run of buckets, starting at bucket ``offset``, and apart from them
the number of values that were exactly zero, which no logarithmic bucket can
hold.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

from ._frozen import Frozen

if TYPE_CHECKING:
    from .native import SketchData

__all__ = ["BIN_WIDTH", "DEFAULT_EVERY", "DEFAULT_HIGH", "DEFAULT_LOW", "Grid", "Histogram", "bounds", "relative_error"]

#: Bin width of the sketches that the native core keeps for every key.
BIN_WIDTH = 1.2

#: The export grid's defaults (see ``Grid``), for every exporter: every
#: sketch boundary from about 1.0 µs to 85 s, 101 buckets and one open above,
#: so that ``histogram_quantile`` over them lies within about 10 % of the
#: true quantile (docs/export-labels.md has the figures and the cost).
DEFAULT_LOW = 1e-6
DEFAULT_HIGH = 100.0
DEFAULT_EVERY = 1

_new = tuple.__new__


def bounds(index: int, bin_width: float = BIN_WIDTH) -> Tuple[float, float]:
    """The ``(low, high)`` limits of bucket ``index``."""
    return bin_width**index, bin_width ** (index + 1)


def relative_error(bin_width: float = BIN_WIDTH) -> float:
    """The largest relative error of a quantile read from the buckets."""
    return (bin_width - 1) / (bin_width + 1)


class Histogram(Frozen):
    """Counts of consecutive logarithmic buckets, plus a count of zeros.

    Fields: ``bin_width``, ``offset`` (the index of the first bucket kept),
    ``counts`` (a tuple, one count per bucket from ``offset`` on) and
    ``zeros``.
    """

    __slots__ = ()
    _fields = ("bin_width", "offset", "counts", "zeros")
    bin_width: float
    offset: int
    counts: Tuple[int, ...]
    zeros: int

    def __new__(
        cls, bin_width: float = BIN_WIDTH, offset: int = 0, counts: Tuple[int, ...] = (), zeros: int = 0
    ) -> "Histogram":
        return _new(cls, (bin_width, offset, tuple(counts), zeros))

    @classmethod
    def from_sketch(cls, sketch: Optional[SketchData]) -> Histogram:
        """Copy the counts of a ``SketchData`` (None reads as empty)."""
        if sketch is None:
            return cls()
        counts = tuple(sketch.data)
        return _new(cls, (sketch.bin_width, sketch.index_shift if counts else 0, counts, 0))

    @property  # tuple.count is a method
    def count(self) -> int:  # type: ignore[override]
        """Number of values counted, zeros included."""
        return self.zeros + sum(self.counts)

    @property
    def buckets(self) -> Tuple[Tuple[float, float, int], ...]:
        """``(low, high, count)`` of each bucket of the run, empty ones included."""
        return tuple(
            bounds(self.offset + position, self.bin_width) + (count,)
            for position, count in enumerate(self.counts)
        )

    def quantile(self, q: float, total_ns: Optional[float] = None) -> float:
        """Estimate the ``q``-quantile (``0 <= q <= 1``) of the values counted.

        The rank is that of the lower of the two values nearest to
        ``q * (count - 1)`` in sorted order. Within its bucket ``[low, high)``
        the bucket's values are taken as spread evenly in ``1 / value`` over
        it, and the rank's value is read at its middle: a bucket of one value
        answers ``2 * low * high / (low + high)``, which lies within
        ``relative_error(bin_width)`` of every value in the bucket; the
        ranks of a bucket of many values spread across it (p90 and p99 of
        one bucket differ), each within the bucket. Zeros are answered
        exactly; an empty histogram gives NaN.

        ``total_ns``, the sum of the values, narrows the bucket to the range
        the values can have (see ``extremes``): the estimate never lies
        outside it, and a histogram of one value answers that value.
        """
        if not 0 <= q <= 1:
            raise ValueError("quantile must be between 0 and 1")
        total = self.count
        if total == 0:
            return math.nan
        rank = int(q * (total - 1))
        if rank < self.zeros:
            return 0.0
        seen = self.zeros
        for low, high, count in self.buckets:
            if rank < seen + count:
                break
            seen += count
        fraction = (rank - seen + 0.5) / count
        estimate = 1.0 / (1.0 / low - fraction * (1.0 / low - 1.0 / high))
        if total_ns is not None:
            smallest, largest = self.extremes(total_ns)
            estimate = min(max(estimate, smallest), largest)
        return estimate

    def extremes(self, total_ns: float) -> Tuple[float, float]:
        """Bounds ``(smallest, largest)`` of the values counted, given their sum.

        Every value lies in its bucket; the largest is then at most
        ``total_ns`` less the lowest edges of all the others, and at most
        its bucket's upper edge; the smallest at least ``total_ns`` less
        the upper edges of all the others, and at least its bucket's lower
        edge. One value is ``total_ns`` itself. ``(nan, nan)`` when empty.
        """
        counted = [(low, high, count) for low, high, count in self.buckets if count]
        if not counted:
            return (0.0, 0.0) if self.zeros else (math.nan, math.nan)
        lows = sum(low * count for low, _, count in counted)
        highs = sum(high * count for _, high, count in counted)
        bottom_low, bottom_high, _ = counted[0]
        top_low, top_high, _ = counted[-1]
        # The others' edges, widened by a hair so that rounding of their sums never cuts off a true value.
        others_high = (highs - bottom_high) * (1 + 1e-9)
        others_low = (lows - top_low) * (1 - 1e-9)
        smallest = 0.0 if self.zeros else max(bottom_low, total_ns - others_high)
        largest = min(top_high, total_ns - others_low)
        if largest < smallest:  # a sum that does not fit the counts: trust the buckets
            return (0.0 if self.zeros else bottom_low), top_high
        return smallest, largest

    def merge(self, other: Histogram) -> Histogram:
        """A histogram of the values of both, aligned bucket by bucket."""
        if self.bin_width != other.bin_width:
            raise ValueError("cannot merge histograms of different bin widths")
        zeros = self.zeros + other.zeros
        if not other.counts or not self.counts:
            run = self if self.counts else other
            return Histogram(self.bin_width, run.offset, run.counts, zeros)
        offset = min(self.offset, other.offset)
        end = max(self.offset + len(self.counts), other.offset + len(other.counts))
        counts = [0] * (end - offset)
        for histogram in (self, other):
            start = histogram.offset - offset
            for position, count in enumerate(histogram.counts, start):
                counts[position] += count
        return Histogram(self.bin_width, offset, tuple(counts), zeros)


class Grid:
    """A fixed set of export boundaries among the sketch's own, ``1.2**k`` ns.

    The boundaries are those ``1.2**k`` ns, ``k`` a multiple of ``every``,
    that lie between ``low`` and ``high`` seconds. Every sketch bucket
    ``[1.2**i, 1.2**(i+1))`` then lies wholly below or at one boundary, so a
    histogram folds onto the grid without splitting a bucket: the counts
    below each boundary are exact. Boundaries depend on the parameters alone,
    never on the values seen, so exported bucket series stay the same as
    durations widen; grids with the same ``every`` share their boundaries
    where their ranges overlap.

    ``indices`` are the exponents ``k``, ``bounds`` the boundaries in
    seconds, ascending. Values above the last boundary count only in the
    open bucket after it; values below the first bucket's lower edge
    (``1.2**(k0 - every)`` ns), zeros included, count in the first bucket.
    Both are reported by ``fold``.
    """

    __slots__ = ("low", "high", "every", "indices", "bounds", "_first", "_last")

    def __init__(self, low: float = DEFAULT_LOW, high: float = DEFAULT_HIGH, every: int = DEFAULT_EVERY) -> None:
        if isinstance(every, bool) or not isinstance(every, int) or every < 1:
            raise ValueError("every must be an int >= 1, not %r" % (every,))
        if not (isinstance(low, (int, float)) and isinstance(high, (int, float))):
            raise TypeError("low and high must be numbers of seconds")
        if not (0 < low < high < math.inf):
            raise ValueError("need 0 < low < high (seconds), not low=%r, high=%r" % (low, high))
        log_width = math.log(BIN_WIDTH)
        first = math.ceil(math.log(low * 1e9) / log_width - 1e-9)
        first = -(-first // every) * every
        last = math.floor(math.log(high * 1e9) / log_width + 1e-9) // every * every
        if last < first:
            raise ValueError(
                "no boundary 1.2**k ns with k a multiple of %d lies between %r and %r seconds" % (every, low, high)
            )
        self.low, self.high, self.every = low, high, every
        self.indices: Tuple[int, ...] = tuple(range(first, last + 1, every))
        self.bounds: Tuple[float, ...] = tuple(BIN_WIDTH**k / 1e9 for k in self.indices)
        self._first, self._last = first, last

    def __repr__(self) -> str:
        return "Grid(low=%r, high=%r, every=%r)" % (self.low, self.high, self.every)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Grid):
            return NotImplemented
        return self.indices == other.indices

    def __hash__(self) -> int:
        return hash(self.indices)

    def fold(self, offset: int, counts: Sequence[int], zeros: int = 0) -> Tuple[List[int], int, int]:
        """``(per_bucket, below, above)`` of a run of sketch counts.

        ``per_bucket`` has one count per boundary and one more for the open
        bucket above the last (not cumulative); ``below`` and ``above`` count
        the values outside the grid's range.
        """
        first, last, every = self._first, self._last, self.every
        size = len(self.indices)
        folded = [0] * (size + 1)
        folded[0] = zeros
        below, above = zeros, 0
        low_edge = first - every
        for index, count in enumerate(counts, offset):
            if not count:
                continue
            upper = index + 1
            if upper <= first:
                folded[0] += count
                if upper <= low_edge:
                    below += count
            elif index >= last:
                folded[size] += count
                above += count
            else:
                folded[-(-(upper - first) // every)] += count
        return folded, below, above
