"""The dispatcher the extension module calls for work the core asks of the host program."""

from __future__ import annotations

from typing import Any, Callable

_NOT_YET = "the gateway's {} is not built yet"


def _nothing(*args: Any) -> None:
    return None


def _not_built(verb: str) -> Callable[..., Any]:
    def refuse(*args: Any) -> Any:
        raise NotImplementedError(_NOT_YET.format(repr(verb)))

    return refuse


_VERBS: dict[str, Callable[..., Any]] = {
    "initialize-thread-data": _nothing,
    "terminate-thread-data": _nothing,
    "call-gateway-thread-exit-handlers": _nothing,
    "call-gateway-process-exit-handlers": _nothing,
    "load_module": _not_built("load_module"),
    "get-type-hints": _not_built("get-type-hints"),
    "find-class": _not_built("find-class"),
}


def dispatch(verb: str, *args: Any) -> Any:
    """Answers one verb of the extension module with its arguments."""
    try:
        handler = _VERBS[verb]
    except KeyError:
        raise ValueError(f"unknown dispatcher verb {verb!r}") from None
    return handler(*args)
