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
import math
import re
import threading
import time
import weakref
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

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
from ._exponential import ZERO_THRESHOLD, layout
from ._exposition import asgi_app, serve, wsgi_app
from ._histogram import DEFAULT_EVERY, DEFAULT_HIGH, DEFAULT_LOW, Grid
from ._hub import HUB, Hub
from ._labels import OVERFLOW_LABEL
from ._readers import Reader
from ._records import Record
from ._scrape import protobuf_scrape
from ._series import Budget, Series, SeriesTable

__all__ = [
    "DEFAULT_MAX_PROTOBUF_SERIES",
    "DEFAULT_MAX_SERIES",
    "OVERFLOW_LABEL",
    "PrometheusCollector",
    "make_asgi_app",
    "make_wsgi_app",
    "register",
    "start_http_server",
]

#: Series one scrape in the text formats may hand the server: 2,000 label sets
#: of the default grid (105 series each), with room for their counters.
DEFAULT_MAX_SERIES = 250_000

#: Series one scrape of the protobuf exposition may hand the server: 10,000
#: native histograms and as many counters beside them.
DEFAULT_MAX_PROTOBUF_SERIES = 20_000

# prometheus_client's own formatting of a float, as its histograms print ``le``.
_go_float: Callable[[float], str] = floatToGoString
_NAMESPACE = re.compile(r"(?:[a-zA-Z_:][a-zA-Z0-9_:]*)?")
_new = tuple.__new__
_SAMPLE_TAIL = (None,) * (len(Sample._fields) - 3)


class PrometheusCollector(Reader, Collector):
    """A ``prometheus_client`` collector of the monitored calls' statistics.

    ``namespace`` prefixes every metric name. ``low``, ``high`` and ``every``
    choose the classic histogram's boundaries (see ``Grid``): by default
    every sketch boundary from about 1.0 µs to 85 s, 101 buckets and
    ``+Inf``, so that ``histogram_quantile`` lies within about 10 % of the
    true quantile (docs/export-labels.md has the figures and the cost);
    ``every=2`` halves the samples, ``every=4`` quarters them.
    ``flow_label`` adds the flow id as label ``flow`` (its values are as
    many as your flows: ask for it only when they are few).
    ``caller_label=False`` leaves the ``caller`` label out: one series per
    function (and flow), whoever calls it.

    A scrape of the protobuf exposition gets native histograms (see
    ``zel_sdk._exponential``), with the classic buckets too when
    ``classic_buckets`` is true. ``max_series`` bounds the series one scrape
    in the text formats hands the server, ``max_protobuf_series`` those of
    one scrape of the protobuf exposition, each counted as the server counts
    them (see ``zel_sdk._series``).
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
        max_protobuf_series: int = DEFAULT_MAX_PROTOBUF_SERIES,
        classic_buckets: bool = False,
        hub: Optional[Hub] = None,
    ) -> None:
        if not isinstance(namespace, str) or not _NAMESPACE.fullmatch(namespace):
            raise ValueError("namespace must be a metric name prefix like 'zel', not %r" % (namespace,))
        if not isinstance(classic_buckets, bool):
            raise TypeError("classic_buckets must be True or False, not %r" % (classic_buckets,))
        self.grid = Grid(low, high, every)
        prefix = namespace + "_" if namespace else ""
        self._duration = prefix + "call_duration_seconds"
        self._exceptions = prefix + "call_exceptions"
        self._out_of_range = prefix + "call_duration_out_of_range"
        self._lost = prefix + "lost_calls"
        self._label_names = ("function",) + (("caller",) if caller_label else ()) + (("flow",) if flow_label else ())
        self._le = tuple(_go_float(bound) for bound in self.grid.bounds) + ("+Inf",)
        self._classic = classic_buckets
        self._layout = layout()
        buckets = len(self._le)
        # What a server pays: in the text formats each bucket, _count, _sum and
        # _created is a series, and a counter's value and _created; in the
        # protobuf exposition a histogram or a counter is one (its creation
        # is part of it), the classic buckets one each more.
        self._budgets: Tuple[Tuple[int, int, int, str], ...] = (
            (max_series, buckets + 3, 2, "max_series"),
            (max_protobuf_series, 1 + (buckets + 2 if classic_buckets else 0), 1, "max_protobuf_series"),
        )
        self._table = self._new_table(bool(flow_label), bool(caller_label))
        # The multi-process directory's totals, restated on every scrape.
        self._shared: Optional[SeriesTable] = None
        self._since = time.time()
        Reader.__init__(self, HUB if hub is None else hub)

    def _new_table(self, flow: bool, caller: bool) -> SeriesTable:
        budgets = [Budget(limit, histogram, counter, name=name) for limit, histogram, counter, name in self._budgets]
        return SeriesTable(self.grid, flow, budgets, caller=caller)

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
        self._shared = None
        self._since = time.time()

    def collect(self) -> Iterator[Metric]:
        table = self._table
        totals: Optional[List[Record]] = None
        sharing = getattr(self.hub, "sharing", None)
        if sharing is None:
            self.hub.drain()  # type: ignore[union-attr]
            lost = native.get_lost_calls()
        else:
            # Every process's totals, read anew on each scrape into a table
            # that keeps what it named and since when.
            totals = sharing.read()
            lost = sharing.reader.lost_calls
            if self._shared is None:
                self._shared = self._new_table(table.flow, table.caller)
            table = self._shared
        if protobuf_scrape():
            return self._protobuf(table, totals, lost)
        return self._text(table, totals, lost)

    def _text(self, table: SeriesTable, totals: Optional[List[Record]], lost: int) -> Iterator[Metric]:
        names = self._label_names
        created = _created_series()
        budget = table.budgets[0]
        with table.lock:
            if totals is not None:
                table.restate(totals)
            duration = HistogramMetricFamily(self._duration, _DURATION_HELP, labels=names)
            exceptions = CounterMetricFamily(self._exceptions, _EXCEPTIONS_HELP, labels=names + ("exception",))
            out_of_range = CounterMetricFamily(self._out_of_range, _RANGE_HELP, labels=names + ("side",))
            append = duration.samples.append
            tail = _SAMPLE_TAIL
            bucket_name = self._duration + "_bucket"
            count_name = self._duration + "_count"
            sum_name = self._duration + "_sum"
            created_name = self._duration + "_created"
            le = self._le

            def histogram(labels: Tuple[str, ...], series: Series, named: bool) -> Tuple[int, int]:
                per_bucket, below, above = table.folded(series)
                base = dict(zip(names, labels))
                total = 0
                for bound, count in zip(le, per_bucket):
                    total += count
                    append(_new(Sample, (bucket_name, {**base, "le": bound}, total) + tail))
                append(_new(Sample, (count_name, base, total) + tail))
                append(_new(Sample, (sum_name, base, series.sum_ns / 1e9) + tail))
                if created:
                    append(_new(Sample, (created_name, base, series.created) + tail))
                return below, above

            for labels, count, since in _each_series(table, budget, histogram):
                out_of_range.add_metric(labels, count, created=since if created else None)
            for key, count in budget.exceptions.items():
                exceptions.add_metric(key, count, created=self._created_of(table, budget, key) if created else None)
        yield duration
        yield exceptions
        if out_of_range.samples:
            yield out_of_range
        if lost:
            yield CounterMetricFamily(self._lost, _LOST_HELP, value=lost, created=self._since if created else None)

    def _created_of(self, table: SeriesTable, budget: Budget, key: Tuple[str, ...]) -> Optional[float]:
        """The creation time of an exception series: that of its label set's series."""
        labels = key[:-1]
        series = table.overflow_of(budget) if labels == table.overflow else table.series.get(labels)
        return series.created if series is not None else None

    def _protobuf(self, table: SeriesTable, totals: Optional[List[Record]], lost: int) -> Iterator[Metric]:
        from . import _protobuf

        names = self._label_names
        budget = table.budgets[1]
        sparse = self._layout.sparse
        classic = self._classic
        with table.lock:
            if totals is not None:
                table.restate(totals)
            rows = []

            def row(labels: Tuple[str, ...], series: Series, keep: bool) -> Tuple[int, int]:
                kept = series.kept
                if kept is not None and kept[0] == series.version:
                    found = kept[1]
                else:
                    found = sparse(series.offset, series.counts)
                    if keep:
                        series.kept = (series.version, found)
                count = series.count
                buckets = None
                sides = (0, 0)
                if classic:
                    per_bucket, below, above = table.folded(series)
                    sides = (below, above)
                    total, buckets = 0, []
                    for bound, number in zip(self.grid.bounds + (math.inf,), per_bucket):
                        total += number
                        buckets.append((bound, total))
                rows.append((labels, count, series.sum_ns / 1e9, series.zeros, found[0], found[1], series.created, buckets))
                return sides

            out_of_range = _each_series(table, budget, row)
            exceptions = [
                (key, count, self._created_of(table, budget, key)) for key, count in budget.exceptions.items()
            ]
        yield _protobuf.histogram_family(
            self._duration, _DURATION_HELP, names, rows, self._layout.schema, ZERO_THRESHOLD
        )
        yield _protobuf.counter_family(self._exceptions, _EXCEPTIONS_HELP, names + ("exception",), exceptions)
        if out_of_range:
            yield _protobuf.counter_family(self._out_of_range, _RANGE_HELP, names + ("side",), out_of_range)
        if lost:
            yield _protobuf.counter_family(self._lost, _LOST_HELP, (), [((), lost, self._since)])

    @property
    def label_errors(self) -> int:
        """Label values that could not be made from their records (see ``zel_sdk._labels``)."""
        return self._table.label_errors

    def close(self) -> None:
        """Stop taking in statistics (unregister it from its registries too)."""
        Reader.close(self)


_SIDES = ("below", "above")


def _each_series(
    table: SeriesTable, budget: Budget, show: Callable[[Tuple[str, ...], Series, bool], Tuple[int, int]]
) -> List[Tuple[Tuple[str, ...], int, float]]:
    """Call ``show(labels, series, named)`` for each label set ``budget``
    names, then for its overflow series (``named`` false); ``show`` returns
    the series' calls below and above the classic grid. The rows ``(labels
    and side, count, created)`` of the out-of-range counter as ``budget``
    shows it: a side it has no room for counts under the overflow label set."""
    rows = []
    spilled = [0, 0]
    spilled_since = math.inf
    for labels, series in table.named(budget):
        for side, count in enumerate(show(labels, series, True)):
            if not count:
                continue
            if table.side_named(series, budget, side):
                rows.append((labels + (_SIDES[side],), count, series.created))
            else:
                spilled[side] += count
                spilled_since = min(spilled_since, series.created)
    overflow = table.overflow_of(budget)
    sides = (0, 0)
    if overflow is not None:
        sides = show(table.overflow, overflow, False)
        spilled_since = min(spilled_since, overflow.created)
    for side in (0, 1):
        if sides[side] + spilled[side]:
            rows.append((table.overflow + (_SIDES[side],), sides[side] + spilled[side], spilled_since))
    return rows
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

    Each scrape gets the format it asks for (``make_wsgi_app``). Returns the
    server and its thread, as ``prometheus_client.start_http_server`` does
    (``server.server_port`` is the port taken when ``port`` is 0).
    """
    registry = REGISTRY if registry is None else registry
    register(registry, **options)
    return serve(wsgi_app(registry), port, addr)


def make_wsgi_app(
    registry: Optional[CollectorRegistry] = None, *, disable_compression: bool = False, **options: Any
) -> Any:
    """A WSGI app serving ``registry`` with its zel_sdk collector.

    A scrape that asks for the protobuf exposition first (as Prometheus does
    with native histograms on) gets it, with native histograms; any other
    gets what ``prometheus_client.make_wsgi_app`` answers it (OpenMetrics or
    the text format, gzip when asked for unless ``disable_compression``).
    """
    registry = REGISTRY if registry is None else registry
    register(registry, **options)
    return wsgi_app(registry, disable_compression)


def make_asgi_app(
    registry: Optional[CollectorRegistry] = None, *, disable_compression: bool = False, **options: Any
) -> Any:
    """An ASGI app serving ``registry`` with its zel_sdk collector, as ``make_wsgi_app`` does."""
    registry = REGISTRY if registry is None else registry
    register(registry, **options)
    return asgi_app(registry, disable_compression)
