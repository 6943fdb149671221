"""Flow ids chosen from request data, bounded in number and in length.

Whoever sends requests to a service chooses its headers, and with them any
flow id the middleware reads from a request. Every distinct flow id makes
records of its own, which hold the flow id itself, so both the number of
distinct values and the size of each are bounded here, before a request runs
in its flow:

- A ``str`` or ``bytes`` value longer than ``max_length`` is replaced by its
  digest: its first characters, ``~`` and 16 hex digits of its BLAKE2b hash,
  ``max_length`` long in all. Equal values give equal digests in every
  process; a value that is not too long is kept as it is.
- A tuple, frozenset or int that measures more than ``max_length`` (the sum of
  its items' lengths; an int by its bytes) cannot be shortened and keep its
  type: its request runs in the overflow flow. Other objects (an enum member,
  your own class) are kept as they are, since it is the program that made
  them.
- The first ``max_flows`` distinct values (after shortening) are admitted for
  the life of the process (the package's hub holds them, and a forked child
  keeps them); a request with any further value runs in the
  overflow flow, ``OVERFLOW``, so its calls are still counted, exactly, all
  under that one flow id. None (no flow) and ``OVERFLOW`` are not counted.
"""

from __future__ import annotations

import hashlib
import threading
from typing import Any, Dict, Hashable, NamedTuple, Optional

from ._notices import notice
from ._records import OVERFLOW

__all__ = [
    "DEFAULT_MAX_FLOWS",
    "DEFAULT_MAX_LENGTH",
    "MIN_MAX_LENGTH",
    "RequestFlowLimits",
    "RequestFlows",
    "bound_length",
]

#: Distinct flow values that requests may have in one process.
DEFAULT_MAX_FLOWS = 1000

#: Characters (of a ``str``) or bytes (of a ``bytes``) in a flow value.
DEFAULT_MAX_LENGTH = 64

_DIGEST_BYTES = 8
_SEPARATOR = "~"
# The digest's tail: the separator and the hash in hex.
_TAIL = len(_SEPARATOR) + 2 * _DIGEST_BYTES

#: The smallest ``max_length``: a digest keeps at least 3 characters of the value.
MIN_MAX_LENGTH = _TAIL + 3


class RequestFlowLimits(NamedTuple):
    """The bounds on flow ids from request data."""

    max_flows: int
    max_length: int


def _digest(data: bytes) -> str:
    return hashlib.blake2b(data, digest_size=_DIGEST_BYTES).hexdigest()


def _measure(value: Any) -> int:
    """The length of a value that cannot be shortened; 0 for an unmeasured object."""
    if isinstance(value, (tuple, frozenset)):
        return sum(_measure(item) or 1 for item in value) + len(value)
    if isinstance(value, (str, bytes)):
        return len(value)
    if isinstance(value, int):
        return value.bit_length() // 8 + 1
    return 0


def bound_length(value: Hashable, max_length: int) -> Hashable:
    """``value`` when it is at most ``max_length`` long; a long ``str`` or
    ``bytes`` as its digest; ``OVERFLOW`` for another value that is too long."""
    if isinstance(value, str):
        if len(value) <= max_length:
            return value
        data = value.encode("utf-8", "surrogatepass")
        return str.__getitem__(value, slice(0, max_length - _TAIL)) + _SEPARATOR + _digest(data)
    if isinstance(value, bytes):
        if len(value) <= max_length:
            return value
        data = bytes(value)
        return data[: max_length - _TAIL] + (_SEPARATOR + _digest(data)).encode("ascii")
    if _measure(value) > max_length:
        return OVERFLOW
    return value


def _check_limit(name: str, value: Any, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise ValueError("%s must be an int >= %d, not %r" % (name, least, value))
    return value


class RequestFlows:
    """The distinct flow values admitted for requests, at most ``max_flows``."""

    def __init__(self, max_flows: int = DEFAULT_MAX_FLOWS, max_length: int = DEFAULT_MAX_LENGTH) -> None:
        self._lock = threading.Lock()
        self._admitted: Dict[Hashable, Hashable] = {}
        self._warned = False
        self.set_limits(max_flows, max_length)

    @property
    def limits(self) -> RequestFlowLimits:
        return self._limits

    def set_limits(self, max_flows: Optional[int] = None, max_length: Optional[int] = None) -> RequestFlowLimits:
        """Change either bound (None keeps it); returns the bounds in force.

        Values admitted before stay admitted; a smaller ``max_flows`` admits
        no new value until fewer are admitted than it allows.
        """
        current = getattr(self, "_limits", None)
        if max_flows is None:
            max_flows = current.max_flows if current is not None else DEFAULT_MAX_FLOWS
        if max_length is None:
            max_length = current.max_length if current is not None else DEFAULT_MAX_LENGTH
        limits = RequestFlowLimits(
            _check_limit("max_flows", max_flows, 0), _check_limit("max_length", max_length, MIN_MAX_LENGTH)
        )
        with self._lock:
            self._limits = limits
            self._warned = False
        return limits

    def admit(self, value: Hashable) -> Hashable:
        """The flow id a request whose flow value is ``value`` runs in."""
        limits = self._limits
        value = bound_length(value, limits.max_length)
        if value is None or value is OVERFLOW:
            return value
        admitted = self._admitted
        try:
            return admitted[value]
        except KeyError:
            pass
        # The table only grows (but for clear()), so once it is full a new
        # value needs no lock: under a flood of new values, none is taken.
        if len(admitted) < limits.max_flows:
            with self._lock:
                admitted = self._admitted
                if value in admitted:
                    return admitted[value]
                if len(admitted) < self._limits.max_flows:
                    admitted[value] = value
                    return value
        if not self._warned:
            with self._lock:
                if not self._warned:
                    self._warned = True
                    notice(
                        "requests have had %d distinct flow ids; requests with further ones "
                        "run in the overflow flow" % (len(self._admitted),)
                    )
        return OVERFLOW

    def admitted(self) -> int:
        """How many distinct values have been admitted."""
        return len(self._admitted)

    def clear(self) -> None:
        """Forget every admitted value."""
        with self._lock:
            self._admitted = {}
            self._warned = False

    def reset_after_fork(self) -> None:
        # A request of another thread may have held the lock at fork time;
        # the child keeps the values, so its requests keep their flows.
        self._lock = threading.Lock()
