"""The VORN client for Python: the public classes over the vornsdk extension module.

    import vorn
    connection = vorn.connect("localhost:1972/USER", "_SYSTEM", password)
    native = vorn.createVORN(connection)
    native.set("apple", "^fruit", 1)
    for subscript, value in native.node("^fruit").items():
        print(subscript, value)

Importing this package loads ``vornsdk`` and hands it the package's dispatcher.
"""

from __future__ import annotations

from typing import Any

import vornsdk

from vorn import _dispatcher, gateway
from vorn._nodes import LegacyIterator, VORNGlobalNode

__all__ = [
    "Constant",
    "GatewayContext",
    "LegacyIterator",
    "VORN",
    "VORNConnection",
    "VORNGlobalNode",
    "VORNList",
    "VORNObject",
    "VORNReference",
    "connect",
    "createConnection",
    "createVORN",
    "gateway",
    "startGatewayServer",
]

Constant = vornsdk.Constant
GatewayContext = vornsdk.GatewayContext
"""Inside a call from the server: getConnection(), getVORN() (the native API of the
connection the call came on), getOutputVORN() and findClass(name)."""
startGatewayServer = gateway.startGatewayServer


class VORNConnection(vornsdk.VORNConnection):
    """A connection to a VORN server; made by ``vorn.connect`` (or ``vorn.createConnection``).

    The properties ``hostname``, ``port``, ``namespace``, ``timeout``, ``sharedmemory``,
    ``logfile`` and ``compact_double`` tell what the connection was made with; ``commit()``,
    ``rollback()``, ``setAutoCommit(bool)`` and ``autocommit`` work on its SQL transaction;
    ``close()`` (or leaving a ``with`` block) disconnects. ``cursor()`` is not supported yet.
    """


class VORN(vornsdk.VORN):
    """The native API of one connection: globals, locks, transactions and server calls.

    ``VORN(connection)`` (or ``vorn.createVORN(connection)``) works on that connection's
    session until it is dropped, also when the connection object is reconnected or dropped
    meanwhile. Calls on one object from several threads take turns; a call made from inside
    a call of the same object on the same thread (from a callback) raises RuntimeError:
    such a call needs a VORN object of its own. Errors of the server raise RuntimeError with
    the server's text.
    """


class VORNList(vornsdk.VORNList):
    """A list in the server's list encoding; items count from 1.

    ``VORNList()`` is empty; ``VORNList(buffer)`` reads encoded bytes;
    ``VORNList(other)`` copies another list. ``locale`` names the Python codec of the
    server character set its 8-bit texts use, ``is_unicode=True`` makes them Unicode, and
    ``compact_double`` writes doubles in their compact form. ``add``, ``set``, ``remove``
    and ``clear`` return the list itself, so calls can be chained.
    """


class VORNObject(vornsdk.VORNObject):
    """The proxy of an object on the server, made by the package when a server object
    reaches Python (the same object reference on one connection gives the same proxy).

    ``get(name)`` and its typed forms read a property, ``set(name, value)`` writes one,
    ``invoke(name, *args)`` and its typed forms call a method, ``invokeVoid`` one without
    result. ``close()`` (or dropping the proxy) releases the server object once; the
    releases go to the server in batches.
    """


class VORNReference(vornsdk.VORNReference):
    """A holder of one value, for arguments passed by reference: ``VORNReference(value,
    type)``; after the call ``getValue()`` (or a typed getter) reads what the server left.
    Calls on one holder from several threads take turns."""


_CONNECT_DOC = """Connects and logs in to a VORN server; returns the connected ``VORNConnection``.

    Two forms, by position or by keyword::

        connect("host:port/namespace", username, password, ...)
        connect(hostname, port, namespace, username, password, ...)

    The first positional argument is taken for a connection string whenever its text holds
    a ":", so an IPv6 address such as ``"::1"`` cannot go as a positional host: give it as
    ``connect(hostname="::1", port=1972, namespace="USER", ...)`` or as the connection
    string ``"::1:1972/USER"`` (the last ":" comes before the port).

    Optional keywords: ``username`` and ``password`` (str or None), ``timeout`` (seconds of
    the connect, default 5), ``sharedmemory`` (default True: move to the server's
    shared-memory channel when it runs on this machine and no TLS is asked), ``logfile``
    (the trace file, None for none), ``sslconfig`` (the name of a TLS configuration or the
    file of an exported one; None or False for a plain connection), ``autoCommit`` (default
    True), ``isolationLevel`` (default 0), ``featureOptions`` (str or int) and
    ``accessToken`` (sent in place of the password; username and password must then be
    None or empty).

    The password and the access token never appear in an exception, a repr or the trace.
    A failed login raises RuntimeError with the server's reason; wrong arguments raise
    TypeError or ValueError before anything is sent.
    """


def connect(*args: Any, **kwargs: Any) -> VORNConnection:
    connection = VORNConnection()
    connection._connect(*args, **kwargs)
    return connection


def createConnection(*args: Any, **kwargs: Any) -> VORNConnection:
    connection = VORNConnection()
    connection._connect(*args, **kwargs)
    return connection


connect.__doc__ = _CONNECT_DOC
createConnection.__doc__ = _CONNECT_DOC.replace("Connects and logs in", "The same as ``vorn.connect``: connects and logs in", 1)


def createVORN(connection: VORNConnection) -> VORN:
    """The native API object of a connection (the same as ``vorn.VORN(connection)``)."""
    return VORN(connection)


vornsdk.initialize(_dispatcher.dispatch)
