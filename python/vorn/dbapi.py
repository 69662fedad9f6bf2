"""The PEP 249 (DB-API 2.0) face of the VORN client.

    import vorn.dbapi
    connection = vorn.dbapi.connect(hostname="localhost", port=1972, namespace="USER",
                                    username="_SYSTEM", password=password)
    cursor = connection.cursor()
    cursor.execute("SELECT id, name FROM person WHERE id > ?", [10])
    for row in cursor:
        print(row[0], row["name"], row[0:2])

Parameters: ``paramstyle`` is "qmark": placeholders are ``?`` and the parameters a sequence.
The cursor also takes ``:name`` placeholders with a mapping of the names (the "named"
style): ``cursor.execute("SELECT * FROM t WHERE id = :id", {"id": 3})``.

``threadsafety`` is 3: threads may share the module, connections and cursors. Calls on one
cursor and on its rows take turns (each cursor has a lock of its own), and the requests of
one connection are sent one at a time; a thread that shares a cursor still sees the rows
the other threads leave to it.

Rows that ``fetchone``, ``scroll`` and iteration give are ``DataRow`` objects, indexed by
position (negative ones count from the end), by column name in any case and by slice;
``fetchmany`` and ``fetchall`` give tuples of tuples.
"""

from __future__ import annotations

import datetime
import time
from typing import Any

import vornsdk

__all__ = [
    "BINARY",
    "Binary",
    "Cursor",
    "DATETIME",
    "DataError",
    "DataRow",
    "DatabaseError",
    "Date",
    "DateFromTicks",
    "Error",
    "IntegrityError",
    "InterfaceError",
    "InternalError",
    "NUMBER",
    "NotSupportedError",
    "OperationalError",
    "ProgrammingError",
    "ROWID",
    "STRING",
    "Time",
    "TimeFromTicks",
    "Timestamp",
    "TimestampFromTicks",
    "Warning",
    "apilevel",
    "connect",
    "paramstyle",
    "threadsafety",
]

apilevel = "2.0"
threadsafety = 3
paramstyle = "qmark"


class Warning(Exception):  # noqa: A001 - the name PEP 249 gives it
    """Important warnings, such as data truncation while inserting."""


class Error(Exception):
    """The base class of every other error of this module."""


class InterfaceError(Error):
    """An error of the database interface rather than of the database itself."""


class DatabaseError(Error):
    """An error of the database."""


class DataError(DatabaseError):
    """A problem with the processed data: division by zero, a value out of range, ..."""


class OperationalError(DatabaseError):
    """An error of the database's operation, not necessarily under the programmer's control."""


class IntegrityError(DatabaseError):
    """The relational integrity of the database is affected, for example a foreign key check fails."""


class InternalError(DatabaseError):
    """The database met an internal error, for example a cursor that is no longer valid."""


class ProgrammingError(DatabaseError):
    """A programming error: a missing table, an SQL syntax error, a wrong number of parameters."""


class NotSupportedError(DatabaseError):
    """A method or database API that the database does not support."""


class Cursor(vornsdk.dbapiCursor):
    """A DB-API cursor of a connection; made by ``connection.cursor()``.

    ``execute(sql, params)`` takes a sequence for ``?`` placeholders or a mapping (or a
    one-item sequence holding one) for ``:name`` placeholders, and returns the row count;
    ``executemany(sql, rows)`` runs the statement for every row in one request and returns
    a tuple of per-row results; ``callproc(name, params)`` returns the parameters with the
    output values filled in. ``fetchone()`` and ``scroll(value, mode="relative")`` give a
    ``DataRow`` or None; ``fetchmany(size=arraysize)`` and ``fetchall()`` give a tuple of
    tuples, empty once every row was handed out. ``description`` holds one 7-tuple per
    column (name, type code, display size, internal size, precision, scale, nullable),
    whose type codes compare equal to ``STRING``, ``BINARY``, ``NUMBER``, ``DATETIME`` or
    ``ROWID``. Leaving a ``with`` block closes the cursor.
    """

    def setinputsizes(self, sizes: Any) -> None:
        """Does nothing: parameters are described by the server."""
        if self._handle == 0:
            raise ValueError("_handle is NULL")

    def setoutputsize(self, size: Any, column: Any = None) -> None:
        """Does nothing: long columns are read whole."""
        if self._handle == 0:
            raise ValueError("_handle is NULL")


class DataRow(vornsdk.dbapiDataRow):
    """One fetched row, indexed by position, column name (in any case) and slice.

    It reads its values from its cursor's current result: once the cursor runs another
    statement, moves to the next result or closes, reading the row raises an error.
    """


class _TypeObject:
    """A DB-API type object: equal to every SQL type code of its group."""

    def __init__(self, name: str, codes: set[int]) -> None:
        self._name = name
        self._codes = frozenset(codes)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, _TypeObject):
            return self._codes == other._codes
        return other in self._codes

    def __ne__(self, other: object) -> bool:
        return not self.__eq__(other)

    def __hash__(self) -> int:
        return hash(self._codes)

    def __repr__(self) -> str:
        return f"vorn.dbapi.{self._name}"


# The SQL type codes of the columns in description.
STRING = _TypeObject("STRING", {1, 12, -1, -8, -9, -10, -12, -11})
BINARY = _TypeObject("BINARY", {-2, -3, -4})
NUMBER = _TypeObject("NUMBER", {-7, -6, -5, 2, 3, 4, 5, 6, 7, 8})
DATETIME = _TypeObject("DATETIME", {9, 10, 11, 91, 92, 93, 1091, 1092, 1093})
# The server has no column type of its own for row ids (SQL_GetROWID answers an integer).
ROWID = _TypeObject("ROWID", set())


def Date(year: int, month: int, day: int) -> datetime.date:
    """A date parameter value."""
    return datetime.date(year, month, day)


def Time(hour: int, minute: int, second: int) -> datetime.time:
    """A time parameter value."""
    return datetime.time(hour, minute, second)


def Timestamp(year: int, month: int, day: int, hour: int, minute: int, second: int) -> datetime.datetime:
    """A timestamp parameter value."""
    return datetime.datetime(year, month, day, hour, minute, second)


def DateFromTicks(ticks: float) -> datetime.date:
    """The local date of a number of seconds since the epoch."""
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> datetime.time:
    """The local time of day of a number of seconds since the epoch."""
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> datetime.datetime:
    """The local date and time of a number of seconds since the epoch."""
    return Timestamp(*time.localtime(ticks)[:6])


def Binary(data: Any) -> bytes:
    """A binary (bytes) parameter value."""
    return bytes(data)


def connect(*args: Any, **kwargs: Any) -> Any:
    """Connects to a VORN server for the DB-API; returns the ``vorn.VORNConnection``.

    The arguments are those of ``vorn.connect`` (a connection string with username and
    password, or hostname, port, namespace, username and password, by position or by
    keyword, and its optional keywords). Failures raise the errors of this module.
    """
    import vorn

    connection = vorn.VORNConnection()
    connection._connect_dbapi(*args, **kwargs)
    return connection
