"""``zel-sdk instrument [options] -- PROGRAM [ARGS]``: run a program with every
Python process it starts set up from the environment.

The options become ``ZEL_SDK_*`` variables (see ``config``), checked here
so that a bad one stops before the program starts; the folder of the
package's ``sitecustomize`` goes first on ``PYTHONPATH``; then this process
becomes the program (``exec``), so its process id, signals and exit status
are the program's own.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from typing import Dict, List, NoReturn, Optional

from .. import multiprocess
from . import UsageError, config, startup

__all__ = ["add_export_options", "environment", "instrument"]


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
    group.add_argument("--job", metavar="NAME", help="the Pushgateway job (default: the program's name)")
    group.add_argument(
        "--multiprocess-dir", metavar="DIR",
        help="the directory the program's processes share (default: a new one, removed at the end)",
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


def instrument(args: argparse.Namespace, program: List[str]) -> NoReturn:
    """Become ``program`` with every Python process it starts set up (does not return)."""
    if not program:
        raise UsageError("give the program to run after --: instrument [options] -- program [args]")
    main_targets = [target for target in args.include if target.split(":", 1)[0] == "__main__"]
    if main_targets:
        raise UsageError(
            "--include %s: instrument sets up the modules a program imports; for the program's own "
            "functions use zel-sdk run" % (main_targets[0],)
        )
    env = environment(args, args.include)
    try:
        settings = config.from_environment(env)
    except config.ConfigError as error:
        raise UsageError(str(error)) from None
    if settings.multiproc_dir is not None:
        try:
            multiprocess.check_directory(settings.multiproc_dir)
        except ValueError as error:
            raise UsageError("ZEL_SDK_MULTIPROC_DIR: %s" % (error,)) from None
    else:
        # The processes of the program share a directory of its own, which
        # its first process removes at its end.
        env["ZEL_SDK_MULTIPROC_DIR"] = tempfile.mkdtemp(prefix="zel-sdk-")
        env[startup.OWN_DIRECTORY] = "1"
    env.pop(startup.ROOT, None)
    paths = [startup.SITE_DIRECTORY] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(program[0], program, env)
    except OSError as error:
        sys.stderr.write("zel-sdk instrument: %s: %s\n" % (program[0], error.strerror))
        os._exit(127 if isinstance(error, FileNotFoundError) else 126)
