"""A VORN test server: the server's side of the wire protocol, in memory."""

from .server import Account, ServerConfig, VornServer

__all__ = ["Account", "ServerConfig", "VornServer"]
