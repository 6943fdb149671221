"""Immutable value classes stored as tuples, built at the cost of one tuple.

Collections build a record and a histogram for every aggregation key, so the
classes that hold them are tuple subclasses: ``tuple.__new__`` fills every
field in one call, where a frozen dataclass sets each field with its own
``object.__setattr__``. They behave as frozen dataclasses do where it
matters: fields by name, keyword construction with defaults, equality only
with an instance of the same class, a hash from the fields, a readable
``repr``, pickling and copying, and no attribute can be set.
"""

from operator import itemgetter
from typing import Any, Callable, Dict, Tuple, TypeVar

try:  # the descriptor that named tuples read their fields with
    from _collections import _tuplegetter
except ImportError:  # pragma: no cover - interpreters without it

    def _tuplegetter(index: int, doc: str) -> Any:
        return property(itemgetter(index), doc=doc)


__all__ = ["Frozen"]

T = TypeVar("T", bound="Frozen")


_field: Callable[[int, str], Any] = _tuplegetter


class Frozen(Tuple[Any, ...]):
    """Base of the value classes; subclasses list ``_fields`` and write ``__new__``.

    A field that a subclass does not define itself is the tuple's item at
    the field's position.
    """

    __slots__ = ()
    _fields: Tuple[str, ...] = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        for position, name in enumerate(cls.__dict__.get("_fields", ())):
            if name not in cls.__dict__:
                setattr(cls, name, _field(position, "Field %d, %s." % (position, name)))

    def __getnewargs__(self) -> Tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self._fields)

    # A plain tuple of the same values is not equal: the tuple's own
    # comparison, tried after NotImplemented, would say it is.
    def __eq__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return tuple.__eq__(self, other)
        return False if isinstance(other, tuple) else NotImplemented

    def __ne__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return tuple.__ne__(self, other)
        return True if isinstance(other, tuple) else NotImplemented

    __hash__ = tuple.__hash__

    def __repr__(self) -> str:
        return "%s(%s)" % (
            type(self).__name__,
            ", ".join("%s=%r" % (name, getattr(self, name)) for name in self._fields),
        )

    def _asdict(self) -> Dict[str, Any]:
        """The fields by name."""
        return {name: getattr(self, name) for name in self._fields}

    def _replace(self: T, **changes: Any) -> T:
        """A copy with the named fields changed."""
        values = self._asdict()
        unknown = set(changes) - set(values)
        if unknown:
            raise TypeError("unknown field(s) %s" % ", ".join(sorted(unknown)))
        values.update(changes)
        return type(self)(**values)

