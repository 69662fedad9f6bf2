"""The VORN client for Python: the public classes over the vornsdk extension module.

Importing this package loads ``vornsdk`` and hands it the package's dispatcher.
"""

from __future__ import annotations

from typing import Any

import vornsdk

from vorn import _dispatcher

__all__ = [
    "Constant",
    "LegacyIterator",
    "VORN",
    "VORNConnection",
    "VORNGlobalNode",
    "VORNList",
    "VORNObject",
    "VORNReference",
    "createVORN",
]

Constant = vornsdk.Constant


class VORNConnection(vornsdk.VORNConnection):
    """A connection to a VORN server."""


class VORN(vornsdk.VORN):
    """The native API of one connection: globals, locks, transactions and server calls."""


class VORNList(vornsdk.VORNList):
    """A list in the server's list encoding; items count from 1.

    ``VORNList()`` is empty; ``VORNList(buffer)`` reads encoded bytes;
    ``VORNList(other)`` copies another list. ``locale`` names the Python codec of the
    server character set its 8-bit texts use, ``is_unicode=True`` makes them Unicode, and
    ``compact_double`` writes doubles in their compact form. ``add``, ``set``, ``remove``
    and ``clear`` return the list itself, so calls can be chained.
    """


class VORNObject(vornsdk.VORNObject):
    """The proxy of an object on the server."""


class VORNReference(vornsdk.VORNReference):
    """A holder of one value, for arguments passed by reference."""


class LegacyIterator:
    """An iterator over the subscripts of a global node (``VORN.iterator``)."""

    def __init__(self, native: VORN, *args: Any) -> None:
        raise NotImplementedError("LegacyIterator is not built yet: it comes with the native API")


class VORNGlobalNode:
    """The children of a global node as a virtual dictionary (``VORN.node``)."""

    def __init__(self, native: VORN, *args: Any) -> None:
        raise NotImplementedError("VORNGlobalNode is not built yet: it comes with the native API")


def createVORN(connection: VORNConnection) -> VORN:
    """The native API object of a connection."""
    return VORN(connection)


vornsdk.initialize(_dispatcher.dispatch)
