"""Identities as text: function ids, flow ids and callers made into labels.

Every label value is valid UTF-8, whatever the string it comes from holds.
A string that encodes as UTF-8 is used as it is. In one that does not, each
lone surrogate is written out as text: U+DC80..U+DCFF, which is how
``os.fsdecode`` and the ``surrogateescape`` error handler carry a byte that
is not UTF-8, as ``\\xNN`` of that byte (``os.fsdecode(b"app_\\xff.py")``
exports as ``app_\\xff.py``), any other as ``\\uNNNN``. A value that cannot
be made into a string at all (a flow id whose ``__str__`` raises) stands as
``<unprintable TYPE>`` (``StandIns`` counts such values and logs the first),
and the record's calls still count.

A record's caller is a monitored caller's function id, the calling
functions themselves (``CallSite``s, nearest first), or ``OVERFLOW``;
``caller_label`` spells each kind, as the exporters label it by default
(``"module:qualname"`` of the nearest calling function, see ``site_label``)
or as a report shows it (``site_text``).
"""

from __future__ import annotations

import logging
import os
import re
import sys
from types import CodeType, FunctionType, ModuleType
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

from ._records import OVERFLOW, CallSite

__all__ = [
    "OVERFLOW_LABEL",
    "StandIns",
    "caller_label",
    "forget_names",
    "label",
    "module_of_file",
    "site_label",
    "site_text",
    "string_of",
    "unprintable",
    "utf8",
]

#: Label value that stands for the native core's overflow records (as their
#: caller and flow), and for every label of an exporter's overflow series.
OVERFLOW_LABEL = "__overflow__"

_logger = logging.getLogger("zel_sdk")


def utf8(text: str) -> str:
    """``text`` with its lone surrogates written out, so that it encodes as UTF-8."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return "".join(_escape(char) if "\ud800" <= char <= "\udfff" else char for char in text)


def _escape(char: str) -> str:
    code = ord(char)
    return "\\x%02x" % (code - 0xDC00) if 0xDC80 <= code <= 0xDCFF else "\\u%04x" % code


def string_of(value: Any) -> str:
    """An identity as a string: a string as it is, anything else as its ``str()``.

    Raises what ``__str__`` raises; ``TypeError`` when it gives no string."""
    made = value if isinstance(value, str) else str(value)
    if not isinstance(made, str):  # a str subclass's __str__ may return anything
        raise TypeError("__str__ returned %s" % type(made).__name__)
    return made


def unprintable(value: Any) -> str:
    """The text that stands for ``value`` when it cannot be made a string."""
    return utf8("<unprintable %s>" % type(value).__name__)


class StandIns:
    """The values that could not be made text: ``stand_in(value)`` counts
    one, logs the first with ``message`` (``%s``: the value's type, with the
    exception being handled) and gives ``unprintable(value)`` for it."""

    __slots__ = ("count", "message")

    def __init__(self, message: str) -> None:
        self.message = message
        #: Values stood in for, so far.
        self.count = 0

    def stand_in(self, value: Any) -> str:
        self.count += 1
        if self.count == 1:
            _logger.exception(self.message, type(value).__name__)
        return unprintable(value)


def label(value: Any) -> str:
    """A function id or flow id as a label value (None as ``""``)."""
    if value is None:
        return ""
    if value is OVERFLOW:
        return OVERFLOW_LABEL
    return utf8(string_of(value))


# Labels by call site, and module names by file name; bounded, emptied when full.
_SITE_LABELS: Dict[CallSite, str] = {}
_MODULE_OF_FILE: Dict[str, str] = {}
_CACHE_LIMIT = 4096
# The number of modules when _MODULE_OF_FILE was last filled from sys.modules.
_modules_seen = [-1]
_FROZEN = re.compile(r"<frozen (.+)>\Z")
_DOTTED = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*\Z")


def site_label(site: CallSite) -> str:
    """``"module:qualname"`` of the function whose code is described by ``site``.

    The same function gets the same label on every host, virtual
    environment and interpreter version: no path, no line number. The
    module is found from the code's file name, in this order:

    1. the module of ``sys.modules`` whose ``__file__`` is that file (so a
       script run as a program is ``__main__``);
    2. the file's path below the longest ``sys.path`` entry holding it, as
       a dotted name (``site-packages/starlette/routing.py`` is
       ``starlette.routing``, ``package/__init__.py`` is ``package``);
    3. ``<frozen name>`` as ``name``; otherwise the file's stem.

    The qualified name is that of the module's function or method with this
    code (nested functions included, as ``outer.<locals>.inner``); the
    code's plain name where none is found (code run by ``exec``, a lambda
    made on the fly). Nothing of the user's runs to find them: module and
    class dictionaries are read as they are.
    """
    found = _SITE_LABELS.get(site)
    if found is None:
        try:
            module = module_of_file(site.filename)
            found = "%s:%s" % (module, _qualname(module, site) or site.name)
        except Exception:  # never fail an export over a name
            found = "%s:%s" % (_stem(site.filename), site.name)
        if len(_SITE_LABELS) >= _CACHE_LIMIT:
            _SITE_LABELS.clear()
        _SITE_LABELS[site] = found
    return found


def caller_label(
    caller: Any,
    site: Callable[[CallSite], str] = site_label,
    overflow: str = OVERFLOW_LABEL,
    none: str = "",
    made: Callable[[str], str] = utf8,
) -> str:
    """A record's caller as one label.

    A monitored caller's function id as it is; unmonitored callers as the
    nearest of them, spelt by ``site`` (``site_label`` by default:
    ``"module:qualname"``); an overflow record's as ``overflow``; no caller
    as ``none``. ``made`` makes the final text of an id or a site's spelling
    (``utf8`` by default, so that it encodes).
    """
    if isinstance(caller, str):
        return made(caller)
    if caller is OVERFLOW:
        return overflow
    if not isinstance(caller, tuple) or not caller:
        return none
    return made(site(caller[0]))


def site_text(site: CallSite) -> str:
    """A calling function as a report shows it: ``"name (file.py:line)"``."""
    return "%s (%s:%d)" % (site.name, os.path.basename(site.filename), site.firstlineno)


def forget_names() -> None:
    """Empty the caches of labels and module names (they are found anew)."""
    _SITE_LABELS.clear()
    _MODULE_OF_FILE.clear()
    _modules_seen[0] = -1


def module_of_file(filename: str) -> str:
    """The module name of a code's ``filename``; see ``site_label``."""
    name = _MODULE_OF_FILE.get(filename)
    if name is None and len(sys.modules) != _modules_seen[0]:
        _index_modules()
        name = _MODULE_OF_FILE.get(filename)
    if name is None:
        name = _module_from_path(filename)
        if len(_MODULE_OF_FILE) >= _CACHE_LIMIT:
            _MODULE_OF_FILE.clear()
            _modules_seen[0] = -1
        _MODULE_OF_FILE[filename] = name
    return name


def _index_modules() -> None:
    _modules_seen[0] = len(sys.modules)
    if len(_MODULE_OF_FILE) >= _CACHE_LIMIT:
        _MODULE_OF_FILE.clear()
    for name, module in list(sys.modules.items()):
        if not (isinstance(name, str) and issubclass(type(module), ModuleType)):
            continue
        path = module.__dict__.get("__file__")
        if type(path) is str and path.endswith(".py"):
            # The first one wins: ``__main__`` comes before a second import of the same file.
            _MODULE_OF_FILE.setdefault(path, name)
            _MODULE_OF_FILE.setdefault(os.path.abspath(path), name)


def _module_from_path(filename: str) -> str:
    frozen = _FROZEN.match(filename)
    if frozen:
        return frozen.group(1)
    if not filename.endswith(".py"):
        return _stem(filename)
    path = os.path.abspath(filename)
    best = ""
    for entry in sys.path:
        if type(entry) is not str:
            continue
        entry = os.path.abspath(entry or os.curdir)
        if path.startswith(entry.rstrip(os.sep) + os.sep) and len(entry) > len(best):
            best = entry
    if best:
        dotted = path[len(best.rstrip(os.sep)) + 1 : -3].replace(os.sep, ".")
        if dotted.endswith(".__init__"):
            dotted = dotted[: -len(".__init__")]
        if _DOTTED.match(dotted):
            return dotted
    return _stem(filename)


def _stem(filename: str) -> str:
    base = os.path.basename(filename)
    return base[:-3] if base.endswith(".py") else base


def _qualname(module: str, site: CallSite) -> Optional[str]:
    """The qualified name of ``site``'s code among the functions of ``module``."""
    found = sys.modules.get(module)
    if found is None or not issubclass(type(found), ModuleType):
        return None
    seen: Set[int] = set()
    # Namespaces (the module's, its classes') and codes still to look into,
    # each with the qualified name its nested functions start from.
    pending: List[Tuple[str, Any]] = [("", found.__dict__)]
    while pending and len(seen) < _SEARCH_LIMIT:
        name, item = pending.pop()
        if type(item) is CodeType:
            for const in item.co_consts:
                if type(const) is CodeType and id(const) not in seen:
                    seen.add(id(const))
                    inner = getattr(const, "co_qualname", None) or name + ".<locals>." + const.co_name
                    if _matches(const, site):
                        return inner
                    pending.append((inner, const))
            continue
        for value in list(item.values()):
            kind = type(value)
            if kind is staticmethod or kind is classmethod:
                value = value.__func__
                kind = type(value)
            if kind is FunctionType:
                code = value.__code__
                if type(code) is not CodeType or id(code) in seen:
                    continue
                seen.add(id(code))
                qualname: str = value.__qualname__
                if _matches(code, site):
                    return qualname
                pending.append((qualname, code))
            elif issubclass(kind, type) and id(value) not in seen:
                seen.add(id(value))
                # A class of this module: its own methods, not inherited ones.
                if _TYPE_MODULE(value) == module:
                    pending.append(("", _TYPE_DICT(value)))
    return None


# Read straight from the type, whatever a metaclass defines.
_TYPE_MODULE = type.__dict__["__module__"].__get__
_TYPE_DICT = type.__dict__["__dict__"].__get__
# Codes and classes looked at in one module at most.
_SEARCH_LIMIT = 50000


def _matches(code: CodeType, site: CallSite) -> bool:
    return code.co_firstlineno == site.firstlineno and code.co_name == site.name and code.co_filename == site.filename
