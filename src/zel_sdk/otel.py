"""OpenTelemetry export: a ``MetricProducer`` of the statistics, and a push.

``ZelMetricProducer`` plugs into any reader of the OpenTelemetry SDK that
takes ``metric_producers=[...]`` (a ``PeriodicExportingMetricReader``, an
``InMemoryMetricReader``); the SDK puts its points under the resource of the
reader's ``MeterProvider``. ``MetricsPush`` sends the background collector's
records through any ``MetricExporter`` (the OTLP exporters, for instance),
with SDKs that have no metric producers too.

Metrics, under the instrumentation scope ``zel_sdk``, with ``zel`` as the
default namespace:

- ``zel.call.duration`` (histogram, ``s``), attributes ``function``,
  ``caller`` (unless left out: the monitored caller's id, else the nearest
  calling function as ``module:qualname``) and ``flow`` (when asked for,
  left out for calls with no flow): by default an exponential histogram at
  scale 4, each sketch bucket's calls in the exponential buckets that lie
  inside it (``zel_sdk._exponential``), calls of zero duration in its zero
  bucket; with ``histogram="explicit"``, explicit bounds at the sketch's own
  ``1.2**k`` ns boundaries on a fixed ``Grid``, so bucket counts are exact.
  ``min`` and ``max`` are the sketch's estimates (within their bucket, never
  outside the range the calls' sum allows; exact for a single call).
- ``zel.calls`` (monotonic sum, ``{call}``), the same attributes.
- ``zel.call.exceptions`` (monotonic sum, ``{exception}``), the same
  attributes and ``exception.type``.
- ``zel.lost_calls`` (monotonic sum, ``{call}``): measured calls the native
  core could not file, once non-zero.

Temporality: cumulative points start when their series was first met (at
the earliest when the producer was made or a forked child started: their
``start_time_unix_nano``, the same on every export) and keep every series
seen; delta points cover the time
since the previous ``produce`` and only the series with calls in it. Each
``produce`` is one read of the hub: in delta temporality give every reader a
producer of its own. At most ``max_series`` attribute sets are kept; further
ones go to the point with the single attribute ``otel.metric.overflow``.
"""

from __future__ import annotations

import os
import re
import threading
import uuid
from time import time_ns
from typing import Any, Dict, List, Optional, Sequence, Tuple, cast

try:
    from opentelemetry.sdk.metrics import Histogram as _HistogramInstrument
    from opentelemetry.sdk.metrics.export import (
        AggregationTemporality,
        Buckets,
        ExponentialHistogram,
        ExponentialHistogramDataPoint,
        Histogram,
        HistogramDataPoint,
        Metric,
        MetricExportResult,
        MetricsData,
        NumberDataPoint,
        ResourceMetrics,
        ScopeMetrics,
        Sum,
    )
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.util.instrumentation import InstrumentationScope
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("zel_sdk.otel needs the OpenTelemetry SDK: pip install 'zel_sdk[otel]'") from error

try:
    from opentelemetry.sdk.metrics.export import MetricProducer
except ImportError:  # SDKs before metric producers: push with MetricsPush
    MetricProducer = object  # type: ignore[misc,assignment]

from . import native
from ._exponential import layout
from ._histogram import DEFAULT_EVERY, DEFAULT_HIGH, DEFAULT_LOW, Grid
from ._hub import HUB, Hub
from ._readers import PushReader, Reader
from ._records import Record
from ._series import DEFAULT_MAX_SERIES, SeriesTable
from .forkable import after_fork_in_child

__all__ = ["DEFAULT_MAX_SERIES", "HAS_METRIC_PRODUCERS", "MetricsPush", "ZelMetricProducer"]

#: Whether this OpenTelemetry SDK's readers take ``metric_producers``.
HAS_METRIC_PRODUCERS = MetricProducer is not object

_OVERFLOW_ATTRIBUTES = {"otel.metric.overflow": True}
# The options of ZelMetricProducer besides its temporality, with its defaults.
_OPTIONS: Dict[str, Any] = {
    "namespace": "zel",
    "low": DEFAULT_LOW,
    "high": DEFAULT_HIGH,
    "every": DEFAULT_EVERY,
    "flow_attribute": False,
    "caller_attribute": True,
    "max_series": DEFAULT_MAX_SERIES,
    "histogram": None,
}
_TEMPORALITY_VARIABLE = "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE"
_AGGREGATION_VARIABLE = "OTEL_EXPORTER_OTLP_METRICS_DEFAULT_HISTOGRAM_AGGREGATION"
_NAMESPACE = re.compile(r"(?:[A-Za-z][A-Za-z0-9_.-]*)?")


def _scope() -> InstrumentationScope:
    try:
        from importlib.metadata import version

        return InstrumentationScope("zel_sdk", version("zel_sdk"))
    except Exception:  # an uninstalled checkout has no metadata
        return InstrumentationScope("zel_sdk")


def _temporality(value: Any) -> AggregationTemporality:
    """DELTA or CUMULATIVE from an argument, else from the SDK's environment variable."""
    if value is None:
        preference = os.environ.get(_TEMPORALITY_VARIABLE, "cumulative").strip().lower()
        # "lowmemory" asks for delta histograms and synchronous counters.
        return AggregationTemporality.DELTA if preference in ("delta", "lowmemory") else AggregationTemporality.CUMULATIVE
    if isinstance(value, str):
        value = {"delta": AggregationTemporality.DELTA, "cumulative": AggregationTemporality.CUMULATIVE}.get(
            value.lower(), value
        )
    if value not in (AggregationTemporality.DELTA, AggregationTemporality.CUMULATIVE):
        raise ValueError("temporality must be DELTA or CUMULATIVE, not %r" % (value,))
    return cast(AggregationTemporality, value)


def _histogram(value: Any) -> str:
    """``"exponential"`` or ``"explicit"`` from an argument, else from the SDK's
    environment variable when it names explicit buckets; exponential otherwise."""
    if value is None:
        chosen = os.environ.get(_AGGREGATION_VARIABLE, "").strip().lower()
        return "explicit" if chosen == "explicit_bucket_histogram" else "exponential"
    if value not in ("exponential", "explicit"):
        raise ValueError("histogram must be 'exponential' or 'explicit', not %r" % (value,))
    return str(value)


class _Points(SeriesTable):
    """Series folded from records, and the metrics of one export of them."""

    def __init__(self, temporality: Any, options: Dict[str, Any]) -> None:
        unknown = set(options) - set(_OPTIONS)
        if unknown:
            raise TypeError("unknown option(s): %s" % ", ".join(sorted(unknown)))
        options = dict(_OPTIONS, **options)
        namespace, low, high, every = options["namespace"], options["low"], options["high"], options["every"]
        flow_attribute, max_series = options["flow_attribute"], options["max_series"]
        if not isinstance(namespace, str) or not _NAMESPACE.fullmatch(namespace):
            raise ValueError("namespace must be a metric name prefix like 'zel', not %r" % (namespace,))
        prefix = namespace + "." if namespace else ""
        self.names = (prefix + "call.duration", prefix + "calls", prefix + "call.exceptions", prefix + "lost_calls")
        self.temporality = _temporality(temporality)
        self.histogram = _histogram(options["histogram"])
        self.layout = layout()
        grid = Grid(low, high, every)
        self.bounds = list(grid.bounds)
        caller = options["caller_attribute"]
        self.attribute_names = ("function",) + (("caller",) if caller else ()) + (("flow",) if flow_attribute else ())
        self.scope = _scope()
        self._lock = threading.Lock()
        super().__init__(grid, flow_attribute, max_series, extremes=True, caller=caller)
        self.restart()

    def restart(self) -> None:
        """Start anew: nothing seen, the start time now."""
        self._start = time_ns()
        self._lost_base = native.get_lost_calls()
        with self.lock:
            self.clear()

    def reset(self) -> None:
        """In a forked child: forget the parent's series and start anew."""
        super().reset()
        self._lock = threading.Lock()
        self.restart()

    def metrics(self) -> List[Metric]:
        """The metrics since the start (cumulative) or the previous call (delta)."""
        with self._lock:
            now = time_ns()
            start = self._start
            lost = native.get_lost_calls() - self._lost_base
            delta = self.temporality is AggregationTemporality.DELTA
            with self.lock:
                metrics = self._metrics(start, now, lost)
                if delta:
                    self.clear()
            if delta:
                self._start = now
                self._lost_base += lost
            return metrics

    def _attributes(self, labels: Tuple[str, ...]) -> Dict[str, Any]:
        if labels == self.overflow:
            return dict(_OVERFLOW_ATTRIBUTES)
        attributes = dict(zip(self.attribute_names, labels))
        if attributes.get("flow") == "":
            del attributes["flow"]  # no flow: no attribute
        return attributes

    def _metrics(self, start: int, now: int, lost: int) -> List[Metric]:
        temporality = self.temporality
        histograms: List[Any] = []
        calls, exceptions = [], []
        attributes_of = {}
        cumulative = temporality is AggregationTemporality.CUMULATIVE
        exponential = self.histogram == "exponential"
        start_of = {}
        for labels, series in self.series.items():
            attributes = attributes_of[labels] = self._attributes(labels)
            # Cumulative: from the series' creation, the same on every export.
            begin = start_of[labels] = max(start, int(series.created * 1e9)) if cumulative else start
            count = series.count
            fields: Dict[str, Any] = {
                "attributes": attributes,
                "start_time_unix_nano": begin,
                "time_unix_nano": now,
                "count": count,
                "sum": series.sum_ns / 1e9,
                "min": (series.low_ns if count else 0.0) / 1e9,
                "max": series.high_ns / 1e9,
            }
            if exponential:
                first, counts = self.layout.counts(series.offset, series.counts)
                histograms.append(
                    ExponentialHistogramDataPoint(
                        scale=self.layout.schema,
                        zero_count=series.zeros,
                        # OpenTelemetry's bucket i is Prometheus' bucket i + 1: (base**i, base**(i+1)].
                        positive=Buckets(offset=first - 1, bucket_counts=counts),
                        negative=Buckets(offset=0, bucket_counts=[]),
                        flags=0,
                        **fields,
                    )
                )
            else:
                histograms.append(
                    HistogramDataPoint(bucket_counts=self.folded(series)[0], explicit_bounds=self.bounds, **fields)
                )
            calls.append(NumberDataPoint(attributes=attributes, start_time_unix_nano=begin, time_unix_nano=now, value=count))
        for key, count in self.exceptions.items():
            attributes = dict(attributes_of[key[:-1]], **{"exception.type": key[-1]})
            exceptions.append(
                NumberDataPoint(
                    attributes=attributes, start_time_unix_nano=start_of[key[:-1]], time_unix_nano=now, value=count
                )
            )
        duration, calls_name, exceptions_name, lost_name = self.names
        metrics = []
        if histograms:
            metrics.append(
                Metric(
                    name=duration,
                    description="Duration of monitored calls.",
                    unit="s",
                    data=(ExponentialHistogram if exponential else Histogram)(
                        data_points=histograms, aggregation_temporality=temporality
                    ),
                )
            )
            metrics.append(_sum(calls_name, "Monitored calls.", "{call}", calls, temporality))
        if exceptions:
            metrics.append(
                _sum(
                    exceptions_name,
                    "Monitored calls that ended with an exception, by exception class name.",
                    "{exception}",
                    exceptions,
                    temporality,
                )
            )
        if lost:
            point = NumberDataPoint(attributes={}, start_time_unix_nano=start, time_unix_nano=now, value=lost)
            metrics.append(_sum(lost_name, "Measured calls that could not be filed.", "{call}", [point], temporality))
        return metrics


def _sum(name: str, description: str, unit: str, points: Sequence[NumberDataPoint], temporality: Any) -> Metric:
    return Metric(
        name=name,
        description=description,
        unit=unit,
        data=Sum(data_points=list(points), aggregation_temporality=temporality, is_monotonic=True),
    )


class ZelMetricProducer(Reader, MetricProducer):
    """A ``MetricProducer`` of the monitored calls' statistics.

    Give it to a reader: ``PeriodicExportingMetricReader(exporter,
    metric_producers=[ZelMetricProducer()])``. ``temporality`` is
    ``AggregationTemporality.CUMULATIVE`` or ``DELTA`` (or their names); by
    default the one that ``OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE``
    asks the OTLP exporters for, cumulative when unset. ``histogram`` is
    ``"exponential"`` (``ExponentialHistogramDataPoint`` at scale 4, the
    sketch's buckets laid onto exponential ones as ``zel_sdk._exponential``
    says) or ``"explicit"`` (``HistogramDataPoint`` on the ``le`` grid); by
    default exponential, unless the SDK's
    ``OTEL_EXPORTER_OTLP_METRICS_DEFAULT_HISTOGRAM_AGGREGATION`` says
    ``explicit_bucket_histogram``. ``low``, ``high`` and ``every`` choose the
    explicit bounds (see ``Grid``); ``flow_attribute`` adds the flow id as
    attribute ``flow``; ``caller_attribute=False`` leaves the ``caller``
    attribute out (one point per function and flow); ``max_series`` bounds
    the attribute sets kept.
    """

    def __init__(
        self,
        namespace: str = "zel",
        *,
        temporality: Any = None,
        low: float = DEFAULT_LOW,
        high: float = DEFAULT_HIGH,
        every: int = DEFAULT_EVERY,
        flow_attribute: bool = False,
        caller_attribute: bool = True,
        max_series: int = DEFAULT_MAX_SERIES,
        histogram: Optional[str] = None,
        hub: Optional[Hub] = None,
    ) -> None:
        hub = HUB if hub is None else hub
        options = {
            "namespace": namespace,
            "low": low,
            "high": high,
            "every": every,
            "flow_attribute": flow_attribute,
            "caller_attribute": caller_attribute,
            "max_series": max_series,
            "histogram": histogram,
        }
        self._points = _Points(temporality, options)
        Reader.__init__(self, hub)

    def ingest(self, records: List[Record]) -> None:
        self._points.ingest(records)

    def reset(self) -> None:
        self._points.reset()

    @property
    def temporality(self) -> AggregationTemporality:
        return self._points.temporality

    def produce(self, timeout_millis: float = 10_000) -> List[ScopeMetrics]:
        """The scope metrics of the calls since the start or the last ``produce``."""
        self.hub.drain()  # type: ignore[union-attr]
        metrics = self._points.metrics()
        if not metrics:
            return []
        return [ScopeMetrics(scope=self._points.scope, metrics=metrics, schema_url="")]

    @property
    def label_errors(self) -> int:
        """Attribute values that could not be made from their records (see ``zel_sdk._labels``)."""
        return self._points.label_errors

    def metrics_data(self, resource: Optional[Resource] = None) -> MetricsData:
        """``produce()`` as ``MetricsData`` under ``resource`` (default: ``Resource.create()``)."""
        return _metrics_data(self.produce(), resource)

    def close(self) -> None:
        """Stop taking in statistics."""
        Reader.close(self)


class MetricsPush(PushReader):
    """A background-collector exporter that sends each round through ``exporter``.

    ``zel_sdk.start(exporters=[MetricsPush(OTLPMetricExporter(...))])``:
    every round's records become metrics (as ``ZelMetricProducer`` makes
    them) under ``resource`` (default: ``Resource.create()``, the default of
    a ``MeterProvider``), handed to ``exporter.export``. ``temporality``
    defaults to the exporter's own preference for histograms; the other
    options are those of ``ZelMetricProducer`` (histograms exponential by
    default whatever the exporter prefers for the SDK's own instruments:
    theirs see every value, these are folded already). A failed export is reported
    to the collector, which logs it.
    """

    def __init__(
        self,
        exporter: Any,
        *,
        resource: Optional[Resource] = None,
        temporality: Any = None,
        timeout_millis: float = 10_000,
        **options: Any,
    ) -> None:
        if temporality is None:
            preferred = getattr(exporter, "_preferred_temporality", None) or {}
            temporality = preferred.get(_HistogramInstrument)
        self.exporter = exporter
        self._base_resource = Resource.create() if resource is None else resource
        self._made_by = _instance
        self._resource: Tuple[str, Optional[Resource]] = ("", None)
        self.timeout_millis = timeout_millis
        self._points = _Points(temporality, options)
        super().__init__(HUB)

    @property
    def temporality(self) -> AggregationTemporality:
        return self._points.temporality

    @property
    def resource(self) -> Resource:
        """The resource of this process's pushes: the one given, with
        ``process.pid`` and a ``service.instance.id`` of this process."""
        instance, resource = self._resource
        if instance != _instance or resource is None:
            resource = _of_this_process(self._base_resource, self._made_by == _instance)
            self._resource = (_instance, resource)
        return resource

    def reset(self) -> None:
        """In a forked child: the child's series start from nothing."""
        self._points.reset()

    def __call__(self, records: List[Record]) -> None:
        """Export the metrics of ``records`` (one round of the collector)."""
        points = self._points
        with points.lock:
            points.add(records)
        metrics = self._points.metrics()
        if not metrics:
            return
        data = _metrics_data([ScopeMetrics(scope=self._points.scope, metrics=metrics, schema_url="")], self.resource)
        result = self.exporter.export(data, timeout_millis=self.timeout_millis)
        if result is not None and result != MetricExportResult.SUCCESS:
            raise RuntimeError("%r did not export the metrics: %r" % (self.exporter, result))

    def shutdown(self) -> None:
        """Shut the exporter down."""
        self.exporter.shutdown()


def _of_this_process(resource: Resource, made_here: bool) -> Resource:
    """``resource`` with this process's ``process.pid`` and ``service.instance.id``.

    Cumulative series from two processes under one identity look like one
    series going back and forth: a forked child (a pre-fork server's worker)
    always gets an instance id of its own, even where the resource it
    inherited named one; the process that made the resource keeps the id it
    gave.
    """
    attributes: Dict[str, Any] = {"process.pid": os.getpid()}
    if not made_here or "service.instance.id" not in resource.attributes:
        attributes["service.instance.id"] = _instance
    return resource.merge(Resource(attributes))


#: The ``service.instance.id`` of this process: new in every forked child.
_instance = str(uuid.uuid4())


def _new_instance() -> None:
    global _instance
    _instance = str(uuid.uuid4())


after_fork_in_child.register_resource(_new_instance)


def _metrics_data(scopes: List[ScopeMetrics], resource: Optional[Resource]) -> MetricsData:
    resource = Resource.create() if resource is None else resource
    return MetricsData(resource_metrics=[ResourceMetrics(resource=resource, scope_metrics=scopes, schema_url=resource.schema_url)])
