"""The dispatcher the extension module calls for work the core asks of the host program."""

from __future__ import annotations

from typing import Any, Callable

from vorn import gateway


def _nothing(*args: Any) -> None:
    return None


_VERBS: dict[str, Callable[..., Any]] = {
    "initialize-thread-data": _nothing,
    "terminate-thread-data": _nothing,
    "call-gateway-thread-exit-handlers": gateway.run_thread_exit_handlers,
    "call-gateway-process-exit-handlers": gateway.run_process_exit_handlers,
    "load_module": gateway.load_module,
    "get-type-hints": gateway.type_hints,
    "find-class": gateway.find_class,
}


def dispatch(verb: str, *args: Any) -> Any:
    """Answers one verb of the extension module with its arguments."""
    try:
        handler = _VERBS[verb]
    except KeyError:
        raise ValueError(f"unknown dispatcher verb {verb!r}") from None
    return handler(*args)
