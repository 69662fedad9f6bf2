"""What a gateway host lets the server reach, and the gateway server itself.

When the server drives Python (through the standalone gateway server, or on a client
connection while the client waits for a reply), it names modules to load and classes to
construct or call. Nothing is imported or looked up unless the host allowed it here:

    import vorn.gateway
    vorn.gateway.allow_module("myapp.shop")          # "myapp.shop.Basket" can be used
    vorn.gateway.register_class(Counter)             # "Counter" names this class
    vorn.gateway.register_class(Counter, "shop.Ctr") # ... or under a name of its own

Module names may also be allowed with the environment setting ``VORN_GATEWAY_MODULES``, a
comma-separated list read at each look-up. Every other module name fails with ImportError
and every other class name with AttributeError; nothing is imported for them. Names are
dotted paths resolved attribute by attribute; parts that begin and end with "__" are
refused, and so are such member names on any object the server reaches.

Once a class is allowed, the server can construct it, call any of its methods and read and
write any attribute of its instances (other than the "__" ones); expose only classes made
for that.
"""

from __future__ import annotations

import importlib
import os
import sys
import threading
from typing import Any, Callable, Optional

import vornsdk

__all__ = [
    "allow_module",
    "allowed_modules",
    "disallow_all",
    "on_process_exit",
    "on_thread_exit",
    "register_class",
    "startGatewayServer",
]

ENVIRONMENT_MODULES = "VORN_GATEWAY_MODULES"
PASSPHRASE = "VORN_GATEWAY_PASSPHRASE"

_lock = threading.Lock()
_modules: set[str] = set()
_classes: dict[str, type] = {}
_process_handlers: list[Callable[[], Any]] = []
_thread_handlers = threading.local()


def _is_dotted_name(name: object) -> bool:
    return isinstance(name, str) and name != "" and all(part.isidentifier() for part in name.split("."))


def _is_dunder(part: str) -> bool:
    return len(part) >= 4 and part.startswith("__") and part.endswith("__")


def allow_module(name: str) -> None:
    """Lets the server load the module ``name`` and use the classes in it (and in the
    modules below it)."""
    if not _is_dotted_name(name) or any(_is_dunder(p) for p in name.split(".")):
        raise ValueError(f"not a module name: {name!r}")
    with _lock:
        _modules.add(name)


def register_class(cls: type, name: Optional[str] = None) -> type:
    """Lets the server use the class ``cls`` under ``name`` (default: its own name);
    returns the class, so it can serve as a decorator."""
    if not isinstance(cls, type):
        raise TypeError("register_class takes a class")
    key = cls.__name__ if name is None else name
    if not _is_dotted_name(key) and key not in ("[]", "()", "{}"):
        raise ValueError(f"not a class name: {key!r}")
    with _lock:
        _classes[key] = cls
    return cls


def disallow_all() -> None:
    """Forgets every module and class allowed so far (the environment setting stays)."""
    with _lock:
        _modules.clear()
        _classes.clear()


def allowed_modules() -> set[str]:
    """The modules allowed now, the environment setting's included."""
    with _lock:
        allowed = set(_modules)
    for name in os.environ.get(ENVIRONMENT_MODULES, "").split(","):
        name = name.strip()
        if _is_dotted_name(name):
            allowed.add(name)
    return allowed


def _module_allowed(name: str) -> bool:
    allowed = allowed_modules()
    return any(name == m or name.startswith(m + ".") for m in allowed)


def on_thread_exit(handler: Callable[[], Any]) -> None:
    """Runs ``handler()`` when the gateway session of the calling thread ends."""
    handlers = getattr(_thread_handlers, "handlers", None)
    if handlers is None:
        handlers = _thread_handlers.handlers = []
    handlers.append(handler)


def on_process_exit(handler: Callable[[], Any]) -> None:
    """Runs ``handler()`` when the gateway server stops, or before the process ends on the
    server's shutdown request."""
    with _lock:
        _process_handlers.append(handler)


# ---- what the dispatcher does for the server ----

def load_module(name: str, system: bool = False) -> None:
    if not _is_dotted_name(name) or any(_is_dunder(p) for p in name.split(".")):
        raise ImportError(f"No module named {name!r}: not a module name", name=str(name))
    if not _module_allowed(name):
        raise ImportError(f"Module {name!r} is not allowed by this gateway host "
                          f"(vorn.gateway.allow_module or ${ENVIRONMENT_MODULES})", name=name)
    importlib.import_module(name)


def find_class(name: str) -> Any:
    with _lock:
        cls = _classes.get(name)
    if cls is not None:
        return cls
    if not _is_dotted_name(name):
        raise AttributeError(f"Class {name!r} is not registered with this gateway host")
    parts = name.split(".")
    if any(_is_dunder(p) for p in parts):
        raise AttributeError(f"Class {name!r} is not registered with this gateway host")
    # The longest allowed module that the name begins with, then attributes.
    for split in range(len(parts) - 1, 0, -1):
        module_name = ".".join(parts[:split])
        if _module_allowed(module_name):
            target: Any = importlib.import_module(module_name)
            for part in parts[split:]:
                target = getattr(target, part)
            return target
    raise AttributeError(f"Class {name!r} is not registered with this gateway host "
                         "(vorn.gateway.register_class or allow_module)")


# MetaType of each annotation the server's conversion knows; everything else travels as
# whatever the value is (MetaType_VARIANT).
def _meta_of(annotation: Any) -> int:
    import decimal

    simple = {bool: 1, bytes: 2, int: 3, float: 4, decimal.Decimal: 5, str: 6}
    if annotation in simple:
        return simple[annotation]
    import vorn

    if annotation is vorn.VORNList or annotation is vornsdk.VORNList:
        return 7
    return 8


def type_hints(class_name: str, target: Any, method_name: str, count: int) -> Optional[list[int]]:
    import inspect
    import typing

    if not isinstance(method_name, str) or (_is_dunder(method_name) and method_name != "__init__"):
        return None
    try:
        owner = find_class(class_name) if target is None else type(target)
        function = getattr(owner, method_name)
        hints = typing.get_type_hints(function)
        parameters = [p for p in inspect.signature(function).parameters.values()
                      if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    except Exception:
        return None
    if parameters and parameters[0].name in ("self", "cls") and (method_name == "__init__" or target is not None):
        parameters = parameters[1:]
    return [_meta_of(hints.get(p.name)) for p in parameters]


def run_thread_exit_handlers() -> None:
    handlers = getattr(_thread_handlers, "handlers", None) or []
    _thread_handlers.handlers = []
    for handler in handlers:
        handler()


def run_process_exit_handlers() -> None:
    with _lock:
        handlers = list(_process_handlers)
    try:
        for handler in handlers:
            handler()
    finally:
        # What the program printed reaches its files before the process may end.
        for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
            try:
                if stream is not None:
                    stream.flush()
            except Exception:
                pass


# ---- the standalone gateway server ----

_LOOPBACK = (None, "", "127.0.0.1", "::1", "localhost")


def startGatewayServer(port: int | str, logfile: Optional[str] = None, serverName: Optional[str] = None,
                       host: Optional[str] = None, ssl: Optional[str] = None, *, insecure: bool = False) -> None:
    """Runs the standalone gateway server on this thread until the server stops it.

    Every session must open with the passphrase of ``$VORN_GATEWAY_PASSPHRASE`` (16
    hexadecimal digits). Without it the server refuses to start, unless ``insecure=True``
    is given, and then it listens on loopback only. ``host`` is the address to listen on
    (default 127.0.0.1), ``ssl`` "ssl:NAME" for TLS with a named configuration.

    Returns when a session asks the server to stop; Ctrl-C stops it and raises
    KeyboardInterrupt. Stop the server before the interpreter exits: its threads run
    Python code.
    """
    if not os.environ.get(PASSPHRASE):
        if not insecure:
            raise RuntimeError(f"the gateway server needs a passphrase: set ${PASSPHRASE} (16 hexadecimal "
                               "digits), or pass insecure=True to listen on loopback without one")
        if host not in _LOOPBACK:
            raise RuntimeError("without a passphrase the gateway server listens on loopback only")
    if isinstance(port, bool) or not isinstance(port, (int, str)):
        raise TypeError("port must be an int or a str")
    arguments: list[Any] = [str(port), logfile]
    for value in (serverName, host, ssl):
        arguments.append(value)
    while arguments and arguments[-1] is None and len(arguments) > 2:
        arguments.pop()
    # Absent texts in the middle go as their defaults.
    if len(arguments) > 2:
        arguments = [a if (i < 2 or a is not None) else ("127.0.0.1" if i == 3 else "") for i, a in enumerate(arguments)]
    vornsdk.startGatewayServer(*arguments)
