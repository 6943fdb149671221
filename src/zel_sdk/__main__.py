"""``python -m zel_sdk``: the command line (``zel_sdk._cli.main``)."""

import sys

from ._cli.main import main

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
