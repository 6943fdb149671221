"""The ``monitored`` decorator: measure every call of a function."""

import functools
import inspect
import sys
from typing import Any, Awaitable, Callable, Coroutine, Optional, Type, TypeVar, Union, overload

from .native import Monitor

__all__ = ["monitored"]

F = TypeVar("F", bound=Callable[..., Any])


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
    the awaited call, time spent suspended included. The flow id that such a
    call is filed under is the one of the thread that starts it: flow ids
    are per thread, not per task.

    Generator functions (plain and asynchronous) are refused with a
    ``TypeError``: creating a generator runs none of its code, and the
    iteration it hands out runs in steps that no single call covers.

    Put ``@monitored`` under ``@staticmethod`` and ``@classmethod``, or over
    them: both orders wrap the underlying function.
    """
    if isinstance(func, str):
        func, function_id = None, func
    if function_id is not None and not isinstance(function_id, str):
        raise TypeError("function_id must be a str, not %s" % type(function_id).__name__)
    if func is None:
        return lambda target: _wrap(target, function_id)
    return _wrap(func, function_id)


def _wrap(func: Any, function_id: Optional[str]) -> Any:
    # ``func`` is whatever was decorated: a callable, or a staticmethod or
    # classmethod around one; the result is of the same kind.
    if isinstance(func, (staticmethod, classmethod)):
        return type(func)(_wrap(func.__func__, function_id))
    if not callable(func):
        raise TypeError("monitored() needs a callable, not %s" % type(func).__name__)
    if inspect.isgeneratorfunction(func) or inspect.isasyncgenfunction(func):
        raise TypeError(
            "monitored() cannot measure generator function %r: measure the "
            "code that consumes it instead" % (_qualname(func),)
        )
    if function_id is None:
        function_id = _default_id(func)
    wrapper: Any
    if inspect.iscoroutinefunction(func):
        wrapper = _async_wrapper(func, function_id)
    else:
        wrapper = _sync_wrapper(func, function_id)
    # Functions made by one factory share its code object. The native core
    # marks code objects with the function id of their first monitor, so
    # each wrapper gets a code object of its own.
    code = wrapper.__code__
    if sys.version_info >= (3, 11):
        wrapper.__code__ = code.replace(co_name=_name(func), co_qualname=_qualname(func))
    else:
        wrapper.__code__ = code.replace(co_name=_name(func))
    return functools.wraps(func)(wrapper)


def _sync_wrapper(
    func: Callable[..., Any], function_id: str, Monitor: Type[Monitor] = Monitor
) -> Callable[..., Any]:
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        with Monitor(function_id):
            return func(*args, **kwargs)

    return wrapper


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
