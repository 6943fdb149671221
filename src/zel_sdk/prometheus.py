"""Prometheus export: a ``prometheus_client`` collector of the statistics.

``PrometheusCollector`` is a custom collector for any ``CollectorRegistry``;
``start_http_server``, ``make_wsgi_app`` and ``make_asgi_app`` register one
and serve it in a line. Every scrape takes the latest statistics through the
hub, so it sees every call once, whoever else reads them.

Series, with ``zel`` as the default namespace:

- ``zel_call_duration_seconds`` (histogram), labels ``function``, ``caller``
  (unless left out) and ``flow`` (when asked for): the durations of
  monitored calls. ``caller`` is the monitored caller's function id, else
  the nearest calling function as ``module:qualname`` (no path, no line). Its
  ``le`` boundaries are the sketch's own ``1.2**k`` ns on a fixed ``Grid``,
  so every bucket count is exact.
- ``zel_call_exceptions_total`` (counter), the same labels and
  ``exception``: calls that ended with an exception, by class name.
- ``zel_call_duration_out_of_range_total`` (counter), the same labels and
  ``side`` (``below`` or ``above``): durations outside the grid's range,
  which count in its first bucket or only in ``+Inf``. Present once non-zero.
- ``zel_lost_calls_total`` (counter): measured calls that the native core
  could not file. Present once non-zero.

Everything is cumulative from the collector's creation: counts never go
back. Every histogram and counter series has its ``_created`` sample (the
time its counts start from, in seconds since the epoch), unless
prometheus_client's created series are disabled
(``PROMETHEUS_DISABLE_CREATED_SERIES=True`` or ``disable_created_metrics()``).
At most ``max_series`` label sets are kept; the calls of any further
label set go to one overflow series whose labels are all ``__overflow__``.
The native core's own overflow records (beyond its key limit) export with
``caller`` (and ``flow``) ``__overflow__`` under their function. A call with
no flow has an empty ``flow``. Label values are always valid UTF-8: lone
surrogates are written out as ``\\xNN`` or ``\\uNNNN`` (see
docs/labels-and-include.md).
"""

from __future__ import annotations

import inspect
import re
import threading
import time
import weakref
from typing import Any, Callable, Dict, Iterator, List, Optional

try:
    import prometheus_client
    from prometheus_client.metrics_core import CounterMetricFamily, HistogramMetricFamily, Metric
    from prometheus_client.registry import REGISTRY, Collector, CollectorRegistry
    from prometheus_client.samples import Sample
    from prometheus_client.utils import floatToGoString
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "zel_sdk.prometheus needs prometheus_client: pip install 'zel_sdk[prometheus]'"
    ) from error

from . import native
from ._histogram import DEFAULT_EVERY, DEFAULT_HIGH, DEFAULT_LOW, Grid
from ._hub import HUB, Hub
from ._labels import OVERFLOW_LABEL
from ._readers import Reader
from ._records import Record
from ._series import DEFAULT_MAX_SERIES, SeriesTable

__all__ = [
    "DEFAULT_MAX_SERIES",
    "OVERFLOW_LABEL",
    "PrometheusCollector",
    "make_asgi_app",
    "make_wsgi_app",
    "register",
    "start_http_server",
]

# prometheus_client's own formatting of a float, as its histograms print ``le``.
_go_float: Callable[[float], str] = floatToGoString
_NAMESPACE = re.compile(r"(?:[a-zA-Z_:][a-zA-Z0-9_:]*)?")
_new = tuple.__new__
_SAMPLE_TAIL = (None,) * (len(Sample._fields) - 3)


class PrometheusCollector(Reader, Collector):
    """A ``prometheus_client`` collector of the monitored calls' statistics.

    ``namespace`` prefixes every metric name. ``low``, ``high`` and ``every``
    choose the histogram's boundaries (see ``Grid``): by default every
    sketch boundary from about 1.0 µs to 85 s, 101 buckets and ``+Inf``,
    so that ``histogram_quantile`` lies within about 10 % of the true
    quantile (docs/export-labels.md has the figures and the cost);
    ``every=2`` halves the samples, ``every=4`` quarters them.
    ``flow_label`` adds the flow id as label ``flow`` (its values are as
    many as your flows: ask for it only when they are few).
    ``caller_label=False`` leaves the ``caller`` label out: one series per
    function (and flow), whoever calls it. ``max_series`` bounds the label
    sets kept.
    """

    def __init__(
        self,
        namespace: str = "zel",
        *,
        low: float = DEFAULT_LOW,
        high: float = DEFAULT_HIGH,
        every: int = DEFAULT_EVERY,
        flow_label: bool = False,
        caller_label: bool = True,
        max_series: int = DEFAULT_MAX_SERIES,
        hub: Optional[Hub] = None,
    ) -> None:
        if not isinstance(namespace, str) or not _NAMESPACE.fullmatch(namespace):
            raise ValueError("namespace must be a metric name prefix like 'zel', not %r" % (namespace,))
        self.grid = Grid(low, high, every)
        prefix = namespace + "_" if namespace else ""
        self._duration = prefix + "call_duration_seconds"
        self._exceptions = prefix + "call_exceptions"
        self._out_of_range = prefix + "call_duration_out_of_range"
        self._lost = prefix + "lost_calls"
        self._label_names = ("function",) + (("caller",) if caller_label else ()) + (("flow",) if flow_label else ())
        self._le = tuple(_go_float(bound) for bound in self.grid.bounds) + ("+Inf",)
        self._table = SeriesTable(self.grid, flow_label, max_series, caller=caller_label)
        # Creation times of the series summed anew from every process on each scrape.
        self._created: Dict[Any, float] = {}
        self._since = time.time()
        Reader.__init__(self, HUB if hub is None else hub)

    def describe(self) -> List[Metric]:
        names = list(self._label_names)
        return [
            HistogramMetricFamily(self._duration, _DURATION_HELP, labels=names),
            CounterMetricFamily(self._exceptions, _EXCEPTIONS_HELP, labels=names + ["exception"]),
            CounterMetricFamily(self._out_of_range, _RANGE_HELP, labels=names + ["side"]),
            CounterMetricFamily(self._lost, _LOST_HELP, labels=[]),
        ]

    def ingest(self, records: List[Record]) -> None:
        self._table.ingest(records)

    def reset(self) -> None:
        self._table.reset()
        self._created = {}
        self._since = time.time()

    def collect(self) -> Iterator[Metric]:
        table = self._table
        sharing = getattr(self.hub, "sharing", None)
        if sharing is None:
            self.hub.drain()  # type: ignore[union-attr]
            lost = native.get_lost_calls()
        else:
            # Every process's totals, summed anew on each scrape.
            records = sharing.read()
            lost = sharing.reader.lost_calls
            table = SeriesTable(self.grid, table.flow, table.max_series, caller=table.caller)
            table.add(records)
            known = self._created
            if len(known) > 4 * table.max_series:
                known.clear()
            for labels, found in table.series.items():
                found.created = known.setdefault(labels, found.created)
        names = self._label_names
        created = _created_series()
        with table.lock:
            duration = HistogramMetricFamily(self._duration, _DURATION_HELP, labels=names)
            exceptions = CounterMetricFamily(self._exceptions, _EXCEPTIONS_HELP, labels=names + ("exception",))
            out_of_range = CounterMetricFamily(self._out_of_range, _RANGE_HELP, labels=names + ("side",))
            samples = duration.samples
            append = samples.append
            tail = _SAMPLE_TAIL
            bucket_name = self._duration + "_bucket"
            count_name = self._duration + "_count"
            sum_name = self._duration + "_sum"
            created_name = self._duration + "_created"
            le = self._le
            for labels, series in table.series.items():
                base = dict(zip(names, labels))
                total = 0
                for bound, count in zip(le, series.buckets):
                    total += count
                    append(_new(Sample, (bucket_name, {**base, "le": bound}, total) + tail))
                append(_new(Sample, (count_name, base, total) + tail))
                append(_new(Sample, (sum_name, base, series.sum_ns / 1e9) + tail))
                since = series.created if created else None
                if since is not None:
                    append(_new(Sample, (created_name, base, since) + tail))
                if series.below:
                    out_of_range.add_metric(labels + ("below",), series.below, created=since)
                if series.above:
                    out_of_range.add_metric(labels + ("above",), series.above, created=since)
            series_of = table.series
            for labels, count in table.exceptions.items():
                of = series_of.get(labels[:-1])
                exceptions.add_metric(labels, count, created=of.created if created and of is not None else None)
        yield duration
        yield exceptions
        if out_of_range.samples:
            yield out_of_range
        if lost:
            yield CounterMetricFamily(self._lost, _LOST_HELP, value=lost, created=self._since if created else None)

    @property
    def label_errors(self) -> int:
        """Label values that could not be made from their records (see ``zel_sdk._labels``)."""
        return self._table.label_errors

    def close(self) -> None:
        """Stop taking in statistics (unregister it from its registries too)."""
        Reader.close(self)


_DURATION_HELP = "Duration of monitored calls."
_EXCEPTIONS_HELP = "Monitored calls that ended with an exception, by exception class name."
_RANGE_HELP = "Monitored call durations outside the histogram's range of buckets."
_LOST_HELP = "Measured calls that could not be filed."

_registered: "weakref.WeakKeyDictionary[CollectorRegistry, PrometheusCollector]" = weakref.WeakKeyDictionary()
_registering = threading.Lock()


def register(registry: Optional[CollectorRegistry] = None, **options: Any) -> PrometheusCollector:
    """The ``PrometheusCollector`` of ``registry`` (default: the global one).

    The first call makes one with ``options`` (see ``PrometheusCollector``)
    and registers it; later calls for the same registry return it, and
    refuse options whose values differ from its own (an option left out
    has its default value).
    """
    registry = REGISTRY if registry is None else registry
    with _registering:
        collector = _registered.get(registry)
        if collector is None:
            collector = PrometheusCollector(**options)
            collector._options = _all_options(options)  # type: ignore[attr-defined]
            registry.register(collector)
            _registered[registry] = collector
        elif options and _all_options(options) != collector._options:  # type: ignore[attr-defined]
            raise ValueError("this registry already has a zel_sdk collector with other options")
        return collector


def _created_series() -> bool:
    """Whether prometheus_client exports ``_created`` series (its switch, where it has one)."""
    metrics = getattr(prometheus_client, "metrics", None)
    return bool(getattr(metrics, "_use_created", True))


def _all_options(options: Dict[str, Any]) -> Dict[str, Any]:
    """``options`` with the defaults of those not given: options are the same
    when their values are, given or not."""
    given = inspect.signature(PrometheusCollector).bind(**options).arguments
    every = {name: parameter.default for name, parameter in inspect.signature(PrometheusCollector).parameters.items()}
    every.update(given)
    if every["hub"] is None:
        every["hub"] = HUB
    return every


def start_http_server(
    port: int, addr: str = "0.0.0.0", registry: Optional[CollectorRegistry] = None, **options: Any
) -> Any:
    """Serve ``registry`` (with its zel_sdk collector) on ``addr:port``, in a daemon thread.

    Returns what ``prometheus_client.start_http_server`` returns (the server
    and its thread).
    """
    registry = REGISTRY if registry is None else registry
    register(registry, **options)
    return prometheus_client.start_http_server(port, addr=addr, registry=registry)


def make_wsgi_app(registry: Optional[CollectorRegistry] = None, **options: Any) -> Any:
    """A WSGI app serving ``registry`` with its zel_sdk collector."""
    registry = REGISTRY if registry is None else registry
    register(registry, **options)
    return prometheus_client.make_wsgi_app(registry)


def make_asgi_app(registry: Optional[CollectorRegistry] = None, **options: Any) -> Any:
    """An ASGI app serving ``registry`` with its zel_sdk collector."""
    registry = REGISTRY if registry is None else registry
    register(registry, **options)
    return prometheus_client.make_asgi_app(registry)
