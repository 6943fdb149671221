"""Shared fixtures for the zel_sdk tests.

The package lives under ``src/``, so a checkout never shadows the installed
package: the tests import the installed one, which has the compiled extension.
"""

import importlib.util
import subprocess
import sys

import pytest


def load_native(execute=True):
    """A new module object made from the installed ``zel_sdk.native`` file.

    With ``execute`` false the module is created but its exec step never runs.
    Every executed module reserves one of the interpreter's code-extra indices
    for good (there are 255 per process), so make them only where a module of
    its own matters.
    """
    spec = importlib.util.find_spec("zel_sdk.native")
    module = importlib.util.module_from_spec(spec)
    if execute:
        spec.loader.exec_module(module)
    return module


@pytest.fixture
def fresh_module():
    """An executed ``zel_sdk.native`` module object, independent of the imported one."""
    return load_native(execute=True)


@pytest.fixture
def bare_module():
    """A ``zel_sdk.native`` module object that was created but never executed."""
    return load_native(execute=False)


@pytest.fixture
def run_python(tmp_path):
    """Run ``source`` in a new interpreter (the one running the tests).

    The working directory defaults to a temporary folder, so the child imports
    the installed package.  Returns the ``subprocess.CompletedProcess``.
    """

    def run(source, cwd=None):
        return subprocess.run(
            [sys.executable, "-c", source],
            cwd=str(cwd or tmp_path),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=600,
        )

    return run


@pytest.fixture
def measuring():
    """Measuring on, no flow id, nothing collected yet; the same afterwards."""
    from zel_sdk import collect, native

    def reset():
        native.set_zel_running_mode(1)
        native.set_flow_id(None)
        collect()

    reset()
    yield
    reset()


@pytest.fixture
def monitor_state():
    """Measuring on, no flow id, both dictionaries empty (see monitor_helpers)."""
    from monitor_helpers import clean_state

    with clean_state():
        yield
