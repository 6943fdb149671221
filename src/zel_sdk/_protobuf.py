"""Prometheus' protobuf exposition of a registry, with native histograms.

``generate(registry)`` encodes every metric family a ``prometheus_client``
registry collects as a ``MetricFamily`` message (``exposition.proto``), one
after another, each preceded by its length: what a Prometheus server with
native histograms on asks for first. Families of any collector are encoded
from their samples, as the text formats would show them (counters and
histograms with their created timestamps, exemplars, native histograms
that a collector adds to its samples). A collector can also hand over
ready messages: while ``generate`` collects, ``_scrape.protobuf_scrape()``
is true, and zel_sdk's collector then yields ``Prebuilt`` families of native
histograms instead of its classic samples.

Label names and values, help texts and names are made valid UTF-8 (lone
surrogates written out, see ``zel_sdk._labels``) so that one odd string never
fails a whole scrape.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Iterable, List, Optional, Sequence, Set, Tuple

from prometheus_client.metrics_core import Metric

from . import _proto
from ._labels import utf8
from ._scrape import PROTOBUF_SCRAPE

__all__ = ["Prebuilt", "counter_family", "generate", "histogram_family"]

class Prebuilt(Metric):
    """A family already made as a ``MetricFamily`` message (``message``).

    ``names`` are the sample names it stands for, so that a scrape that asks
    for some names only (``?name[]=...``) keeps or drops it whole.
    """

    def __init__(self, message: Any, names: Sequence[str]) -> None:
        super().__init__(message.name, message.help, "unknown")
        self.message = message
        self.names = frozenset(names)


def _timestamp(seconds: float, messages: Any) -> Any:
    whole = math.floor(seconds)
    return messages.Timestamp(seconds=whole, nanos=min(999_999_999, int(round((seconds - whole) * 1e9))))


def histogram_family(
    name: str,
    documentation: str,
    label_names: Sequence[str],
    rows: Iterable[Tuple[Sequence[str], int, float, int, Sequence[Tuple[int, int]], Sequence[int], Optional[float], Any]],
    schema: int,
    zero_threshold: float,
) -> Prebuilt:
    """A histogram family of native histograms.

    Each row is ``(label values, count, sum, zero count, spans, deltas,
    created, classic)``: spans and deltas as ``_exponential.spans`` makes
    them, ``created`` in seconds since the epoch (or None) and ``classic``
    None or the classic buckets, ``[(upper bound, cumulative count), ...]``.
    """
    messages = _proto.messages()
    family = messages.MetricFamily(name=name, help=documentation, type=messages.HISTOGRAM)
    metrics = family.metric
    LabelPair, BucketSpan, Bucket, Histogram = messages.LabelPair, messages.BucketSpan, messages.Bucket, messages.Histogram
    names = list(label_names)
    for values, count, total, zero_count, spans, deltas, created, classic in rows:
        histogram = Histogram(
            sample_count=count,
            sample_sum=total,
            schema=schema,
            zero_threshold=zero_threshold,
            zero_count=zero_count,
            # An empty histogram keeps one empty span: it still reads as a native one.
            positive_span=[BucketSpan(offset=offset, length=length) for offset, length in spans]
            or [BucketSpan(offset=0, length=0)],
            positive_delta=deltas,
        )
        if created is not None:
            histogram.created_timestamp.CopyFrom(_timestamp(created, messages))
        if classic is not None:
            histogram.bucket.extend(Bucket(upper_bound=bound, cumulative_count=below) for bound, below in classic)
        metrics.add(label=[LabelPair(name=n, value=v) for n, v in zip(names, values)], histogram=histogram)
    return Prebuilt(family, (name, name + "_bucket", name + "_count", name + "_sum", name + "_created"))


def counter_family(
    name: str,
    documentation: str,
    label_names: Sequence[str],
    rows: Iterable[Tuple[Sequence[str], float, Optional[float]]],
) -> Prebuilt:
    """A counter family (``name`` without ``_total``) of rows ``(label values, value, created)``."""
    messages = _proto.messages()
    family = messages.MetricFamily(name=name + "_total", help=documentation, type=messages.COUNTER)
    metrics = family.metric
    LabelPair, Counter = messages.LabelPair, messages.Counter
    names = list(label_names)
    for values, value, created in rows:
        counter = Counter(value=value)
        if created is not None:
            counter.created_timestamp.CopyFrom(_timestamp(created, messages))
        metrics.add(label=[LabelPair(name=n, value=v) for n, v in zip(names, values)], counter=counter)
    return Prebuilt(family, (name, name + "_total", name + "_created"))


def generate(registry: Any, names: Optional[Iterable[str]] = None) -> bytes:
    """The delimited protobuf exposition of ``registry`` (of the sample names
    ``names`` only, when given, as ``?name[]=`` asks)."""
    wanted_names = None if names is None else set(names)
    token = PROTOBUF_SCRAPE.set(True)
    try:
        families = list(registry.collect())
    finally:
        PROTOBUF_SCRAPE.reset(token)
    messages = _proto.messages()
    out: List[bytes] = []
    for family in families:
        if isinstance(family, Prebuilt):
            if wanted_names is None or family.names & wanted_names:
                out.append(_proto.delimited(family.message.SerializeToString()))
            continue
        for message in _encode(family, messages, wanted_names):
            if message.metric:
                out.append(_proto.delimited(message.SerializeToString()))
    return b"".join(out)


# --- families from their samples ---------------------------------------------


def _labels(labels: Dict[str, str], messages: Any, leave_out: str = "") -> List[Any]:
    return [
        messages.LabelPair(name=utf8(str(name)), value=utf8(str(value)))
        for name, value in labels.items()
        if name != leave_out
    ]


def _key(labels: Dict[str, str], leave_out: str = "") -> Tuple[Tuple[str, str], ...]:
    return tuple(sorted((name, value) for name, value in labels.items() if name != leave_out))


def _sample_time(sample: Any) -> Optional[int]:
    stamp = sample.timestamp
    if stamp is None:
        return None
    if hasattr(stamp, "sec"):  # prometheus_client's Timestamp
        return int(stamp.sec) * 1000 + int(stamp.nsec) // 1_000_000
    return int(round(float(stamp) * 1000))


def _exemplar(exemplar: Any, messages: Any) -> Any:
    found = messages.Exemplar(label=_labels(exemplar.labels, messages), value=float(exemplar.value))
    stamp = exemplar.timestamp
    if stamp is not None:
        seconds = float(stamp.sec) + stamp.nsec / 1e9 if hasattr(stamp, "sec") else float(stamp)
        found.timestamp.CopyFrom(_timestamp(seconds, messages))
    return found


class _Group:
    """The samples of one label set of a family that has several per label set."""

    __slots__ = ("labels", "value", "count", "sum", "created", "buckets", "quantiles", "native", "time", "exemplar")

    def __init__(self, labels: Dict[str, str]) -> None:
        self.labels = labels
        self.value: Optional[float] = None
        self.count: Optional[float] = None
        self.sum: Optional[float] = None
        self.created: Optional[float] = None
        self.buckets: List[Tuple[float, float, Any]] = []
        self.quantiles: List[Tuple[float, float]] = []
        self.native: Any = None
        self.time: Optional[int] = None
        self.exemplar: Any = None


def _encode(family: Metric, messages: Any, names: Optional[Set[str]]) -> List[Any]:
    kind = family.type
    samples = [sample for sample in family.samples if names is None or sample.name in names]
    base = family.name
    if kind == "counter":
        suffixes = {"_total": "value", "": "value", "_created": "created"}
        type_, value_name = messages.COUNTER, base + "_total"
    elif kind in ("histogram", "gaugehistogram"):
        gauge = kind == "gaugehistogram"
        suffixes = {
            "_bucket": "bucket",
            "_gcount" if gauge else "_count": "count",
            "_gsum" if gauge else "_sum": "sum",
            "_created": "created",
            "": "native",
        }
        type_, value_name = (messages.GAUGE_HISTOGRAM if gauge else messages.HISTOGRAM), base
    elif kind == "summary":
        suffixes = {"": "quantile", "_count": "count", "_sum": "sum", "_created": "created"}
        type_, value_name = messages.SUMMARY, base
    else:
        return _singles(family, samples, messages)
    groups: Dict[Any, _Group] = {}
    strays = []
    for sample in samples:
        part = None
        for suffix, role in suffixes.items():
            if sample.name == base + suffix:
                part = role
                break
        if part is None or (part == "native" and getattr(sample, "native_histogram", None) is None):
            strays.append(sample)
            continue
        leave_out = "le" if part == "bucket" else "quantile" if part == "quantile" else ""
        key = _key(sample.labels, leave_out)
        group = groups.get(key)
        if group is None:
            group = groups[key] = _Group({k: v for k, v in sample.labels.items() if k != leave_out})
        if part == "value":
            group.value, group.time, group.exemplar = sample.value, _sample_time(sample), sample.exemplar
        elif part == "created":
            group.created = sample.value
        elif part == "count":
            group.count, group.time = sample.value, _sample_time(sample)
        elif part == "sum":
            group.sum = sample.value
        elif part == "bucket":
            group.buckets.append((float(sample.labels.get("le", "+Inf")), sample.value, sample.exemplar))
        elif part == "quantile":
            group.quantiles.append((float(sample.labels.get("quantile", "nan")), sample.value))
        else:
            group.native = sample.native_histogram
    found = messages.MetricFamily(name=utf8(value_name), help=utf8(family.documentation), type=type_)
    if family.unit:
        found.unit = utf8(family.unit)
    for group in groups.values():
        if type_ == messages.COUNTER and group.value is None:
            continue  # a _created sample alone
        metric = found.metric.add(label=_labels(group.labels, messages))
        if group.time is not None:
            metric.timestamp_ms = group.time
        created = None if group.created is None else _timestamp(group.created, messages)
        if type_ == messages.COUNTER:
            metric.counter.value = group.value
            if group.exemplar is not None:
                metric.counter.exemplar.CopyFrom(_exemplar(group.exemplar, messages))
            if created is not None:
                metric.counter.created_timestamp.CopyFrom(created)
        elif type_ == messages.SUMMARY:
            summary = metric.summary
            summary.sample_count = int(group.count or 0)
            summary.sample_sum = group.sum or 0.0
            for quantile, value in sorted(group.quantiles):
                summary.quantile.add(quantile=quantile, value=value)
            if created is not None:
                summary.created_timestamp.CopyFrom(created)
        else:
            histogram = metric.histogram
            count = group.count
            if count is None and group.buckets:
                count = max(value for _, value, _ in group.buckets)
            if group.native is not None and count is None:
                count = group.native.count_value
            _set_count(histogram, count or 0)
            histogram.sample_sum = group.sum if group.sum is not None else (group.native.sum_value if group.native else 0.0)
            for bound, value, exemplar in sorted(group.buckets, key=lambda item: item[0]):
                bucket = histogram.bucket.add(upper_bound=bound)
                if float(value).is_integer():
                    bucket.cumulative_count = int(value)
                else:
                    bucket.cumulative_count_float = value
                if exemplar is not None:
                    bucket.exemplar.CopyFrom(_exemplar(exemplar, messages))
            if group.native is not None:
                _set_native(histogram, group.native, messages)
            if created is not None:
                histogram.created_timestamp.CopyFrom(created)
    families = [found]
    if strays:
        families.extend(_singles(family, strays, messages, "untyped"))
    return families


def _set_count(histogram: Any, count: float) -> None:
    if float(count).is_integer():
        histogram.sample_count = int(count)
    else:
        histogram.sample_count_float = count


def _set_native(histogram: Any, native: Any, messages: Any) -> None:
    histogram.schema = native.schema
    histogram.zero_threshold = native.zero_threshold
    if float(native.zero_count).is_integer():
        histogram.zero_count = int(native.zero_count)
    else:
        histogram.zero_count_float = native.zero_count
    for spans, target in ((native.pos_spans, histogram.positive_span), (native.neg_spans, histogram.negative_span)):
        for span in spans or ():
            target.add(offset=span.offset, length=span.length)
    histogram.positive_delta.extend(native.pos_deltas or ())
    histogram.negative_delta.extend(native.neg_deltas or ())
    if not (native.pos_spans or native.neg_spans):
        histogram.positive_span.add(offset=0, length=0)


def _singles(family: Metric, samples: Sequence[Any], messages: Any, kind: Optional[str] = None) -> List[Any]:
    """One family per sample name, of one value per sample: gauges, info and
    state sets (as gauges, as the text format has them), untyped ones."""
    kind = kind or family.type
    type_ = messages.GAUGE if kind in ("gauge", "info", "stateset") else messages.UNTYPED
    by_name: Dict[str, Any] = {}
    for sample in samples:
        found = by_name.get(sample.name)
        if found is None:
            found = by_name[sample.name] = messages.MetricFamily(
                name=utf8(sample.name), help=utf8(family.documentation), type=type_
            )
        metric = found.metric.add(label=_labels(sample.labels, messages))
        if type_ == messages.GAUGE:
            metric.gauge.value = sample.value
        else:
            metric.untyped.value = sample.value
        stamp = _sample_time(sample)
        if stamp is not None:
            metric.timestamp_ms = stamp
    return list(by_name.values())
