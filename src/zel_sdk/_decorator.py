"""The ``monitored`` decorator: measure every call of a function."""

import functools
import inspect
import sys
import types
import weakref
from typing import Any, Awaitable, Callable, Coroutine, List, Optional, Set, Type, TypeVar, Union, overload

from ._notices import notice
from .native import Monitor, MonitoredFunction

__all__ = ["monitored", "monitored_id"]

F = TypeVar("F", bound=Callable[..., Any])

#: The wrappers ``--include`` made (innermost, under the module's own
#: decorators): ``monitored`` over one of them wraps the function it wraps.
included: "weakref.WeakSet[Any]" = weakref.WeakSet()

#: Attribute that holds the function id of a monitored wrapper written in
#: Python. Decorators made with ``functools.wraps`` copy it onto their own
#: wrappers, so a wrapper found anywhere down a decorator stack is
#: recognised. A MonitoredFunction has none: its attributes are the
#: function's own, and it is recognised by its type.
_MARK = "__zel_function_id__"


@overload
def monitored(func: F) -> F: ...
@overload
def monitored(func: str) -> Callable[[F], F]: ...
@overload
def monitored(func: None = None, *, function_id: Optional[str] = None) -> Callable[[F], F]: ...


def monitored(func: Union[Callable[..., Any], str, None] = None, *, function_id: Optional[str] = None) -> Any:
    """Measure each call of the decorated function.

    Use it bare, ``@monitored``, to file calls under the function's module
    and qualified name (``"pkg.mod.Class.method"``), or with a function id of
    your own: ``@monitored("checkout.pay")`` or
    ``@monitored(function_id="checkout.pay")``. The id must be a ``str``.

    A call from another monitored function is filed under the id of that
    caller; other calls under the descriptions of the (at most four) calling
    functions. Exceptions pass through unchanged and are counted by class
    name. Metadata is kept as ``functools.wraps`` keeps it.

    ``async def`` functions are measured from the first step to the end of
    the awaited call, time spent suspended included; the call is filed under
    the flow id current when it starts (see ``zel_sdk.flow``).

    A plain function becomes a ``zel_sdk.native.MonitoredFunction``, which
    times each call natively and adds no frame: it binds as the function
    would (``__init_subclass__`` and ``__class_getitem__`` as class methods,
    ``__new__`` as a static method), keeps the function's metadata and
    ``__wrapped__``, pickles by name like the function, and answers for it to
    ``inspect`` and ``doctest`` (``__class__``, ``__defaults__``,
    ``__globals__``...): its ``repr``, ``vars()``, name, doc, module and
    annotations are the function's own, and an attribute set on either is
    found on both. Edits of ``__code__`` and the defaults, on it or on
    ``__wrapped__``, reach the next call. Other callables
    (instances with ``__call__``, ``functools.partial``, builtins) and
    ``async def`` functions get a Python wrapper.

    Generator functions, plain and asynchronous, are measured too: each
    generator they make is one call, from its first step to its end, timed
    over its own steps only (see docs/generators.md). The function stays a
    generator function for ``inspect``, and the generator it makes a
    generator for ``isinstance``.

    A function that returns a generator or a coroutine made elsewhere is
    measured up to the return only; the first time it does, a notice naming
    it goes to the ``zel_sdk`` logger (at DEBUG, out of the program's own
    logging; the command line says it on stderr), once per function. Other
    iterators are plain results.

    Decorating a monitored function again with the same id returns it
    unchanged, so each call is counted once; another id nests the two.
    Classes are refused: decorate their methods.

    Put ``@monitored`` under ``@staticmethod`` and ``@classmethod``, or over
    them: both orders wrap the underlying function.
    """
    if isinstance(func, str):
        if function_id is not None:
            raise TypeError(
                "monitored() got the function id twice (%r and function_id=%r): give it once"
                % (func, function_id)
            )
        func, function_id = None, func
    elif func is not None and not callable(func) and not isinstance(func, (staticmethod, classmethod)):
        raise TypeError(
            "monitored() takes a function or a function id, and a function id "
            "must be a str, not %s" % type(func).__name__
        )
    if function_id is not None:
        _check_id(function_id)
    if func is None:
        return lambda target: _wrap(target, function_id)
    return _wrap(func, function_id)


def monitored_id(func: Any) -> Optional[str]:
    """The function id under which ``func`` is monitored, or None.

    Knows the wrappers of ``monitored`` and ``native.MonitoredFunction``, and
    looks through ``staticmethod``/``classmethod`` and down the
    ``__wrapped__`` chain of other decorators.
    """
    seen: Set[int] = set()
    while func is not None and id(func) not in seen:
        seen.add(id(func))
        if isinstance(func, (staticmethod, classmethod)):
            func = func.__func__
            continue
        if isinstance(func, MonitoredFunction):
            function_id = func.function_id
            return function_id if isinstance(function_id, str) else None
        function_id = getattr(func, _MARK, None)
        if isinstance(function_id, str):
            return function_id
        func = getattr(func, "__wrapped__", None)
    return None


def _check_id(function_id: Any) -> None:
    if not isinstance(function_id, str):
        raise TypeError("function_id must be a str, not %s" % type(function_id).__name__)
    # The native core files every call under a key that hashes the id.
    try:
        hash(function_id)
    except Exception as error:
        raise TypeError(
            "function_id must be hashable: hashing the %s failed with %s: %s"
            % (type(function_id).__name__, type(error).__name__, error)
        ) from error


def _wrap(func: Any, function_id: Optional[str]) -> Any:
    # ``func`` is whatever was decorated: a callable, or a staticmethod or
    # classmethod around one; the result is of the same kind.
    if isinstance(func, (staticmethod, classmethod)):
        return type(func)(_wrap(func.__func__, function_id))
    if isinstance(func, type):
        raise TypeError(
            "monitored() cannot decorate class %s: decorate its methods instead" % (_qualname(func),)
        )
    if not callable(func):
        raise TypeError("monitored() needs a callable, not %s" % type(func).__name__)
    if isinstance(func, MonitoredFunction) and func in included:
        func = func.__wrapped__
    if function_id is None:
        function_id = _default_id(func)
        _check_id(function_id)
    # A wrapper of a wrapper under the same id would file every call twice,
    # the inner one with itself as caller.
    if monitored_id(func) == function_id:
        return func
    # type(), not isinstance(): a MonitoredFunction of a function passes for
    # one in isinstance(), and is nested like any other callable.
    if type(func) is types.FunctionType and not inspect.iscoroutinefunction(func):
        return _native_wrapper(func, function_id)
    if type(func) is types.FunctionType:
        native = _native_coroutine_wrapper(func, function_id)
        if native is not None:
            return native
    if inspect.isgeneratorfunction(func):
        # Another callable that makes generators (a monitored one, a
        # partial): a generator function of our own delegates to what it
        # makes, and is measured as a generator function.
        return _native_wrapper(_delegating(func), function_id, shown=func)
    if not inspect.iscoroutinefunction(func):
        return _callable_wrapper(func, function_id)
    wrapper: Any = _async_wrapper(func, function_id)
    # Functions made by one factory share its code object. The native core
    # marks code objects with the function id of their first monitor, so
    # each wrapper gets a code object of its own.
    code = wrapper.__code__
    if sys.version_info >= (3, 11):
        wrapper.__code__ = code.replace(co_name=_name(func), co_qualname=_qualname(func))
    else:
        wrapper.__code__ = code.replace(co_name=_name(func))
    functools.wraps(func)(wrapper)
    setattr(wrapper, _MARK, function_id)
    return wrapper


def _delegating(func: Callable[..., Any]) -> types.FunctionType:
    """A generator function whose generators are those ``func`` makes, every
    step, value and exception passed through."""

    def delegating(*args: Any, **kwargs: Any) -> Any:
        return (yield from func(*args, **kwargs))

    return delegating  # type: ignore[return-value]


def _native_wrapper(func: types.FunctionType, function_id: str, shown: Any = None) -> Any:
    """A MonitoredFunction of ``func``. It calls a private copy of ``func``
    whose code object is its own (the native core marks the code that a call
    runs with the id that monitored calls made from it are filed under, and
    functions made by one factory, closures say, share their code), and
    follows edits of ``func.__code__`` and its defaults. It carries the
    metadata of ``shown`` (``func`` by default)."""
    shown = func if shown is None else shown
    if inspect.isgeneratorfunction(func) or inspect.isasyncgenfunction(func):
        # The generators it makes are measured step by step; inspect takes
        # the wrapper for a generator function by its class and __code__.
        wrapper = MonitoredFunction(func, function_id)
    else:
        wrapper = MonitoredFunction(func, function_id, _result_check(func, function_id))
    if shown is not func:
        # func is a function of our own: it takes the metadata of shown,
        # which a partial, say, may lack.
        functools.update_wrapper(wrapper, shown)
        wrapper.__name__ = _name(shown)
        wrapper.__qualname__ = _qualname(shown)
    return wrapper


def _native_coroutine_wrapper(func: types.FunctionType, function_id: str) -> Any:
    """A MonitoredFunction handing back a native awaitable around each
    coroutine of ``func``; None should introspection not take it for a
    coroutine function, which frameworks ask before awaiting an endpoint."""
    wrapper = MonitoredFunction(func, function_id, coroutine=True)
    if not inspect.iscoroutinefunction(wrapper):
        return None
    return wrapper


def _callable_wrapper(func: Callable[..., Any], function_id: str) -> Any:
    """A MonitoredFunction for a callable that is no Python function (an
    instance with ``__call__``, a ``functools.partial``, a builtin): it
    calls a function of the callable's name that calls it, so that the
    monitored calls the callable makes have a frame marked with the id above
    them, as a plain function's own frame would be."""

    def call(*args: Any, **kwargs: Any) -> Any:
        return func(*args, **kwargs)

    code = call.__code__
    if sys.version_info >= (3, 11):
        call.__code__ = code.replace(co_name=_name(func), co_qualname=_qualname(func))
    else:
        call.__code__ = code.replace(co_name=_name(func))
    # As for a plain function, the native wrapper looks at each new type of
    # result once, and adds no frame.
    wrapper = MonitoredFunction(call, function_id, _result_check(func, function_id))
    functools.update_wrapper(wrapper, func)  # the metadata goes to call
    return wrapper


def _result_check(func: Callable[..., Any], function_id: str) -> Callable[[Any], type]:
    """A check of a result of ``func``: the first time it is a generator or a
    coroutine, whose work the call did not measure, the package gives a
    notice (never a warning of the program's). Returns the result's type."""
    armed: List[bool] = [True]

    def check(result: Any) -> type:
        kind = type(result)
        if armed and kind in _LATER:
            try:
                armed.pop()  # atomic: of two threads, one tells
            except IndexError:
                return kind
            tell_result(function_id, _qualname(func), kind)
        return kind

    return check


def tell_result(function_id: Any, qualname: str, kind: type) -> None:
    """Tell that the monitored function ``function_id`` returned a result of
    ``kind`` (a generator or a coroutine) whose work its call did not
    measure: to the package's logger, never to the program's warnings."""
    notice(
        "monitored function %r (%s) returned %s %s: only its creation "
        "was measured, not the work done when it is consumed"
        % (function_id, qualname, _article(kind.__name__), kind.__name__)
    )


#: Results whose work runs after the call returns, out of its measure.
_LATER = (types.GeneratorType, types.CoroutineType, types.AsyncGeneratorType)


def _article(word: str) -> str:
    return "an" if word[:1].lower() in "aeiou" else "a"


def _async_wrapper(
    func: Callable[..., Awaitable[Any]], function_id: str, Monitor: Type[Monitor] = Monitor
) -> Callable[..., Coroutine[Any, Any, Any]]:
    async def wrapper(*args: Any, **kwargs: Any) -> Any:
        with Monitor(function_id):
            return await func(*args, **kwargs)

    return wrapper


def _name(func: object) -> str:
    return getattr(func, "__name__", None) or type(func).__name__


def _qualname(func: object) -> str:
    return getattr(func, "__qualname__", None) or _name(func)


def _default_id(func: object) -> str:
    module = getattr(func, "__module__", None)
    return "%s.%s" % (module, _qualname(func)) if module else _qualname(func)
