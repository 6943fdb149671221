"""A program started with every Python process of it set up: what ``run`` and
``instrument`` share.

The export options become ``ZEL_SDK_*`` variables (see ``config``); those,
the ``--include`` targets and the Prometheus port are checked here, so that a
bad one stops with status 2 before the program starts; the processes of the
program get a shared directory of their own (removed by the first when it
ends) unless one is named; the folder of the package's ``sitecustomize``
goes first on ``PYTHONPATH``; then this process becomes the program
(``exec``): its process id, signals, output, stack and exit status are the
program's own, and every Python process of it sets itself up at start-up
(``startup``).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from typing import Dict, List, NoReturn, Optional, Sequence

from .. import multiprocess
from . import UsageError, config, startup, warn
from .include import Includer, parse

__all__ = ["add_export_options", "become", "check_includes", "environment", "prepare"]


def add_export_options(parser: argparse.ArgumentParser) -> None:
    """The options of the collector and its exporters (instrument and run)."""
    group = parser.add_argument_group("export")
    group.add_argument("--interval", type=float, metavar="SECONDS", help="seconds between two collections (default 10)")
    group.add_argument("--key-limit", type=int, metavar="N", help="distinct keys kept between two collections")
    group.add_argument(
        "--prometheus-port", type=int, metavar="PORT", help="serve /metrics on PORT (from the first process)"
    )
    group.add_argument(
        "--prometheus-addr", metavar="ADDR", help="the address of that port (default 0.0.0.0: every interface)"
    )
    group.add_argument(
        "--otlp", nargs="?", const="", metavar="ENDPOINT",
        help="push OTLP/HTTP from every process, to ENDPOINT (default: OTEL_EXPORTER_OTLP_ENDPOINT, "
        "else http://localhost:4318)",
    )
    group.add_argument(
        "--pushgateway", metavar="URL", help="push every process's calls to this Pushgateway when the program ends"
    )
    group.add_argument(
        "--job", metavar="NAME",
        help="the Pushgateway job (default: the program's name: the script's, the module's for -m, python for -c)",
    )
    group.add_argument(
        "--multiprocess-dir", metavar="DIR",
        help="the directory the program's processes share (default: a new one, removed at the end)",
    )
    group.add_argument(
        "--exit-timeout", type=float, metavar="SECONDS",
        help="how long a process's end waits at most for its exporters (default 2)",
    )


def environment(args: argparse.Namespace, includes: List[str], base: Optional[Dict[str, str]] = None) -> Dict[str, str]:
    """The environment of the program: ``base`` with the options as variables."""
    env = dict(os.environ if base is None else base)
    if includes:
        earlier = env.get("ZEL_SDK_INCLUDE", "")
        env["ZEL_SDK_INCLUDE"] = ",".join([part for part in earlier.split(",") if part.strip()] + list(includes))
    settings = {
        "ZEL_SDK_INTERVAL": args.interval,
        "ZEL_SDK_KEY_LIMIT": args.key_limit,
        "ZEL_SDK_PROMETHEUS_PORT": args.prometheus_port,
        "ZEL_SDK_PROMETHEUS_ADDR": args.prometheus_addr,
        "ZEL_SDK_PUSHGATEWAY": args.pushgateway,
        "ZEL_SDK_PUSHGATEWAY_JOB": args.job,
        "ZEL_SDK_MULTIPROC_DIR": args.multiprocess_dir,
        "ZEL_SDK_EXIT_TIMEOUT": getattr(args, "exit_timeout", None),
    }
    for name, value in settings.items():
        if value is not None:
            env[name] = str(value)
    exporters = [e for e in env.get("ZEL_SDK_EXPORTERS", "").split(",") if e.strip() and e.strip() != "none"]
    if args.prometheus_port is not None:
        exporters.append("prometheus")
    if args.pushgateway is not None:
        exporters.append("pushgateway")
    if args.otlp is not None:
        exporters.append("otlp")
        if args.otlp:
            env["OTEL_EXPORTER_OTLP_ENDPOINT"] = args.otlp
    if exporters or "ZEL_SDK_EXPORTERS" in env:
        env["ZEL_SDK_EXPORTERS"] = ",".join(dict.fromkeys(e.strip() for e in exporters)) or "none"
    return env


def check_includes(texts: Sequence[str], entries: Sequence[str]) -> List[str]:
    """What is wrong with the ``--include`` targets ``texts`` for a program
    whose import path starts with ``entries`` (then this interpreter's),
    told without running any of its code: a module it cannot import, a
    function or class its module's source does not define."""
    try:
        targets = [parse(text) for text in texts]
    except ValueError as error:
        return [str(error)]
    saved = sys.path[:]
    sys.path[:0] = list(entries)
    try:
        return Includer(targets, warn).check()
    finally:
        sys.path[:] = saved


def prepare(args: argparse.Namespace, includes: List[str], base: Optional[Dict[str, str]] = None) -> Dict[str, str]:
    """The program's environment, every setting checked (``UsageError`` for
    a bad one, which names its variable)."""
    env = environment(args, includes, base)
    try:
        settings = config.from_environment(env)
        if "prometheus" in settings.exporters and settings.prometheus_port:
            startup.listen(settings.prometheus_addr, settings.prometheus_port).close()
    except config.ConfigError as error:
        raise UsageError(str(error)) from None
    if settings.multiproc_dir is not None:
        try:
            # Absolute from here on: the program's processes may start in
            # other directories.
            env["ZEL_SDK_MULTIPROC_DIR"] = multiprocess.check_directory(settings.multiproc_dir)
        except ValueError as error:
            raise UsageError("ZEL_SDK_MULTIPROC_DIR: %s" % (error,)) from None
    else:
        # The processes of the program share a directory of its own, which
        # its first process removes at its end.
        env["ZEL_SDK_MULTIPROC_DIR"] = tempfile.mkdtemp(prefix="zel-sdk-")
        env[startup.OWN_DIRECTORY] = "1"
    env.pop(startup.ROOT, None)
    env.pop(startup.RUN, None)
    paths = [startup.SITE_DIRECTORY] + [
        p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p and p != startup.SITE_DIRECTORY
    ]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def become(program: Sequence[str], env: Dict[str, str]) -> NoReturn:
    """Become ``program`` (found on ``PATH``) with ``env``; status 127 when
    it is not found, 126 when it cannot be run, as a shell says."""
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(program[0], list(program), env)
    except OSError as error:
        directory = env.get("ZEL_SDK_MULTIPROC_DIR")
        if directory and env.get(startup.OWN_DIRECTORY):
            import shutil

            shutil.rmtree(directory, ignore_errors=True)
        sys.stderr.write("zel-sdk: %s: %s\n" % (program[0], error.strerror))
        os._exit(127 if isinstance(error, FileNotFoundError) else 126)
