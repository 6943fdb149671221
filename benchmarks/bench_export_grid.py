"""What an export grid costs and what it gives: samples and bytes per series, quantile errors.

For native histograms (the protobuf exposition's, OpenTelemetry's
exponential points: schema 4, each sketch bucket's calls in the exponential
buckets inside it), then for each classic grid (every sketch boundary, every
2nd, every 4th, from 1 µs to 100 s), prints:

- ``samples``: samples per histogram series in one scrape (``_bucket`` per
  boundary and ``+Inf``, ``_count``, ``_sum``, ``_created``);
- ``text B``, ``openmetrics B``: bytes per series of a ``generate_latest``
  of 1,000 series (labels ``function="app.handlers.handler_NNN"``,
  ``caller="app.routes:dispatch"``), in the text format and in OpenMetrics;
- ``otlp B``: bytes per point of the OTLP protobuf request of the same
  1,000 series (cumulative), as the OTLP exporters send it;
- for native histograms, ``samples`` is 1 (one native histogram a series)
  and ``text B`` the bytes per series of the protobuf exposition;
- the worst relative error of ``histogram_quantile`` (Prometheus'
  interpolation) against the exact p50, p90 and p99, over 40 random scales
  of each distribution shape (lognormal, wide lognormal, bimodal, a few
  fixed values with 1 % jitter; 4,000 durations each); for native
  histograms both Prometheus 2's reading (linear within a bucket) and 3's (in
  the logarithm).

Run as ``python benchmarks/bench_export_grid.py`` (needs the
``prometheus`` and ``otel`` extras, and the tests' helpers on the path, as
from the checkout).
"""

import math
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from export_helpers import decode_families, exact_quantile, histogram_quantile, native_quantile, record_of  # noqa: E402
from prometheus_client import CollectorRegistry, generate_latest  # noqa: E402
from prometheus_client.openmetrics.exposition import generate_latest as generate_openmetrics  # noqa: E402

from zel_sdk import prometheus as zp  # noqa: E402
from zel_sdk._exponential import layout  # noqa: E402

GRIDS = (1, 2, 4)
SERIES = 1000
SHAPES = ("lognormal", "lognormal-wide", "bimodal", "fixed-values")


def durations(shape, rng, scale, calls=4000):
    if shape == "lognormal":
        values = [0.012 * rng.lognormvariate(0, 0.6) for _ in range(calls)]
    elif shape == "lognormal-wide":
        values = [0.003 * rng.lognormvariate(0, 1.2) for _ in range(calls)]
    elif shape == "bimodal":
        values = [(0.0021 if rng.random() < 0.85 else 0.27) * rng.lognormvariate(0, 0.3) for _ in range(calls)]
    else:
        values = [rng.choice((0.0047, 0.031, 0.19)) * (1 + 0.01 * rng.random()) for _ in range(calls)]
    return [max(1, round(value * scale * 1e9)) for value in values]


def sizes(every):
    """Samples, text, OpenMetrics and OTLP bytes per series of grid ``every`` (0: native histograms)."""
    rng = random.Random(3)
    records = [
        record_of("app.handlers.handler_%03d" % index, durations("lognormal-wide", rng, 1.0, 200), "app.routes:dispatch")
        for index in range(SERIES)
    ]
    collector = zp.PrometheusCollector(every=every or 1)
    registry = CollectorRegistry()
    registry.register(collector)
    collector.ingest(records)
    if every:
        text = generate_latest(registry)
        openmetrics = generate_openmetrics(registry)
        samples = sum(len(family.samples) for family in collector.collect() if family.name.endswith("duration_seconds"))
    else:
        from zel_sdk import _protobuf

        text = openmetrics = _protobuf.generate(registry)
        (family,) = [f for f in decode_families(text) if f.name.endswith("duration_seconds")]
        samples = len(family.metric)
    collector.close()
    otlp = None
    try:
        from opentelemetry.exporter.otlp.proto.common.metrics_encoder import encode_metrics

        from zel_sdk import otel

        producer = otel.ZelMetricProducer(every=every or 1, temporality="cumulative", histogram="explicit" if every else None)
        producer.ingest(records)
        data = otel._metrics_data(
            [otel.ScopeMetrics(scope=producer._points.scope, metrics=producer._points.metrics(), schema_url="")], None
        )
        otlp = len(encode_metrics(data).SerializeToString()) / SERIES
        producer.close()
    except ImportError:
        pass
    return samples / SERIES, len(text) / SERIES, len(openmetrics) / SERIES, otlp


def errors(every):
    """The worst error of each shape over 40 scales, grid ``every`` (0: native histograms)."""
    collector = zp.PrometheusCollector(every=every or 1)
    grid = collector.grid
    collector.close()
    native = layout()
    rng = random.Random(1)
    worst = {}
    for _ in range(40):
        scale = 1.2 ** (every * rng.random())
        for shape in SHAPES:
            values = durations(shape, rng, scale)
            record = record_of("f", values)
            if every:
                folded, _, _ = grid.fold(record.offset, record.counts, record.zeros)
                cumulative, buckets = 0, []
                for bound, count in zip(grid.bounds + (math.inf,), folded):
                    cumulative += count
                    buckets.append((bound, cumulative))
                readers = [lambda q: histogram_quantile(q, buckets)]
            else:
                first, counts = native.counts(record.offset, record.counts)
                readers = [
                    lambda q, exponential=exponential: native_quantile(q, native.schema, first, counts, exponential=exponential)
                    for exponential in (False, True)
                ]
            for q in (0.5, 0.9, 0.99):
                for read in readers:
                    error = read(q) / (exact_quantile(q, values) / 1e9) - 1
                    low, high = worst.get(shape, (0.0, 0.0))
                    worst[shape] = (min(low, error), max(high, error))
    return worst


def run():
    print("%-6s %8s %8s %13s %8s  %s" % ("every", "samples", "text B", "openmetrics B", "otlp B", "worst error p50/p90/p99"))
    for every in (0,) + GRIDS:
        samples, text, openmetrics, otlp = sizes(every)
        worst = errors(every)
        spread = ", ".join("%s %+.0f..%+.0f %%" % (shape, low * 100, high * 100) for shape, (low, high) in worst.items())
        print(
            "%-6s %8.0f %8.0f %13s %8s  %s"
            % (every or "native", samples, text, "%.0f" % openmetrics if every else "-",
               "-" if otlp is None else "%.0f" % otlp, spread)
        )


if __name__ == "__main__":
    run()
