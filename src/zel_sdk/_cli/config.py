"""Settings from the environment: what ``zel-sdk instrument`` passes to every process.

The package's own settings are ``ZEL_SDK_*`` variables; OpenTelemetry's are
its standard ``OTEL_*`` ones, read where they apply. Every value is checked
when it is read: a bad one is a ``ConfigError`` that names the variable.

=============================  ===================================================
``ZEL_SDK_INCLUDE``            targets to monitor, separated by commas (``pkg.mod``,
                               ``pkg.mod:func``, ``pkg.mod:Class.method``)
``ZEL_SDK_INTERVAL``           seconds between two collections (default 10; with
                               OTLP and no value here, ``OTEL_METRIC_EXPORT_INTERVAL``)
``ZEL_SDK_KEY_LIMIT``          distinct keys kept between two collections (default
                               50,000; 0 for no limit)
``ZEL_SDK_EXPORTERS``          ``prometheus``, ``otlp``, ``pushgateway``, separated by
                               commas, or ``none`` (default: those whose settings below
                               are given)
``ZEL_SDK_PROMETHEUS_PORT``    port of the ``/metrics`` endpoint (the first process only)
``ZEL_SDK_PROMETHEUS_ADDR``    its address: an IPv4 or IPv6 address or a host name
                               (default ``0.0.0.0``, every interface)
``ZEL_SDK_PUSHGATEWAY``        URL of a Pushgateway that the first process pushes to
                               when it ends
``ZEL_SDK_PUSHGATEWAY_JOB``    the ``job`` of that push (default: the program's name)
``ZEL_SDK_MULTIPROC_DIR``      the directory the processes share (``zel_sdk.multiprocess``)
``ZEL_SDK_EXIT_TIMEOUT``       seconds a process's end waits at most for its exporters
                               (default 2)
``ZEL_CLOCK``                  ``monotonic`` for ``CLOCK_MONOTONIC`` durations, or
                               ``tsc`` (the default: the time-stamp counter where it is
                               invariant); read by the native core when it starts
``OTEL_EXPORTER_OTLP_ENDPOINT``, ``OTEL_EXPORTER_OTLP_METRICS_ENDPOINT``
                               where OTLP pushes go (read by the OTLP exporter)
``OTEL_SERVICE_NAME``, ``OTEL_RESOURCE_ATTRIBUTES``
                               the resource of OTLP pushes (read by the SDK)
``OTEL_METRIC_EXPORT_INTERVAL``
                               milliseconds between two OTLP pushes
``OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE``
                               ``cumulative`` (default) or ``delta``
=============================  ===================================================
"""

from __future__ import annotations

import ipaddress
import math
import os
import re
import urllib.parse
from typing import List, Mapping, NamedTuple, Optional, Tuple

from .._collector import DEFAULT_EXIT_TIMEOUT

__all__ = ["CLOCKS", "DEFAULT_EXIT_TIMEOUT", "EXPORTERS", "ConfigError", "Settings", "from_environment"]

#: The exporters ``ZEL_SDK_EXPORTERS`` may name.
EXPORTERS = ("prometheus", "otlp", "pushgateway")

_TEMPORALITIES = ("cumulative", "delta", "lowmemory")

#: The values ``ZEL_CLOCK`` may take (in any case, blanks around it dropped).
CLOCKS = ("monotonic", "tsc")


# A host name: dot-separated labels of letters, digits and inner hyphens.
_HOST_NAME = re.compile(r"(?!-)[A-Za-z0-9-]{1,63}(?<!-)(\.(?!-)[A-Za-z0-9-]{1,63}(?<!-))*\.?\Z")


class ConfigError(ValueError):
    """A setting from the environment that cannot be used; names the variable."""


class Settings(NamedTuple):
    include: Tuple[str, ...] = ()
    interval: Optional[float] = None
    key_limit: Optional[int] = None
    exporters: Tuple[str, ...] = ()
    prometheus_port: Optional[int] = None
    prometheus_addr: str = "0.0.0.0"
    otlp_endpoint: Optional[str] = None
    pushgateway: Optional[str] = None
    pushgateway_job: Optional[str] = None
    multiproc_dir: Optional[str] = None
    exit_timeout: float = DEFAULT_EXIT_TIMEOUT
    clock: Optional[str] = None

    @property
    def wanted(self) -> bool:
        """Whether there is anything to set up."""
        return bool(self.include or self.exporters or self.multiproc_dir)


def _value(env: Mapping[str, str], name: str) -> Optional[str]:
    value = env.get(name)
    if value is None:
        return None
    value = value.strip()
    return value or None


def _number(env: Mapping[str, str], name: str, kind: type, low: float, high: float = math.inf) -> Optional[float]:
    text = _value(env, name)
    if text is None:
        return None
    try:
        value: float = kind(text)
    except ValueError:
        raise ConfigError("%s=%r: not %s" % (name, text, "a whole number" if kind is int else "a number")) from None
    if not (low <= value <= high) or value != value:
        raise ConfigError("%s=%r: must be between %s and %s" % (name, text, low, high))
    return value


def _url(env: Mapping[str, str], name: str) -> Optional[str]:
    text = _value(env, name)
    if text is None:
        return None
    parts = urllib.parse.urlsplit(text if "://" in text else "http://" + text)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ConfigError("%s=%r: not an http or https URL" % (name, text))
    try:
        parts.port
    except ValueError:
        raise ConfigError("%s=%r: the port is not a number from 0 to 65535" % (name, text)) from None
    return text


def _address(env: Mapping[str, str], name: str) -> Optional[str]:
    """An address to listen on: an IP address (IPv6 with or without brackets)
    or a host name; its look-up is left to the bind."""
    text = _value(env, name)
    if text is None:
        return None
    bare = text[1:-1] if text.startswith("[") and text.endswith("]") else text
    try:
        ipaddress.ip_address(bare)
        return bare
    except ValueError:
        pass
    # A name's last label is never all digits: 999.1.1.1 is no address.
    if bare is text and _HOST_NAME.match(text) and not text.rstrip(".").rpartition(".")[2].isdigit():
        return text
    raise ConfigError("%s=%r: not an IPv4 or IPv6 address or a host name" % (name, text))


def _choice(env: Mapping[str, str], name: str, choices: Tuple[str, ...]) -> Optional[str]:
    text = _value(env, name)
    if text is None:
        return None
    if text.lower() not in choices:
        raise ConfigError("%s=%r: must be %s" % (name, text, " or ".join(choices)))
    return text.lower()


def from_environment(env: Mapping[str, str] = os.environ) -> Settings:
    """The settings the environment gives; ``ConfigError`` for a bad value."""
    include = tuple(part.strip() for part in (_value(env, "ZEL_SDK_INCLUDE") or "").split(",") if part.strip())
    if include:
        from .include import parse

        for target in include:
            try:
                parse(target)
            except ValueError as error:
                raise ConfigError("ZEL_SDK_INCLUDE: %s" % (error,)) from None
    interval = _number(env, "ZEL_SDK_INTERVAL", float, 1e-3, 86400.0)
    key_limit = _number(env, "ZEL_SDK_KEY_LIMIT", int, 0, 2**62)
    port = _number(env, "ZEL_SDK_PROMETHEUS_PORT", int, 0, 65535)
    addr = _address(env, "ZEL_SDK_PROMETHEUS_ADDR") or "0.0.0.0"
    exit_timeout = _number(env, "ZEL_SDK_EXIT_TIMEOUT", float, 0.0, 3600.0)
    clock = _choice(env, "ZEL_CLOCK", CLOCKS)
    pushgateway = _url(env, "ZEL_SDK_PUSHGATEWAY")
    job = _value(env, "ZEL_SDK_PUSHGATEWAY_JOB")
    otlp_endpoint = _url(env, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT") or _url(env, "OTEL_EXPORTER_OTLP_ENDPOINT")
    export_ms = _number(env, "OTEL_METRIC_EXPORT_INTERVAL", int, 1, 86_400_000)
    temporality = _value(env, "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE")
    if temporality is not None and temporality.lower() not in _TEMPORALITIES:
        raise ConfigError(
            "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE=%r: must be one of %s"
            % (temporality, ", ".join(_TEMPORALITIES))
        )

    named = _value(env, "ZEL_SDK_EXPORTERS")
    exporters: List[str] = []
    if named is None:
        if port is not None:
            exporters.append("prometheus")
        if pushgateway is not None:
            exporters.append("pushgateway")
    else:
        for name in (part.strip().lower() for part in named.split(",")):
            if name in ("", "none"):
                continue
            if name not in EXPORTERS:
                raise ConfigError(
                    "ZEL_SDK_EXPORTERS=%r: %r is not one of %s (or none)" % (named, name, ", ".join(EXPORTERS))
                )
            if name not in exporters:
                exporters.append(name)
    if "prometheus" in exporters and port is None:
        raise ConfigError("ZEL_SDK_EXPORTERS names prometheus: ZEL_SDK_PROMETHEUS_PORT must give its port")
    if "pushgateway" in exporters and pushgateway is None:
        raise ConfigError("ZEL_SDK_EXPORTERS names pushgateway: ZEL_SDK_PUSHGATEWAY must give its URL")
    if interval is None and "otlp" in exporters and export_ms is not None:
        interval = export_ms / 1000.0
    return Settings(
        include=include,
        interval=interval,
        key_limit=None if key_limit is None else int(key_limit),
        exporters=tuple(exporters),
        prometheus_port=None if port is None else int(port),
        prometheus_addr=addr,
        otlp_endpoint=otlp_endpoint,
        pushgateway=pushgateway,
        pushgateway_job=job,
        multiproc_dir=_value(env, "ZEL_SDK_MULTIPROC_DIR"),
        exit_timeout=DEFAULT_EXIT_TIMEOUT if exit_timeout is None else exit_timeout,
        clock=clock,
    )
