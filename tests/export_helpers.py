"""Helpers of the export tests: a monitored function per test file, calls over many flows, calls
with undecodable labels, a forked child, and real servers on loopback (a Prometheus server, HTTP gets)."""

import importlib.util
import gzip
import json
import math
import os
import random
import pickle
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

import pytest

from helpers import missing
from zel_sdk import Histogram, Record, monitored, native
from zel_sdk._histogram import BIN_WIDTH


def monitored_call(function_id):
    """A monitored function filed under ``function_id``, and a caller that swallows what it raises.

    ``call(KeyError)`` makes one call ending with a ``KeyError``; ``call()`` one that returns.
    """

    @monitored(function_id)
    def function(fail=None):
        if fail:
            raise fail()

    def call(fail=None):
        try:
            function(fail)
        except Exception:
            pass

    return function, call


def calls_over_flows(call, flows, key_limit):
    """``call()`` once under each flow id of ``range(flows)`` with the
    native key limit at ``key_limit``; no limit and no flow id afterwards."""
    native.set_key_limit(key_limit)
    try:
        for flow in range(flows):
            native.set_flow_id(flow)
            call()
    finally:
        native.set_key_limit(0)
        native.set_flow_id(None)


def in_forked_child(child, timeout=20):
    """Run ``child()`` in a forked child; return what it returned (pickled back)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        status = 1
        try:
            os.close(reader)
            signal.alarm(timeout)
            result = child()
            with os.fdopen(writer, "wb") as out:
                pickle.dump(result, out)
            status = 0
        finally:
            os._exit(status)
    os.close(writer)
    with os.fdopen(reader, "rb") as data:
        payload = data.read()
    _, status = os.waitpid(pid, 0)
    assert status == 0, "the forked child failed"
    return pickle.loads(payload)


class Unprintable:
    """A flow id that hashes but cannot be made a string."""

    def __str__(self):
        raise RuntimeError("no text")


#: Undecodable strings as a program hands them over, and the label text
#: each exports as: a byte that is not UTF-8 as os.fsdecode carries it, and
#: a lone surrogate of another kind.
UNDECODABLE_FLOWS = {os.fsdecode(b"tenant_\xff"): "tenant_\\xff", "half\ud83d": "half\\ud83d"}
UNDECODABLE_FUNCTION = ("t.undecodable.g\udcfe", "t.undecodable.g\\xfe")
UNDECODABLE_CALLER = "%s:caller" % os.fsdecode(b"app_\xff"), "app_\\xff:caller"


def undecodable_calls(function):
    """Calls of ``function(fail)`` that export undecodable labels: from a
    caller in a file whose path is not UTF-8 (one ending with a KeyError),
    under undecodable flow ids, under a flow id that cannot be made a
    string; and one call of a function whose id is not UTF-8, with no flow."""
    names = {}
    source = "def caller(f, fail=None):\n    try:\n        f(fail)\n    except Exception:\n        pass\n"
    exec(compile(source, os.fsdecode(b"/srv/app_\xff.py"), "exec"), names)
    names["caller"](function, KeyError)
    try:
        for flow in list(UNDECODABLE_FLOWS) + [Unprintable()]:
            native.set_flow_id(flow)
            names["caller"](function)
    finally:
        native.set_flow_id(None)
    _undecodable_function()


def _undecodable_function():
    # A frame of its own: a Monitor marks its frame's code as that function's.
    with native.Monitor(UNDECODABLE_FUNCTION[0]):
        pass


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read().decode()


def prometheus_binary():
    """The Prometheus server on the PATH; skips without one (fails under CI, which installs it)."""
    binary = shutil.which("prometheus")
    if binary is None:
        missing("the prometheus server is not installed (apt-get install prometheus)")
    return binary


def prometheus_version():
    """``(major, minor)`` of the Prometheus server on the PATH."""
    out = subprocess.run([prometheus_binary(), "--version"], capture_output=True, text=True, timeout=60)
    match = re.search(r"version (\d+)\.(\d+)", out.stdout + out.stderr)
    assert match, out.stdout + out.stderr
    return int(match.group(1)), int(match.group(2))


@pytest.fixture
def prometheus_server(tmp_path):
    """Start a real Prometheus that scrapes ``target`` (or a list of them) every
    second, with the ``features`` given (``--enable-feature``); stop it afterwards."""
    binary = prometheus_binary()
    started = []

    def start(target, features=()):
        targets = [target] if isinstance(target, str) else list(target)
        port = free_port()
        config = tmp_path / ("prometheus-%d.yml" % len(started))
        config.write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: zel\n    static_configs:\n"
            "      - targets: [%s]\n" % ", ".join("'%s'" % one for one in targets)
        )
        log = open(str(tmp_path / ("prometheus-%d.log" % len(started))), "w")
        process = subprocess.Popen(
            [
                binary,
                "--config.file=%s" % config,
                "--storage.tsdb.path=%s" % (tmp_path / ("data-%d" % len(started))),
                "--web.listen-address=127.0.0.1:%d" % port,
            ]
            + ["--enable-feature=%s" % feature for feature in features],
            stdout=log,
            stderr=subprocess.STDOUT,
        )
        started.append((process, log))
        base = "http://127.0.0.1:%d" % port
        wait_until_up(process, log, base + "/-/ready", "prometheus", lambda text: "Ready" in text)
        return base

    yield start
    for process, log in started:
        stop_server(process, log)


def histogram_quantile(q, buckets):
    """Prometheus' ``histogram_quantile`` over ``[(le, cumulative count), ...]``, ``+Inf`` last.

    As Prometheus computes it: the rank ``q * count``, the first bucket whose
    cumulative count reaches it, and a linear interpolation inside that bucket
    from its lower bound (0 for the first bucket); a rank in ``+Inf`` answers
    the highest finite bound.
    """
    if q < 0:
        return -math.inf
    if q > 1:
        return math.inf
    buckets = sorted(buckets)
    assert buckets and math.isinf(buckets[-1][0]), "no +Inf bucket"
    total = buckets[-1][1]
    if total == 0 or len(buckets) < 2:
        return math.nan
    rank = q * total
    index = next(i for i, (_, count) in enumerate(buckets) if count >= rank)
    if index == len(buckets) - 1:
        return buckets[-2][0]
    if index == 0 and buckets[0][0] <= 0:
        return buckets[0][0]
    start, below = (0.0, 0) if index == 0 else buckets[index - 1]
    end, count = buckets[index]
    return start + (end - start) * (rank - below) / (count - below)


def record_of(function_id, durations_ns, caller="t.known.caller"):
    """A record of calls lasting ``durations_ns``, their histogram filed as the native sketch files it."""
    indices = [math.floor(math.log(value) / math.log(BIN_WIDTH)) for value in durations_ns]
    low = min(indices)
    counts = [0] * (max(indices) - low + 1)
    for index in indices:
        counts[index - low] += 1
    return Record(
        function_id,
        caller,
        None,
        calls=len(durations_ns),
        total_ns=sum(durations_ns),
        squared_ns=float(sum(value * value for value in durations_ns)),
        histogram=Histogram(BIN_WIDTH, low, tuple(counts)),
    )


def exact_quantile(q, values):
    """The smallest value with at least ``q`` of the values at or below it."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def known_durations(shape, seed=7, calls=4000):
    """Durations in ns of a realistic shape: lognormal, bimodal, or a few fixed values (with 1 % jitter)."""
    rng = random.Random(seed)
    if shape == "lognormal":
        values = [0.012 * rng.lognormvariate(0, 0.6) for _ in range(calls)]
    elif shape == "lognormal-wide":
        values = [0.003 * rng.lognormvariate(0, 1.2) for _ in range(calls)]
    elif shape == "bimodal":
        values = [
            (0.0021 if rng.random() < 0.85 else 0.27) * rng.lognormvariate(0, 0.3) for _ in range(calls)
        ]
    else:
        values = [rng.choice((0.0047, 0.031, 0.19)) * (1 + 0.01 * rng.random()) for _ in range(calls)]
    return [max(1, round(value * 1e9)) for value in values]


def query(base, expression):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    answer = json.loads(get(url))
    assert answer["status"] == "success", answer
    return answer["data"]["result"]




#: Small applications that the server tests run.
APPS = Path(__file__).resolve().parent / "apps"


@pytest.fixture
def gunicorn(tmp_path):
    """Start gunicorn on a free loopback port; stop it afterwards."""
    needs("gunicorn")
    started = []

    def start(*options, app="prefork_app:app", **environment):
        directory = tmp_path / "shared"
        directory.mkdir(exist_ok=True)
        port = free_port()
        env = dict(os.environ, ZEL_SDK_MULTIPROC_DIR=str(directory), PYTHONPATH=str(APPS), **environment)
        log = open(str(tmp_path / "gunicorn.log"), "a")
        process = subprocess.Popen(
            [sys.executable, "-m", "gunicorn", "-b", "127.0.0.1:%d" % port, "--graceful-timeout", "5"]
            + gunicorn_options()
            + list(options)
            + [app],
            env=env,
            stdout=log,
            stderr=subprocess.STDOUT,
            cwd=str(tmp_path),
        )
        started.append((process, log))
        base = "http://127.0.0.1:%d" % port
        wait_until_up(process, log, base + "/ping", "gunicorn")
        return base, directory, process

    yield start
    for process, log in started:
        stop_server(process, log, 30)


def gunicorn_options():
    """Options every gunicorn of the tests gets: gunicorn 27 and later make a
    control socket at one path in the home directory unless told not to, which
    masters running side by side (parallel CI runs) would take from each other."""
    import importlib.metadata

    major = int(importlib.metadata.version("gunicorn").split(".")[0])
    return ["--no-control-socket"] if major >= 27 else []


def needs(module):
    """Import ``module``, or skip (fail under CI, which installs it with the test extra)."""
    try:
        found = importlib.util.find_spec(module) is not None
    except ImportError:
        found = False
    if not found:
        if os.environ.get("CI") == "true":
            pytest.fail("%s is not installed (it is in the test extra)" % module)
        pytest.skip("%s is not installed" % module)




@pytest.fixture
def pushgateway(tmp_path):
    """Start a real Pushgateway on a free loopback port; its base URL. Stopped afterwards."""
    binary = shutil.which("prometheus-pushgateway") or shutil.which("pushgateway")
    if binary is None:
        message = "the Pushgateway is not installed (apt-get install prometheus-pushgateway)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    port = free_port()
    log = open(str(tmp_path / "pushgateway.log"), "w")
    process = subprocess.Popen(
        # Debian's build persists every push to one file under /var/lib by
        # default, which every Pushgateway started here would then share.
        [binary, "--web.listen-address=127.0.0.1:%d" % port, "--persistence.file="],
        stdout=log,
        stderr=subprocess.STDOUT,
    )
    base = "http://127.0.0.1:%d" % port
    try:
        wait_until_up(process, log, base + "/-/ready", "the Pushgateway")
        yield base
    finally:
        stop_server(process, log)


def _listening_inodes(port):
    """Inodes of the loopback TCP sockets listening on ``port`` (from /proc/net)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def listens_on(pid, port):
    """Whether process ``pid`` holds a socket listening on ``port``.

    A free port handed to two servers started at once (tests of other
    interpreters run side by side) lets the second one fail to bind while
    the first answers its address: only the listener's owner tells them apart.
    """
    inodes = _listening_inodes(port)
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def wait_until_up(process, log, url, name, ready=lambda text: True, timeout=60):
    """Until ``url`` answers (and ``ready`` takes its answer) from a socket
    that ``process`` itself listens on; fails with the server's log if
    ``process`` ends or does not answer in time."""
    deadline = time.monotonic() + timeout
    port = urllib.parse.urlsplit(url).port
    while True:
        try:
            if ready(get(url, timeout=2)) and listens_on(process.pid, port):
                return
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            log.flush()
            with open(log.name) as written:
                raise AssertionError("%s did not start:\n%s" % (name, written.read()))
        time.sleep(0.1)


def stop_server(process, log, timeout=20):
    """Stop a server the test started, killing it if it will not end, and close its log."""
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)
    log.close()


class _Receiver(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import ExportMetricsServiceRequest

        self.server.received.append((self.path, ExportMetricsServiceRequest.FromString(body)))
        from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import ExportMetricsServiceResponse

        reply = ExportMetricsServiceResponse().SerializeToString()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class _Silent(BaseHTTPRequestHandler):
    """Takes a request and never answers it (until the test ends)."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.heard.set()
        self.server.done.wait(300)

    do_PUT = do_POST

    def log_message(self, *args):
        pass


@pytest.fixture
def silent_receiver(monkeypatch):
    """An HTTP server on loopback that takes requests and never answers
    them; its base URL (``.heard`` is set once a request came)."""
    from http.server import ThreadingHTTPServer

    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Silent)
    server.daemon_threads = True
    server.heard, server.done = threading.Event(), threading.Event()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.done.set()
    server.shutdown()
    server.server_close()
    thread.join(10)


@pytest.fixture
def receiver(monkeypatch):
    """An OTLP/HTTP receiver on loopback; ``.endpoint`` to post to, ``.received`` requests."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    server = HTTPServer(("127.0.0.1", 0), _Receiver)
    server.received = []
    server.endpoint = "http://127.0.0.1:%d/v1/metrics" % server.server_port
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join(10)


def first_answer(url, server, timeout=60):
    """The first answer of ``url`` from a server just started (a ``Popen``);
    fails with the server's stderr if it ends or does not answer in time."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return get(url)
        except OSError:
            assert server.poll() is None and time.monotonic() < deadline, server.stderr.read()
            time.sleep(0.2)


def native_quantile(q, schema, first, counts, zero_count=0, exponential=False):
    """Prometheus' ``histogram_quantile`` over a native histogram: bucket
    ``first + j`` holds ``counts[j]`` values in ``(b**(k-1), b**k]``, b = 2**(2**-schema).

    As Prometheus computes it: the rank ``q * count``, the first bucket (the
    zero bucket first, read as ``[0, 0]``) whose cumulative count reaches it,
    and an interpolation inside that bucket by the rank's place among its
    values: linear (Prometheus 2) or linear in the logarithm (``exponential``,
    Prometheus 3).
    """
    total = zero_count + sum(counts)
    if total == 0:
        return math.nan
    rank = q * total
    if zero_count and rank <= zero_count:
        return 0.0
    seen = zero_count
    for position, count in enumerate(counts):
        if count and seen + count >= rank:
            index = first + position
            lower, upper = 2.0 ** ((index - 1) / 2.0**schema), 2.0 ** (index / 2.0**schema)
            fraction = (rank - seen) / count
            if exponential:
                return 2.0 ** (math.log2(lower) + (math.log2(upper) - math.log2(lower)) * fraction)
            return lower + (upper - lower) * fraction
        seen += count
    raise AssertionError("the rank lies beyond the buckets")


def decode_families(stream):
    """The ``MetricFamily`` messages of a delimited protobuf exposition."""
    from google.protobuf.internal.decoder import _DecodeVarint32

    from zel_sdk import _proto

    messages = _proto.messages()
    families, position = [], 0
    while position < len(stream):
        size, position = _DecodeVarint32(stream, position)
        families.append(messages.MetricFamily.FromString(stream[position : position + size]))
        position += size
    assert position == len(stream), "a message runs past the end"
    return families


def protobuf_samples(families):
    """``{(sample name, sorted labels): value}`` of decoded families, named as
    the text format names them (``_bucket`` with ``le``, ``_count``, ``_sum``,
    ``_created``, ``_total``); native buckets are not samples."""
    from zel_sdk import _proto

    m = _proto.messages()
    found = {}

    def put(name, labels, value):
        found[(name, tuple(sorted(labels.items())))] = value

    def created(name, labels, holder):
        if holder.HasField("created_timestamp"):
            stamp = holder.created_timestamp
            put(name + "_created", labels, stamp.seconds + stamp.nanos / 1e9)

    for family in families:
        for metric in family.metric:
            labels = {pair.name: pair.value for pair in metric.label}
            if family.type == m.COUNTER:
                put(family.name, labels, metric.counter.value)
                created(family.name[: -len("_total")], labels, metric.counter)
            elif family.type == m.GAUGE:
                put(family.name, labels, metric.gauge.value)
            elif family.type == m.UNTYPED:
                put(family.name, labels, metric.untyped.value)
            elif family.type == m.SUMMARY:
                for quantile in metric.summary.quantile:
                    put(family.name, dict(labels, quantile=repr(quantile.quantile)), quantile.value)
                put(family.name + "_count", labels, metric.summary.sample_count)
                put(family.name + "_sum", labels, metric.summary.sample_sum)
                created(family.name, labels, metric.summary)
            else:
                histogram = metric.histogram
                gauge = family.type == m.GAUGE_HISTOGRAM
                for bucket in histogram.bucket:
                    put(family.name + "_bucket", dict(labels, le=repr(bucket.upper_bound)), bucket.cumulative_count)
                count = histogram.sample_count_float or histogram.sample_count
                put(family.name + ("_gcount" if gauge else "_count"), labels, count)
                put(family.name + ("_gsum" if gauge else "_sum"), labels, histogram.sample_sum)
                created(family.name, labels, histogram)
    return found


def text_samples(text):
    """``{(sample name, sorted labels): value}`` of a text exposition, ``le`` and ``quantile`` as floats' reprs."""
    from prometheus_client.parser import text_string_to_metric_families

    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = dict(sample.labels)
            for name in ("le", "quantile"):
                if name in labels:
                    labels[name] = repr(float(labels[name]))
            found[(sample.name, tuple(sorted(labels.items())))] = sample.value
    return found
