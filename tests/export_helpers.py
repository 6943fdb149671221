"""Helpers of the export tests: a monitored function per test file, calls over many flows, a forked child."""

import os
import pickle
import signal

from zel_sdk import monitored, native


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
