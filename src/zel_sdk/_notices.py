"""The package's notices: what it tells of its own measuring, unasked.

A notice goes to the ``zel_sdk`` logger at DEBUG, so that it never shows
among the program's own log lines or on its output, and is kept in
``notices``, for the command line to say at the program's end (one line on
stderr, beginning with ``zel_sdk: ``) and for a report to repeat.
"""

import logging
from typing import List

__all__ = ["notice", "notices"]

logger = logging.getLogger("zel_sdk")

#: The notices given so far in this process, in order.
notices: List[str] = []


def notice(message: str) -> None:
    """Give the notice ``message``: kept, and logged at DEBUG."""
    notices.append(message)
    logger.debug("%s", message)
