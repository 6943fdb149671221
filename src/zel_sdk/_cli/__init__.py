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

Importing this package imports none of them: the ``sitecustomize`` of every
process loads ``startup`` alone.
"""

__all__ = ["UsageError"]


class UsageError(Exception):
    """A command line that cannot run; the message says why."""
