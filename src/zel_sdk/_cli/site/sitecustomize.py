"""Set zel_sdk up in this Python process, then run the sitecustomize the program had.

``zel-sdk instrument`` (and ``zel-sdk run``) put this folder first on
``PYTHONPATH``, so that every Python process the program starts imports this
module at start-up. An interpreter without zel_sdk skips it; a setting that
cannot be used is said on stderr, and the program runs unmonitored.
"""

import os
import sys


def _set_up() -> None:
    try:
        from zel_sdk._cli import startup
    except ModuleNotFoundError as error:
        if (error.name or "").partition(".")[0] == "zel_sdk":
            return  # an interpreter without zel_sdk
        _say(error)
        return
    except Exception as error:
        _say(error)
        return
    try:
        startup.set_up_from_environment()
    except Exception as error:  # the program runs, unmonitored
        _say(error)


def _say(error: BaseException) -> None:
    try:
        sys.stderr.write("zel_sdk: not set up in process %d: %s\n" % (os.getpid(), error))
        sys.stderr.flush()
    except Exception:
        pass


def _run_the_programs_own() -> None:
    import importlib.machinery
    import importlib.util

    here = os.path.dirname(os.path.abspath(__file__))
    path = [entry for entry in sys.path if os.path.abspath(entry or os.curdir) != here]
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", path)
    if spec is None or spec.loader is None:
        return
    module = importlib.util.module_from_spec(spec)
    sys.modules["sitecustomize"] = module
    spec.loader.exec_module(module)


_set_up()
_run_the_programs_own()
