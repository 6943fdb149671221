"""Shared fixtures for the zel_sdk tests; shared helpers are in ``helpers.py``.

The package lives under ``src/``, so a checkout never shadows the installed
package: the tests import the installed one, which has the compiled extension.

Fixtures:

- ``package_state`` (autouse): every test starts and ends with everything
  the package keeps in its clean state (``helpers.reset_package``: no
  collector, no key limit, measuring on, no flow id, both aggregation
  dictionaries and the caches empty, nothing waiting for ``collect()``).
  This is the one place that resets the package's shared state;
- ``fresh_module`` / ``bare_module``: a module object of its own, executed or
  never executed;
- ``run_python``: run source in a new interpreter.
"""

import importlib.util
import subprocess
import sys

import pytest

from helpers import reset_package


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


@pytest.fixture(autouse=True)
def package_state():
    """Everything the package keeps in its clean state before and after the test."""
    reset_package()
    yield
    reset_package()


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
def fns():
    """The usual monitored functions (``MONITORED_SOURCE`` in helpers.py),
    compiled anew for each test, so their code carries no marks of another."""
    from helpers import MONITORED_SOURCE, fresh_functions

    return fresh_functions(MONITORED_SOURCE)


@pytest.fixture
def runner():
    """``run(target, fid, exc=None)``: calls ``target(fid, exc)`` from a
    marked caller, so that the call gets one short key wherever it is made
    from (nested calls included); what it raises is swallowed."""
    from helpers import fresh_functions

    return fresh_functions(
        """
        def run(target, fid, exc=None):
            Monitor("runner")
            try:
                target(fid, exc)
            except Exception:
                pass
        """
    )["run"]


@pytest.fixture
def lost():
    """The number of calls the native module could not file since the test began."""
    from zel_sdk import native

    start = native.get_lost_calls()
    return lambda: native.get_lost_calls() - start


@pytest.fixture
def call(fns, runner):
    """``call(fid, exc=None)``: one monitored call from a marked caller (a short key)."""
    return lambda fid, exc=None: runner(fns["run_with"], fid, exc)
