"""Setting the package up in a process from its environment.

``zel-sdk instrument`` (and ``zel-sdk run``, for the interpreters its
program starts) put a ``sitecustomize`` module first on ``PYTHONPATH`` and
the settings in ``ZEL_SDK_*`` variables (see ``config``); every Python
process of the program then imports that module at start-up, which calls
``set_up_from_environment``, and then the ``sitecustomize`` the program had.

The first process (the first of the program's Python processes to start,
which names itself in ``ZEL_SDK_ROOT_PID`` for the ones it starts) also opens the Prometheus port and pushes to a
Pushgateway when it ends; every process measures, writes its totals to the
shared directory and pushes OTLP under its own identity.
"""

from __future__ import annotations

import atexit
import os
import shutil
import socket
import sys
from typing import Any, List, Optional

from .._readers import PushReader
from . import config

__all__ = ["ROOT", "SITE_DIRECTORY", "set_up", "set_up_from_environment"]

#: The directory of the ``sitecustomize`` module that sets up every process.
SITE_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")

#: The variable that names the first process of an instrumented program.
ROOT = "ZEL_SDK_ROOT_PID"
#: Set when the first process made the shared directory and removes it at its end.
OWN_DIRECTORY = "ZEL_SDK_OWN_MULTIPROC_DIR"


def warn(message: str) -> None:
    """Say ``message`` on stderr, as the package's own (never raises)."""
    try:
        sys.stderr.write("zel_sdk: %s\n" % message)
        sys.stderr.flush()
    except Exception:
        pass


def set_up_from_environment() -> None:
    """Set this process up as the environment says (nothing when it says nothing)."""
    settings = config.from_environment()
    if not settings.wanted:
        return
    root = os.environ.get(ROOT)
    first = root is None or root == str(os.getpid())
    if first:
        os.environ[ROOT] = str(os.getpid())
    elif settings.multiproc_dir is not None and not os.path.isdir(settings.multiproc_dir):
        # Started after the program's first process ended and removed the
        # directory (multiprocessing's helpers can be): nothing to report to.
        return
    set_up(settings, first)


def set_up(settings: config.Settings, first: bool) -> None:
    """Monitor ``settings.include``, start the collector with its exporters."""
    from .._hub import DEFAULT_INTERVAL, DEFAULT_KEY_LIMIT, HUB
    from .include import Includer, parse

    if settings.include:
        includer = Includer([parse(target) for target in settings.include], warn)
        for target in includer.targets:
            module = sys.modules.get(target.module)
            if module is not None:
                includer.apply(module, target.module, quiet=True)
        includer.install()
    exporters: List[Any] = []
    if "otlp" in settings.exporters:
        exporters.append(_otlp_push(settings.otlp_endpoint))
    pushgateway = None
    if first and "pushgateway" in settings.exporters:
        pushgateway = _Pushgateway(settings)
    if exporters or settings.exporters or settings.multiproc_dir:
        HUB.start(
            interval=settings.interval or DEFAULT_INTERVAL,
            exporters=exporters,
            key_limit=DEFAULT_KEY_LIMIT if settings.key_limit is None else settings.key_limit,
            multiprocess_dir=settings.multiproc_dir,
        )
    if first and "prometheus" in settings.exporters:
        from .. import prometheus

        prometheus.start_http_server(settings.prometheus_port or 0, addr=settings.prometheus_addr)
    if first:
        end = _FirstProcessEnd(HUB, pushgateway, settings.multiproc_dir if os.environ.get(OWN_DIRECTORY) else None)
        atexit.register(end)


def _otlp_push(endpoint: Optional[str]) -> Any:
    try:
        from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    except ImportError as error:
        raise config.ConfigError(
            "the otlp exporter needs opentelemetry-exporter-otlp-proto-http: pip install 'zel_sdk[otel]'"
        ) from error
    from ..otel import MetricsPush

    # Without an endpoint the exporter reads OTEL_EXPORTER_OTLP_(METRICS_)ENDPOINT.
    return MetricsPush(OTLPMetricExporter() if endpoint is None else OTLPMetricExporter(endpoint=_metrics_url(endpoint)))


def _metrics_url(endpoint: str) -> str:
    """The signal URL of an OTLP/HTTP endpoint given as a base (``http://host:4318``)."""
    if os.environ.get("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"):
        return endpoint  # a signal variable is the full URL
    return endpoint.rstrip("/") + "/v1/metrics" if not endpoint.rstrip("/").endswith("/v1/metrics") else endpoint


class _Pushgateway:
    """What the first process pushes when it ends: every process's calls."""

    def __init__(self, settings: config.Settings) -> None:
        try:
            from prometheus_client import CollectorRegistry
        except ImportError as error:
            raise config.ConfigError(
                "the pushgateway exporter needs prometheus_client: pip install 'zel_sdk[prometheus]'"
            ) from error
        from ..prometheus import PrometheusCollector

        self.url = settings.pushgateway or ""
        self.job = settings.pushgateway_job or _program_name()
        self.registry = CollectorRegistry()
        self.registry.register(PrometheusCollector())

    def push(self) -> None:
        from prometheus_client import push_to_gateway

        push_to_gateway(self.url, job=self.job, registry=self.registry, grouping_key={"instance": socket.gethostname()})


def _program_name() -> str:
    name = os.path.basename(sys.argv[0] if sys.argv and sys.argv[0] else sys.executable)
    return os.path.splitext(name)[0] or "python"


class _FirstProcessEnd(PushReader):
    """What the first process does when it ends: push to the Pushgateway,
    remove the directory it made. A reader of the hub, so that a forked
    child (which inherits the exit function) knows it is not the first."""

    def __init__(self, hub: Any, pushgateway: Optional[_Pushgateway], own_directory: Optional[str]) -> None:
        self.owner = hub
        self.pushgateway = pushgateway
        self.own_directory = own_directory
        self.in_child = False
        super().__init__(hub)

    def reset(self) -> None:
        self.in_child = True

    def __call__(self, records: Any = None) -> None:
        if self.in_child:
            return
        hub = self.owner
        hub.stop()  # the last round: this process's totals written
        pushgateway = self.pushgateway
        if pushgateway is not None:
            try:
                pushgateway.push()
            except Exception as error:
                warn("could not push to the Pushgateway %s: %s: %s" % (pushgateway.url, type(error).__name__, error))
        if self.own_directory is not None:
            hub.unshare(write=False)
            shutil.rmtree(self.own_directory, ignore_errors=True)
