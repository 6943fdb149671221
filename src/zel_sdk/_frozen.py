"""Immutable value classes stored as tuples, built at the cost of one tuple.

Collections build a record and a histogram for every aggregation key, so the
classes that hold them are tuple subclasses: ``tuple.__new__`` fills every
field in one call, where a frozen dataclass sets each field with its own
``object.__setattr__``. They behave as frozen dataclasses do where it
matters: fields by name, keyword construction with defaults, equality only
with an instance of the same class, a hash from the fields, a readable
``repr``, pickling and copying, and no attribute can be set.
"""

import importlib
from operator import itemgetter
from typing import Any, Callable, Dict, Tuple, TypeVar

__all__ = ["Frozen"]

T = TypeVar("T", bound="Frozen")


def _item_getters() -> Callable[[int, str], Any]:
    """Descriptors that read a tuple's item: the C ones of named tuples, else properties."""
    try:
        getter: Callable[[int, str], Any] = importlib.import_module("_collections")._tuplegetter
        return getter
    except (ImportError, AttributeError):  # pragma: no cover - interpreters without it
        return lambda index, doc: property(itemgetter(index), doc=doc)


_field = _item_getters()


class Frozen(Tuple[Any, ...]):
    """Base of the value classes; subclasses list ``_fields`` and write ``__new__``.

    ``_fields`` are what the constructor takes and ``repr`` shows;
    ``_items`` (by default the same) name the tuple's items in order. An
    item that a subclass does not define itself reads as the tuple's item at
    its position; a field that is no item is a property of the subclass.
    """

    __slots__ = ()
    _fields: Tuple[str, ...] = ()
    _items: Tuple[str, ...] = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        items = cls.__dict__.get("_items") or cls.__dict__.get("_fields", ())
        cls._items = items
        for position, name in enumerate(items):
            if name not in cls.__dict__:
                setattr(cls, name, _field(position, "Item %d, %s." % (position, name)))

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

