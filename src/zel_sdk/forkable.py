"""Fork handling for the package: resources reset in a forked child.

Native and Python parts of the package register a callable with
``after_fork_in_child.register_resource``; after ``os.fork`` (and so after a
``multiprocessing`` fork) every registered callable runs in the child, in the
order of registration. A callable that raises is reported on stderr and does
not keep the others from running.
"""

import os
import sys
import threading
import traceback
from typing import Callable, List, TypeVar

__all__ = ["AfterForkInChild", "after_fork_in_child"]

Resource = TypeVar("Resource", bound=Callable[[], object])


class AfterForkInChild:
    """Callables to run in a child process right after a fork."""

    def __init__(self) -> None:
        self._resources: List[Callable[[], object]] = []
        self._lock = threading.Lock()

    def register_resource(self, resource: Resource) -> Resource:
        """Run ``resource()`` in every child forked from now on."""
        if not callable(resource):
            raise TypeError("resource must be callable")
        with self._lock:
            self._resources.append(resource)
        return resource

    def run(self) -> None:
        """Run every registered callable, each failure kept to itself."""
        # The child has a single thread; a lock held by a parent thread at
        # fork time is copied locked, so read the list without it.
        for resource in list(self._resources):
            try:
                resource()
            except BaseException:  # a failing resource must not kill the child
                try:
                    sys.stderr.write(
                        "zel_sdk: after-fork reset of %r failed:\n" % (resource,)
                    )
                    traceback.print_exc()
                except BaseException:
                    pass
        self._lock = threading.Lock()


after_fork_in_child = AfterForkInChild()

if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=after_fork_in_child.run)
