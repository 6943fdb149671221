"""Logarithmic histograms of durations, read from native sketches.

Bucket ``i`` of a histogram with bin width ``w`` (``w > 1``) covers the
values ``w**i <= v < w**(i+1)``. A histogram keeps the counts of one
contiguous run of buckets, starting at bucket ``offset``, and apart from them
the number of values that were exactly zero, which no logarithmic bucket can
hold.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Tuple

if TYPE_CHECKING:
    from .native import SketchData

__all__ = ["BIN_WIDTH", "Histogram", "bounds", "relative_error"]

#: Bin width of the sketches that the native core keeps for every key.
BIN_WIDTH = 1.2


def bounds(index: int, bin_width: float = BIN_WIDTH) -> Tuple[float, float]:
    """The ``(low, high)`` limits of bucket ``index``."""
    return bin_width**index, bin_width ** (index + 1)


def relative_error(bin_width: float = BIN_WIDTH) -> float:
    """The largest relative error of a quantile read from the buckets."""
    return (bin_width - 1) / (bin_width + 1)


@dataclass(frozen=True)
class Histogram:
    """Counts of consecutive logarithmic buckets, plus a count of zeros."""

    bin_width: float = BIN_WIDTH
    offset: int = 0
    counts: Tuple[int, ...] = ()
    zeros: int = 0

    @classmethod
    def from_sketch(cls, sketch: Optional[SketchData]) -> Histogram:
        """Copy the counts of a ``SketchData`` (None reads as empty)."""
        if sketch is None:
            return cls()
        counts = tuple(sketch.data)
        return cls(sketch.bin_width, sketch.index_shift if counts else 0, counts)

    @property
    def count(self) -> int:
        """Number of values counted, zeros included."""
        return self.zeros + sum(self.counts)

    @property
    def buckets(self) -> Tuple[Tuple[float, float, int], ...]:
        """``(low, high, count)`` of each bucket of the run, empty ones included."""
        return tuple(
            bounds(self.offset + position, self.bin_width) + (count,)
            for position, count in enumerate(self.counts)
        )

    def quantile(self, q: float) -> float:
        """Estimate the ``q``-quantile (``0 <= q <= 1``) of the values counted.

        The rank is that of the lower of the two values nearest to
        ``q * (count - 1)`` in sorted order. Its bucket ``[low, high)`` is
        answered with ``2 * low * high / (low + high)``, which lies within
        ``relative_error(bin_width)`` of every value in the bucket. Zeros are
        answered exactly; an empty histogram gives NaN.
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
            seen += count
            if rank < seen:
                break
        return 2 * low * high / (low + high)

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
