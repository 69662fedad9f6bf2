"""The PEP 249 (DB-API 2.0) face of the VORN client: its exception tree, cursor and row."""

from __future__ import annotations

import vornsdk

__all__ = [
    "Cursor",
    "DataError",
    "DataRow",
    "DatabaseError",
    "Error",
    "IntegrityError",
    "InterfaceError",
    "InternalError",
    "NotSupportedError",
    "OperationalError",
    "ProgrammingError",
    "Warning",
]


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
    """A DB-API cursor of a connection."""


class DataRow(vornsdk.dbapiDataRow):
    """One fetched row, indexed by position, column name and slice."""
