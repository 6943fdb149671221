"""Setting the package up in a process from its environment.

``zel-sdk instrument`` and ``zel-sdk run`` (see ``launch``) put a
``sitecustomize`` module first on ``PYTHONPATH`` and the settings in
``ZEL_SDK_*`` variables (see ``config``); every Python process of the program
then imports that module at start-up, which calls
``set_up_from_environment``, and then the ``sitecustomize`` the program had.

The first process (the first of the program's Python processes to start,
which names itself in ``ZEL_SDK_ROOT_PID`` for the ones it starts) also
opens the Prometheus port, pushes to a Pushgateway when it ends and, under
``run``, writes the report when it ends; every process measures, writes its
totals to the shared directory and pushes OTLP under its own identity. A
process's end waits for its exporters for the exit timeout at most.

A set-up that fails leaves nothing running (no collector, port, include or
exit function) and raises ``ConfigError``, which names the variable; the
``sitecustomize`` says it in one ``zel_sdk:`` line and the program runs on
unmonitored. A first process that fails so takes the ``sitecustomize``'s
folder off ``PYTHONPATH`` and removes the directory it was to share, so that
the processes it starts run unmonitored too, without a word each.

Everything done here is the package's own work: nothing it calls is measured.
"""

from __future__ import annotations

import atexit
import json
import logging
import os
import shutil
import socket
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional

from .._mode import OwnWork, in_own_work
from .._notices import notices
from .._readers import PushReader
from ..forkable import after_fork_in_child
from . import config, warn

__all__ = ["ROOT", "RUN", "SITE_DIRECTORY", "listen", "set_up", "set_up_from_environment", "warn"]

#: The directory of the ``sitecustomize`` module that sets up every process.
SITE_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")

#: The variable that names the first process of an instrumented program.
ROOT = "ZEL_SDK_ROOT_PID"
#: Set when the first process made the shared directory and removes it at its end.
OWN_DIRECTORY = "ZEL_SDK_OWN_MULTIPROC_DIR"
#: What ``run`` asks of the first process (its report, the program's own
#: code), as JSON; the first process takes it out of the environment.
RUN = "ZEL_SDK_RUN"


def set_up_from_environment() -> None:
    """Set this process up as the environment says (nothing when it says nothing)."""
    root = os.environ.get(ROOT)
    first = root is None or root == str(os.getpid())
    try:
        settings = config.from_environment()
        run = _take_run() if first else None
        if not settings.wanted and run is None:
            return
        if first:
            os.environ[ROOT] = str(os.getpid())
        if settings.multiproc_dir is not None:
            if not os.path.isdir(settings.multiproc_dir):
                # Named relative to another directory, or started after the
                # program's first process ended and removed it: nothing to
                # report to, which is said rather than lost without a word.
                warn(
                    "the multi-process directory %s (ZEL_SDK_MULTIPROC_DIR) is not there, seen from %s: "
                    "this process (pid %d) runs unmonitored" % (settings.multiproc_dir, os.getcwd(), os.getpid())
                )
                return
            # Absolute for the processes this one starts, wherever they start.
            absolute = os.path.abspath(settings.multiproc_dir)
            os.environ["ZEL_SDK_MULTIPROC_DIR"] = absolute
            settings = settings._replace(multiproc_dir=absolute)
        set_up(settings, first, run)
    except Exception:
        if first:
            _give_up()
        raise


def _take_run() -> Optional[Dict[str, Any]]:
    text = os.environ.pop(RUN, None)
    if not text:
        return None
    try:
        request = json.loads(text)
    except ValueError:
        raise config.ConfigError("%s: not what zel-sdk run writes" % (RUN,)) from None
    return request if isinstance(request, dict) else None


def _give_up() -> None:
    """The first process's set-up failed: the processes it starts run unmonitored."""
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != SITE_DIRECTORY]
    if paths:
        os.environ["PYTHONPATH"] = os.pathsep.join(paths)
    else:
        os.environ.pop("PYTHONPATH", None)
    directory = os.environ.get("ZEL_SDK_MULTIPROC_DIR")
    if directory and os.environ.pop(OWN_DIRECTORY, None):
        shutil.rmtree(directory, ignore_errors=True)


def set_up(settings: config.Settings, first: bool, run: Optional[Dict[str, Any]] = None) -> None:
    """Monitor ``settings.include``, start the collector with its exporters;
    in the first process, the Prometheus port, the Pushgateway push and the
    report of ``run`` at the end. Nothing is left running if it fails."""
    undo: List[Callable[[], object]] = []
    with OwnWork():
        try:
            _set_up(settings, first, run, undo)
        except BaseException:
            for step in reversed(undo):
                try:
                    step()
                except Exception:
                    pass
            raise


def _set_up(settings: config.Settings, first: bool, run: Optional[Dict[str, Any]],
            undo: List[Callable[[], object]]) -> None:
    from .._hub import DEFAULT_INTERVAL, DEFAULT_KEY_LIMIT, HUB
    from .include import Includer, parse

    exporters: List[Any] = []
    if "otlp" in settings.exporters:
        exporters.append(_otlp_push(settings.otlp_endpoint))
    pushgateway = _Pushgateway(settings) if first and "pushgateway" in settings.exporters else None
    if first and "prometheus" in settings.exporters:
        server = _MetricsServer.serving(settings)
        undo.append(server.close)
    if settings.multiproc_dir is not None:
        from .. import multiprocess

        try:
            multiprocess.check_directory(settings.multiproc_dir)
        except ValueError as error:
            raise config.ConfigError("ZEL_SDK_MULTIPROC_DIR=%r: %s" % (settings.multiproc_dir, error)) from None
    HUB.tell = warn
    HUB.exit_timeout = settings.exit_timeout
    undo.append(lambda: HUB.unshare(write=False))
    if exporters or settings.exporters or (settings.multiproc_dir and run is None):
        undo.append(lambda: HUB.stop(flush=False))
        HUB.start(
            interval=settings.interval or DEFAULT_INTERVAL,
            exporters=exporters,
            key_limit=DEFAULT_KEY_LIMIT if settings.key_limit is None else settings.key_limit,
            multiprocess_dir=settings.multiproc_dir,
        )
    elif settings.multiproc_dir:
        # run without an exporter: the first process writes its totals at
        # its end (and on every read), with no thread of its own.
        HUB.share(settings.multiproc_dir)
    if pushgateway is not None and HUB.collector is not None:
        HUB.collector.at_end.append(pushgateway)
    includer = None
    if settings.include:
        includer = Includer([parse(target) for target in settings.include], warn)
        for target in includer.targets:
            module = sys.modules.get(target.module)
            if module is not None and target.module != "__main__":
                includer.apply(module, target.module, quiet=True)
        includer.install()
        undo.append(includer.uninstall)
    report = None
    if run is not None:
        main = run.get("main")
        if isinstance(main, dict) and main:
            from . import program

            program.set_up(main, warn)
        if isinstance(run.get("report"), dict):
            report = _Report(run, includer)
    if first:
        own = settings.multiproc_dir if os.environ.get(OWN_DIRECTORY) else None
        # The notices after the report: registered first, it runs last.
        atexit.register(_NoticesAtExit())
        atexit.register(_FirstProcessEnd(HUB, report, own))
    else:
        atexit.register(_NoticesAtExit())


class _NoticesAtExit:
    """Says on stderr, when the process ends, the package's notices given
    since it was set up; in a forked child, those given since the fork."""

    def __init__(self) -> None:
        self.told = len(notices)
        after_fork_in_child.register_resource(self.reset)

    def reset(self) -> None:
        self.told = len(notices)

    def __call__(self) -> None:
        given, self.told = notices[self.told:], len(notices)
        for text in given:
            warn(text)


# ----------------------------------------------------------------- exporters


def _otlp_push(endpoint: Optional[str]) -> Any:
    try:
        from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    except ImportError as error:
        raise config.ConfigError(
            "ZEL_SDK_EXPORTERS names otlp: the otlp exporter needs opentelemetry-exporter-otlp-proto-http: "
            "pip install 'zel_sdk[otel]'"
        ) from error
    from ..otel import MetricsPush

    # Without an endpoint the exporter reads OTEL_EXPORTER_OTLP_(METRICS_)ENDPOINT.
    exporter = OTLPMetricExporter() if endpoint is None else OTLPMetricExporter(endpoint=_metrics_url(endpoint))
    push = MetricsPush(exporter)
    where = getattr(exporter, "_endpoint", None) or endpoint or "the OTLP endpoint"
    push.description = "the OTLP push to %s" % (where,)  # type: ignore[attr-defined]
    _keep_quiet(("opentelemetry.exporter.otlp", "urllib3.connectionpool"))
    return push


class _OwnRecords(logging.Filter):
    """Drops what a library logs while it does the package's work (an
    exporter the package made, failing at the end): the package says it in
    one line of its own instead, and the program's logging stays its own."""

    def filter(self, record: logging.LogRecord) -> bool:
        return not in_own_work()


_QUIET = _OwnRecords()


def _keep_quiet(prefixes: Any) -> None:
    names = [name for name in list(logging.root.manager.loggerDict) if name.startswith(tuple(prefixes))]
    for name in list(prefixes) + names:
        logger = logging.getLogger(name)
        if _QUIET not in logger.filters:
            logger.addFilter(_QUIET)


def _metrics_url(endpoint: str) -> str:
    """The signal URL of an OTLP/HTTP endpoint given as a base (``http://host:4318``)."""
    if os.environ.get("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"):
        return endpoint  # a signal variable is the full URL
    return endpoint.rstrip("/") + "/v1/metrics" if not endpoint.rstrip("/").endswith("/v1/metrics") else endpoint


class _Pushgateway:
    """What the first process pushes when it ends: every process's calls,
    under the job ``--job`` names or, by default, the program's name."""

    def __init__(self, settings: config.Settings) -> None:
        try:
            from prometheus_client import CollectorRegistry
        except ImportError as error:
            raise config.ConfigError(
                "ZEL_SDK_EXPORTERS names pushgateway: the pushgateway exporter needs prometheus_client: "
                "pip install 'zel_sdk[prometheus]'"
            ) from error
        from prometheus_client import push_to_gateway

        from ..prometheus import PrometheusCollector

        self._push_to_gateway = push_to_gateway  # imported now, not at the end (see _Report)
        self.url = settings.pushgateway or ""
        self.job = settings.pushgateway_job
        self.timeout = settings.exit_timeout
        self.registry = CollectorRegistry()
        self.registry.register(PrometheusCollector())
        self.description = "the push to the Pushgateway %s" % (self.url,)

    def __call__(self) -> None:
        self._push_to_gateway(self.url, job=self.job or program_name(), registry=self.registry,
                        grouping_key={"instance": socket.gethostname()}, timeout=max(self.timeout, 0.1))


def program_name() -> str:
    """The name of the program this process runs: the module's for ``python
    -m pkg.mod`` (``pkg`` for a package's ``__main__``), the script's without
    its extension, ``python`` for ``-c`` and standard input."""
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    name = getattr(spec, "name", None)
    if isinstance(name, str) and name and name != "__main__":
        return name[: -len(".__main__")] if name.endswith(".__main__") else name
    path = getattr(main, "__file__", None)
    if not isinstance(path, str) or not path:
        path = sys.argv[0] if sys.argv and sys.argv[0] not in ("-c", "-m", "-") else ""
    name = os.path.splitext(os.path.basename(path))[0]
    return name or "python"


# ----------------------------------------------------------------- the Prometheus port


def listen(addr: str, port: int) -> socket.socket:
    """A socket bound to ``addr:port`` for the Prometheus port (not listening
    yet); ``ConfigError`` naming the variables when it cannot be had."""
    try:
        found = socket.getaddrinfo(addr, port, 0, socket.SOCK_STREAM, 0, socket.AI_PASSIVE)
    except socket.gaierror as error:
        raise config.ConfigError("ZEL_SDK_PROMETHEUS_ADDR=%r: %s" % (addr, error.strerror or error)) from None
    family, kind, protocol, _, address = found[0]
    sock = socket.socket(family, kind, protocol)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
    except OSError as error:
        sock.close()
        raise config.ConfigError(
            "ZEL_SDK_PROMETHEUS_PORT=%d on ZEL_SDK_PROMETHEUS_ADDR=%r: %s" % (port, addr, error.strerror or error)
        ) from None
    return sock


class _MetricsServer:
    """``/metrics`` of the first process, served by threads of the package's
    own work (the scrape reads the shared directory, runs the exposition)."""

    def __init__(self, sock: socket.socket) -> None:
        import socketserver
        from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

        from ..prometheus import make_wsgi_app

        class Quiet(WSGIRequestHandler):
            def log_message(self, *args: Any) -> None:
                pass

        class Server(socketserver.ThreadingMixIn, WSGIServer):
            daemon_threads = True

            def process_request_thread(self, request: Any, client_address: Any) -> None:
                with OwnWork():
                    super().process_request_thread(request, client_address)

        server = Server(sock.getsockname()[:2], Quiet, bind_and_activate=False)
        server.socket.close()
        server.socket = sock
        server.server_address = sock.getsockname()
        host, port = server.server_address[:2]
        server.server_name, server.server_port = str(host), port
        server.setup_environ()
        server.server_activate()
        server.set_app(make_wsgi_app())
        self.server = server
        self.thread = threading.Thread(target=self._serve, name="zel_sdk-prometheus", daemon=True)

    @classmethod
    def serving(cls, settings: config.Settings) -> "_MetricsServer":
        sock = listen(settings.prometheus_addr, settings.prometheus_port or 0)
        try:
            made = cls(sock)
        except BaseException:
            sock.close()
            raise
        made.thread.start()
        return made

    def _serve(self) -> None:
        with OwnWork():
            self.server.serve_forever()

    def close(self) -> None:
        if self.thread.is_alive():
            self.server.shutdown()
        self.server.server_close()


# ----------------------------------------------------------------- the end of the first process


class _Report:
    """The report ``run`` asks for, written when the first process ends from
    what every process of the program wrote to the shared directory.

    What it needs is imported here, not at the end: an import there can run
    code from a string (``namedtuple`` does), which makes the interpreter
    forget that a ``KeyboardInterrupt`` ended the program, and end it with
    status 1 instead of by the signal."""

    def __init__(self, run: Dict[str, Any], includer: Any) -> None:
        from .. import multiprocess, native
        from .._hub import collect
        from .output import Output

        self._modules = (multiprocess, native, collect, Output)
        self.options = run["report"]
        self.argv = [str(arg) for arg in run.get("argv", sys.argv)]
        self.includer = includer
        self.start = time.time()
        self.lost_before = native.get_lost_calls()

    def write(self, directory: Optional[str], ended: float) -> None:
        multiprocess, native, collect, Output = self._modules
        options = self.options
        output = Output(options["by"], options["sort"], options.get("top"), options.get("form"), options.get("path"))
        if directory is not None:
            reader = multiprocess.MultiProcessReader(directory)
            records = reader.collect()
            lost, processes = reader.lost_calls, max(reader.processes, 1)
        else:
            records, lost, processes = collect(), native.get_lost_calls(), 1
        window = (self.start, ended)
        wanted, other = (sys.__stdout__, sys.__stderr__) if output.to_stdout else (sys.__stderr__, sys.__stdout__)
        stream = wanted if _usable(wanted) else other
        output.write(records, window, max(lost - self.lost_before, 0), self.argv, stream, processes)

    def tell(self) -> None:
        for problem in self.includer.problems() if self.includer is not None else ():
            warn(problem)


def _usable(stream: Any) -> bool:
    return stream is not None and not getattr(stream, "closed", False)


class _FirstProcessEnd(PushReader):
    """What the first process does when it ends (after the program's own
    exit functions): the collector's last round with the Pushgateway push,
    waited for the exit timeout at most; the report of ``run``; the removal
    of the directory it made. A reader of the hub, so that a forked child
    (which inherits the exit function) knows it is not the first."""

    def __init__(self, hub: Any, report: Optional[_Report], own_directory: Optional[str]) -> None:
        self.owner = hub
        self.report = report
        self.own_directory = own_directory
        self.in_child = False
        super().__init__(hub)

    def reset(self) -> None:
        self.in_child = True

    def __call__(self, records: Any = None) -> None:
        if self.in_child:
            return
        ended = time.time()  # the program's end, before any wait for exporters
        with OwnWork():
            hub = self.owner
            for problem in hub.stop(timeout=hub.exit_timeout):
                warn(problem)
            hub.write_shared()
            report = self.report
            if report is not None:
                sharing = hub.sharing
                try:
                    report.write(sharing.directory if sharing is not None else None, ended)
                except BrokenPipeError:
                    pass
                except Exception as error:
                    warn("could not write the report: %s: %s" % (type(error).__name__, error))
            if self.own_directory is not None:
                hub.unshare(write=False)
                shutil.rmtree(self.own_directory, ignore_errors=True)
            if report is not None:
                report.tell()
