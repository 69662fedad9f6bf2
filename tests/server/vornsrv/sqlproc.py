"""Stored procedures of the test server, emulated in Python and found by name
(case-insensitively). Each declares its parameters (mode, SQL type), an optional
return value and what it returns: an update count, a result set, or several results.

    procedure description k:  0 update, 1 result set, 2 update + return value,
                              3 result set + return value, -1 several results,
                              -2 several results + return value
"""

from dataclasses import dataclass, field

from . import sqltypes as T

IN, OUT, INOUT = "IN", "OUT", "INOUT"

UPDATE, ROWS, SEVERAL = "update", "rows", "several"

SQLCODE_ARGUMENTS = 370     # wrong number or kind of arguments
SQLCODE_NO_PROCEDURE = 428
SQLCODE_FAILED = 400        # the procedure itself failed

MAX_ROWS = 1_000_000


class ProcError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


@dataclass
class Param:
    name: str
    mode: str
    type: T.SqlType


@dataclass
class Rows:
    """A result set: column (name, SQL type) pairs and rows of plain values."""
    columns: list
    rows: list


@dataclass
class Outcome:
    outputs: dict = field(default_factory=dict)    # OUT/INOUT name -> value
    return_value: object = None
    update_count: int = 0
    rows: Rows = None                              # the result set of a ROWS procedure
    results: list = field(default_factory=list)    # SEVERAL: update counts and Rows


@dataclass
class Procedure:
    name: str
    params: list
    returns: T.SqlType = None
    kind: str = UPDATE
    run: object = None
    columns: list = None     # of a ROWS procedure, described before it runs

    @property
    def k(self):
        if self.kind == SEVERAL:
            return -2 if self.returns else -1
        return (1 if self.kind == ROWS else 0) + (2 if self.returns else 0)

    @property
    def declared(self):
        """The entries of the description: the return value first, then the parameters."""
        entries = [Param("RETURN_VALUE", "RETURN", self.returns)] if self.returns else []
        return entries + self.params


PROCEDURES = {}


def procedure(name, params=(), returns=None, kind=UPDATE, columns=None):
    def deco(fn):
        PROCEDURES[name.upper()] = Procedure(name, list(params), returns, kind, fn, columns)
        return fn
    return deco


def find(name):
    return PROCEDURES.get(name.strip().upper())


def _int(args, i, default=None):
    v = args[i]
    if v is None:
        if default is None:
            raise ProcError(SQLCODE_ARGUMENTS, "argument %d is required" % (i + 1))
        return default
    return v


INT = T.type_of_code(T.INTEGER)
BIGINT = T.type_of_code(T.BIGINT)
VARCHAR = T.type_of_declared("VARCHAR(200)")
SERIES_COLUMNS = [("N", INT), ("SQUARE", BIGINT), ("LABEL", T.type_of_declared("VARCHAR(20)"))]


def series(count, start=1):
    if not 0 <= count <= MAX_ROWS:
        raise ProcError(SQLCODE_ARGUMENTS, "row count %d outside 0 to %d" % (count, MAX_ROWS))
    return Rows(SERIES_COLUMNS, [(n, n * n, "row %d" % n) for n in range(start, start + count)])


@procedure("Sample.Divide", [Param("A", IN, INT), Param("B", IN, INT),
                             Param("QUOTIENT", OUT, INT), Param("REMAINDER", OUT, INT)])
def _divide(call, args):
    a, b = _int(args, 0), _int(args, 1)
    if b == 0:
        raise ProcError(SQLCODE_FAILED, "Sample.Divide: division by zero")
    return Outcome(outputs={"QUOTIENT": a // b, "REMAINDER": a % b})


@procedure("Sample.Increment", [Param("VALUE", INOUT, INT), Param("STEP", IN, INT)])
def _increment(call, args):
    return Outcome(outputs={"VALUE": _int(args, 0) + _int(args, 1, 1)})


@procedure("Sample.Series", [Param("COUNT", IN, INT), Param("START", IN, INT)],
           kind=ROWS, columns=SERIES_COLUMNS)
def _series(call, args):
    return Outcome(rows=series(_int(args, 0), _int(args, 1, 1)))


@procedure("Sample.SeriesCount", [Param("COUNT", IN, INT)], returns=INT, kind=ROWS,
           columns=SERIES_COLUMNS)
def _series_count(call, args):
    n = _int(args, 0)
    return Outcome(rows=series(n), return_value=n)


@procedure("Sample.Greeting", [Param("NAME", IN, T.type_of_declared("VARCHAR(50)"))],
           returns=T.type_of_declared("VARCHAR(80)"))
def _greeting(call, args):
    return Outcome(return_value="Hello, %s" % (args[0] if args[0] is not None else "nobody"))


@procedure("Sample.Mixed", [Param("COUNT", IN, INT)], kind=SEVERAL)
def _mixed(call, args):
    """An update count of 5, then a result set, then the end."""
    return Outcome(results=[5, series(_int(args, 0, 3))])


@procedure("Sample.MixedCount", [Param("COUNT", IN, INT)], returns=INT, kind=SEVERAL)
def _mixed_count(call, args):
    """A result set, then an update count of COUNT, then the end; returns 2."""
    n = _int(args, 0, 3)
    return Outcome(results=[series(n), n], return_value=2)


@procedure("Sample.Cursor", [Param("COUNT", IN, INT),
                             Param("ROWS", OUT, T.type_of_code(T.RESULT_SET))])
def _cursor(call, args):
    return Outcome(outputs={"ROWS": series(_int(args, 0))})


@procedure("Sample.LongValues", [Param("LENGTH", IN, INT),
                                 Param("TEXT", OUT, T.type_of_code(T.LONGVARCHAR)),
                                 Param("DATA", OUT, T.type_of_code(T.LONGVARBINARY))])
def _long_values(call, args):
    n = _int(args, 0)
    if not 0 <= n <= 50_000_000:
        raise ProcError(SQLCODE_ARGUMENTS, "length %d outside 0 to 50000000" % n)
    text = ("abcdefghij\u00e9\U0001F600" * (n // 12 + 1))[:n]
    data = bytes(i & 0xFF for i in range(n))
    return Outcome(outputs={"TEXT": text, "DATA": data})


@procedure("Sample.Log", [Param("MESSAGE", IN, VARCHAR)])
def _log(call, args):
    """Inserts the message into the table SAMPLE_LOG (made when missing): a real
    change, inside the connection's transaction."""
    call.execute("CREATE TABLE IF NOT EXISTS SAMPLE_LOG (ID INTEGER PRIMARY KEY, MESSAGE VARCHAR(200))")
    call.execute("INSERT INTO SAMPLE_LOG (MESSAGE) VALUES (?1)", [args[0]])
    return Outcome(update_count=1)


@procedure("%SYSTEM.SQL_GetROWID", returns=BIGINT)
def _get_rowid(call, args):
    rowid = call.last_rowid()
    return Outcome(return_value=rowid or None)
