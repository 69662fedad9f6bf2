"""Redirection of the host program's output to the server during a gateway session."""

from __future__ import annotations


class _PrintStream:
    @staticmethod
    def _register() -> None:
        raise NotImplementedError("output redirection is not built yet: it comes with the gateway")

    @staticmethod
    def _unregister() -> None:
        raise NotImplementedError("output redirection is not built yet: it comes with the gateway")
