"""Scoped flow ids that follow the task or thread: ``flow(x)``."""

import contextvars
import functools
import inspect
from typing import Any, Callable, Hashable, Optional, Tuple, TypeVar

from .native import enter_flow, leave_flow

__all__ = ["check_hashable", "flow"]

F = TypeVar("F", bound=Callable[..., Any])

# The innermost flow entered with ``with`` in the current context, as
# ``(flow object, native token, enclosing entry)``. Keeping the entries in the
# context rather than on the flow object lets one object be entered by many
# tasks and threads at once: each leaves with the token of its own entry.
_entered: "contextvars.ContextVar[Optional[Tuple[Any, Any, Any]]]" = contextvars.ContextVar(
    "zel_sdk.flow", default=None
)


def check_hashable(flow_id: Any) -> None:
    """Refuse, with ``TypeError``, a flow id that cannot be hashed."""
    # A key that cannot be hashed could only lose every call filed under it.
    try:
        hash(flow_id)
    except Exception as exc:
        raise TypeError(
            "a flow id must be hashable; hash() of a %s object raised %s"
            % (type(flow_id).__name__, type(exc).__name__)
        ) from exc


class flow:
    """File every monitored call of the current task or thread under ``flow_id``.

    ``with flow("checkout"):`` (or ``async with``) runs the block in the flow,
    and ``@flow("checkout")`` runs each call of a function in it (the whole
    awaited call of an ``async def`` function). Leaving brings the previous
    flow id back. The flow id lives in the current ``contextvars`` context:
    each asyncio task has its own, ``asyncio.create_task`` and
    ``asyncio.to_thread`` carry it, a new thread or ``run_in_executor`` does
    not unless it runs under ``contextvars.copy_context().run``.

    ``flow_id`` may be any hashable object (``None`` means no flow, hiding a
    thread's ``set_flow_id`` value in the block); ``TypeError`` otherwise.
    One ``flow`` object may be entered any number of times, nested and from
    many tasks and threads at once.
    """

    __slots__ = ("_flow_id", "__weakref__")

    def __init__(self, flow_id: Hashable) -> None:
        check_hashable(flow_id)
        self._flow_id = flow_id

    @property
    def flow_id(self) -> Hashable:
        """The flow id that calls in this flow are filed under."""
        return self._flow_id

    def __repr__(self) -> str:
        return "zel_sdk.flow(%r)" % (self._flow_id,)

    def __enter__(self) -> "flow":
        enclosing = _entered.get()
        token = enter_flow(self._flow_id)
        try:
            _entered.set((self, token, enclosing))
        except BaseException:
            leave_flow(token)
            raise
        return self

    def __exit__(self, *exc_info: Any) -> None:
        entry = _entered.get()
        if entry is None or entry[0] is not self:
            raise RuntimeError("%r left in a context where it is not the flow entered last" % (self,))
        # The token first: when it cannot be reset, nothing has changed.
        leave_flow(entry[1])
        _entered.set(entry[2])

    async def __aenter__(self) -> "flow":
        return self.__enter__()

    async def __aexit__(self, *exc_info: Any) -> None:
        self.__exit__(*exc_info)

    def __call__(self, func: F) -> F:
        """Decorate ``func`` so that each of its calls runs in this flow."""
        if isinstance(func, (staticmethod, classmethod)):
            return type(func)(self(func.__func__))
        if not callable(func):
            raise TypeError("flow() decorates a callable, not %s" % type(func).__name__)
        if inspect.isgeneratorfunction(func) or inspect.isasyncgenfunction(func):
            raise TypeError(
                "flow() cannot decorate generator function %r: its code runs in the "
                "steps of the iteration, not in the call; use `with flow(...)` "
                "where it is consumed" % (getattr(func, "__qualname__", func),)
            )
        flow_id = self._flow_id
        wrapper: Callable[..., Any]
        if inspect.iscoroutinefunction(func):

            async def in_flow_async(*args: Any, **kwargs: Any) -> Any:
                token = enter_flow(flow_id)
                try:
                    return await func(*args, **kwargs)
                finally:
                    leave_flow(token)

            wrapper = in_flow_async
        else:

            def in_flow(*args: Any, **kwargs: Any) -> Any:
                token = enter_flow(flow_id)
                try:
                    return func(*args, **kwargs)
                finally:
                    leave_flow(token)

            wrapper = in_flow
        return functools.wraps(func)(wrapper)  # type: ignore[return-value]
