"""Redirection of the host program's output to the server during a gateway session.

While a gateway thread's session asks for it, what that thread writes to ``sys.stdout``
and ``sys.stderr`` goes to the server instead; other threads write where they did.
"""

from __future__ import annotations

import sys
import threading
from typing import Any, TextIO

_lock = threading.Lock()
_local = threading.local()
_installed: dict[str, "_Redirect"] = {}
_users = 0

_STDOUT, _STDERR = 0, 1


class _Redirect:
    """Stands in for one standard stream: the registered threads' text goes to the server."""

    def __init__(self, original: TextIO, kind: int) -> None:
        self._original = original
        self._kind = kind

    def write(self, text: str) -> int:
        native = getattr(_local, "native", None)
        if native is None:
            return self._original.write(text)
        import vornsdk

        if text:
            vornsdk.writeRedirectedOutput(native, self._kind, text)
        return len(text)

    def flush(self) -> None:
        if getattr(_local, "native", None) is None:
            self._original.flush()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._original, name)


class _PrintStream:
    @staticmethod
    def _register() -> None:
        """The calling thread's output goes to its session's output connection."""
        global _users
        from vorn import GatewayContext

        native = GatewayContext.getOutputVORN()
        with _lock:
            if _users == 0:
                for name, kind in (("stdout", _STDOUT), ("stderr", _STDERR)):
                    current = getattr(sys, name)
                    if not isinstance(current, _Redirect):
                        redirect = _Redirect(current, kind)
                        _installed[name] = redirect
                        setattr(sys, name, redirect)
            if getattr(_local, "native", None) is None:
                _users += 1
            _local.native = native

    @staticmethod
    def _unregister() -> None:
        global _users
        with _lock:
            if getattr(_local, "native", None) is None:
                return
            _local.native = None
            _users -= 1
            if _users == 0:
                for name, redirect in list(_installed.items()):
                    if getattr(sys, name) is redirect:
                        setattr(sys, name, redirect._original)
                _installed.clear()
