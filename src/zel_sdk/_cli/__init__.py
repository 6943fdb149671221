"""The command line, ``python -m zel_sdk`` and the ``zel-sdk`` script, one module per job:

- ``main``: the entry point and its parsers;
- ``run``: ``run``, a program run as ``__main__`` in this process, then its report;
- ``output``: where and how a command writes its report, and a saved one read back;
- ``instrument``: ``instrument``, a program run with every Python process it starts set up;
- ``include``: ``--include``, functions of modules monitored without editing them;
- ``demo``: the workload of ``demo``;
- ``config``: the ``ZEL_SDK_*`` and ``OTEL_*`` settings of the environment;
- ``startup``: a process set up from those settings;
- ``site/``: the ``sitecustomize`` that every Python process of an instrumented
  program imports at start-up (a folder put on ``PYTHONPATH``, not a package).

Importing this package imports none of them (it holds ``UsageError`` and
``warn``, which they share): the ``sitecustomize`` of every process loads
``startup`` alone.
"""

import sys

__all__ = ["UsageError", "warn"]


class UsageError(Exception):
    """A command line that cannot run; the message says why."""


def warn(message: str) -> None:
    """Say ``message`` on stderr, as the package's own (never raises)."""
    try:
        sys.stderr.write("zel_sdk: %s\n" % message)
        sys.stderr.flush()
    except Exception:
        pass
