"""The SQL engine behind the SQL messages: one SQLite database per server, one SQLite
connection per client connection with explicit transactions, the statements a
connection prepared (under the client's statement ids), its open results, its
streams and the errors it has yet to ask about.

The database is a temporary file in write-ahead-log mode (removed when the server
stops) or the file named by --sql-db. Each client connection has its own SQLite
connection, so a second connection sees committed rows and never uncommitted ones;
with auto-commit off a transaction begins at the first change and ends with "TC"/"TR"
(or "AN"), which gives read-committed visibility.
"""

import collections
import os
import shutil
import sqlite3
import tempfile
import threading
from dataclasses import dataclass, field

from . import sqlproc, sqltext
from . import sqltypes as T
from .values import ServerError

# SQL error codes the server answers with (positive magnitudes; the client shows "<-N>").
SQLCODE_SYNTAX = 1
SQLCODE_NO_COLUMN = 29
SQLCODE_NO_TABLE = 30
SQLCODE_PRIVILEGE = 99
SQLCODE_CHECK = 104
SQLCODE_NOT_NULL = 108
SQLCODE_LOCKED = 110
SQLCODE_UNIQUE = 119
SQLCODE_FOREIGN_KEY = 121
SQLCODE_OTHER = 400
SQLCODE_FAULT = 5099          # injected on purpose by a knob or fault switch

REPLY_OK, REPLY_NO_MORE_DATA, REPLY_NO_STREAM, REPLY_NOT_FOUND = 0, 100, 403, 404
REPLY_PROTOCOL = 5013         # a request the server refuses to read

BUFFER_BYTES = 32000          # a rows reply holds about this many body bytes
PENDING_ERRORS = 32


class SqlError(ServerError):
    """An SQL error reply: its code and the text "OE" returns."""

    def __init__(self, code, text):
        super().__init__(code, text)
        self.code = code


def sql_error(e):
    """The SQL error for an exception of SQLite (or of its module)."""
    if isinstance(e, SqlError):
        return e
    if isinstance(e, (T.ParamError, sqlproc.ProcError)):
        return SqlError(e.code, e.text)
    name = getattr(e, "sqlite_errorname", "") or ""
    text = str(e) or type(e).__name__
    low = text.lower()
    if name.startswith("SQLITE_CONSTRAINT"):
        code = {"UNIQUE": SQLCODE_UNIQUE, "PRIMARYKEY": SQLCODE_UNIQUE, "NOTNULL": SQLCODE_NOT_NULL,
                "FOREIGNKEY": SQLCODE_FOREIGN_KEY}.get(name.rsplit("_", 1)[-1], SQLCODE_CHECK)
    elif name.startswith(("SQLITE_BUSY", "SQLITE_LOCKED")):
        code = SQLCODE_LOCKED
    elif name == "SQLITE_AUTH" or "not authorized" in low:
        code = SQLCODE_PRIVILEGE
    elif "no such table" in low:
        code = SQLCODE_NO_TABLE
    elif "no such column" in low:
        code = SQLCODE_NO_COLUMN
    elif "syntax error" in low or "incomplete input" in low:
        code = SQLCODE_SYNTAX
    else:
        code = SQLCODE_OTHER
    return SqlError(code, text)


# ---------------------------------------------------------------------------
# The database.

class Database:
    def __init__(self, path=None, busy_timeout=2.0):
        self.busy_timeout = busy_timeout
        self.temp_dir = None
        if path is None:
            self.temp_dir = tempfile.mkdtemp(prefix="vornsql-")
            path = os.path.join(self.temp_dir, "vorn.db")
        self.path = path
        conn = sqlite3.connect(self.path, timeout=busy_timeout, isolation_level=None)
        try:
            conn.execute("PRAGMA journal_mode=WAL").fetchall()
        finally:
            conn.close()

    def connect(self):
        conn = sqlite3.connect(self.path, timeout=self.busy_timeout, isolation_level=None,
                               check_same_thread=False)
        conn.execute("PRAGMA foreign_keys=ON")
        conn.set_authorizer(_authorizer)
        return conn

    def close(self):
        if self.temp_dir is not None:
            shutil.rmtree(self.temp_dir, ignore_errors=True)
            self.temp_dir = None


def _authorizer(action, arg1, arg2, db, trigger):
    # No statement reaches other files: ATTACH, DETACH (and VACUUM INTO, which attaches).
    if action in (sqlite3.SQLITE_ATTACH, sqlite3.SQLITE_DETACH):
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK


_db_lock = threading.Lock()


def database(server):
    with _db_lock:
        db = getattr(server, "_sql_database", None)
        if db is None:
            cfg = server.config
            db = Database(cfg.sql_db, cfg.sql_busy_timeout)
            server._sql_database = db
        return db


def close_database(server):
    with _db_lock:
        db = getattr(server, "_sql_database", None)
        server._sql_database = None
    if db is not None:
        db.close()


# ---------------------------------------------------------------------------
# Statements and results.

@dataclass
class Column:
    name: str
    type: T.SqlType


@dataclass
class Statement:
    id: int
    text: str                       # as the client sent it
    sql: str = ""                   # for SQLite
    kinds: list = field(default_factory=list)   # per parameter: ("c" | "?", literal type code)
    query: bool = False
    columns: list = field(default_factory=list)
    params: list = field(default_factory=list)  # SqlType per parameter
    param_names: list = field(default_factory=list)
    prefix: str = ""
    feature: int = 0
    feature_arg: int = 0
    procedure: sqlproc.Procedure = None
    explain: bool = False


class Result:
    """An open result: rows sent buffer by buffer, fetched with `fetch` ("FD", "SF",
    "MD" or "FR"). Procedure results may end a buffer between two items of a row."""

    def __init__(self, state, owner, fetch, columns, rows, fast=False, cut=False):
        self.state = state
        self.owner = owner          # statement id its streams belong to
        self.fetch = fetch
        self.columns = columns
        self.rows = rows
        self.pos = 0
        self.fast = fast
        self.cut = cut and len(columns) >= 2
        self.carry = b""
        self.finished = False

    def items(self, row):
        enc = self.state.enc
        handle = self.state.stream_maker(self.owner)
        return [T.value_item(enc, c.type, v, handle) for c, v in zip(self.columns, row)]

    def next_buffer(self):
        """(reply code, body) of the next buffer: 0 while rows remain, 100 with the last."""
        per_buffer = self.state.config.sql_rows_per_buffer
        body = bytearray(self.carry)
        self.carry = b""
        n = 0
        enc = self.state.enc
        while self.pos < len(self.rows):
            if n and ((per_buffer and n >= per_buffer) or len(body) >= BUFFER_BYTES):
                break
            items = self.items(self.rows[self.pos])
            if self.fast:
                # A leading field no column selects: the columns read fields 2, 3, ...
                body += enc.embedded(enc.null() + b"".join(items))
            else:
                body += b"".join(items)
            self.pos += 1
            n += 1
        if self.pos < len(self.rows) and self.cut:
            items = self.items(self.rows[self.pos])
            self.pos += 1
            half = (len(items) + 1) // 2
            body += b"".join(items[:half])
            self.carry = b"".join(items[half:])
        more = self.pos < len(self.rows) or self.carry
        if not more:
            self.finished = True
            self.rows, self.pos = (), 0
        return (REPLY_OK if more else REPLY_NO_MORE_DATA), bytes(body)


class Several:
    """The results of a procedure with several results, walked by "MR"."""

    def __init__(self, results):
        self.results = results
        self.index = 0
        self.done = False


@dataclass
class Download:
    owner: int
    data: object                    # bytes (binary) or str (characters)
    binary: bool
    pos: int = 0
    closed: bool = False

    @property
    def size(self):
        return len(self.data)


@dataclass
class Upload:
    statement: int                  # the upload's own statement id
    binary: bool
    parts: list = field(default_factory=list)

    def value(self):
        return (b"" if self.binary else "").join(self.parts)


# ---------------------------------------------------------------------------
# One client connection's SQL state.

class SqlState:
    def __init__(self, session):
        self.session = session
        self.server = session.server
        self.config = session.config
        self.conn = database(self.server).connect()
        self.statements = {}
        self.forgotten = set()
        self.used_ids = set()
        self.results = {}           # statement id (or ("FR", identifier)) -> Result
        self.several = {}           # statement id -> Several
        self.objects = {}           # result-set identifier -> sqlproc.Rows
        self.downloads = {}
        self.uploads = {}
        self.pending_errors = collections.deque(maxlen=PENDING_ERRORS)
        self.executions = 0
        self.expected_fetch = None  # (letters, statement id) the next request must be
        self._serial = 0
        self.closed = False

    @property
    def enc(self):
        return self.session.enc

    def serial(self):
        self._serial += 1
        return self._serial

    # --- transactions ----------------------------------------------------------------

    def before_change(self):
        """With auto-commit off a transaction is open from the first change on."""
        if not self.session.autocommit and not self.conn.in_transaction:
            self.conn.execute("BEGIN")

    def commit(self):
        if self.conn.in_transaction:
            try:
                self.conn.execute("COMMIT")
            except sqlite3.Error as e:
                raise sql_error(e) from None

    def rollback(self):
        if self.conn.in_transaction:
            self.conn.execute("ROLLBACK")

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.rollback()
        except sqlite3.Error:
            pass
        self.conn.close()

    # --- statements ---------------------------------------------------------------------

    def table_columns(self, name):
        if not name.replace("_", "").replace(".", "").isalnum():
            return None
        schema, _, table = name.rpartition(".")
        if schema and schema.upper() not in ("MAIN", "TEMP"):
            table = name      # SQLite has no schemas of that kind
            schema = ""
        try:
            rows = self.conn.execute("PRAGMA %stable_info(%s)" % (schema + "." if schema else "",
                                                                 _quote(table))).fetchall()
        except sqlite3.Error:
            return None
        return [(r[1], r[2]) for r in rows] or None

    def prepare(self, sid, text, kinds):
        """A statement for the text with its columns (queries) and parameter types."""
        stmt = Statement(sid, text, sqltext.rewrite(text), list(kinds), sqltext.is_query(text))
        n = len(kinds)
        try:
            if stmt.query and sqltext.EXPLAIN_PLAN.match(text):
                stmt.explain = True
                stmt.columns = [Column("Plan", T.type_of_declared("VARCHAR(32000)"))]
            elif stmt.query:
                stmt.columns = self.describe(stmt.sql, n)
            else:
                self.conn.execute("EXPLAIN " + stmt.sql, [None] * n).fetchall()
        except sqlite3.Error as e:
            raise sql_error(e) from None
        self.parameter_types(stmt)
        opts = self.session.feature_options
        if stmt.query and opts & 1 and self.config.sql_fast_select:
            stmt.feature, stmt.feature_arg = 1, len(stmt.columns) + 1
        elif not stmt.query and opts & 2 and self.config.sql_fast_insert \
                and sqltext.first_word(text) == "INSERT":
            stmt.feature, stmt.feature_arg = 2, n
        self.statements[sid] = stmt
        return stmt

    def describe(self, sql, n):
        """Column names as SQLite reports them for the statement, declared types from a
        temporary view of it (which keeps the declared types of plain columns)."""
        view = "vorn_describe_%d" % self.serial()
        self.conn.execute("CREATE TEMP VIEW %s AS %s" % (view, sqltext.with_nulls(sql)))
        try:
            decls = [r[2] for r in self.conn.execute("PRAGMA temp.table_xinfo(%s)" % view)]
            names = [r[1] for r in self.conn.execute("PRAGMA temp.table_xinfo(%s)" % view)]
        finally:
            self.conn.execute("DROP VIEW temp.%s" % view)
        try:
            cur = self.conn.execute(sql, [None] * n)
            if cur.description and len(cur.description) == len(decls):
                names = [d[0] for d in cur.description]
            cur.close()
        except sqlite3.Error:
            pass
        return [Column(name, T.type_of_declared(decl)) for name, decl in zip(names, decls)]

    def parameter_types(self, stmt):
        inferred = sqltext.infer_parameter_columns(stmt.text, self.table_columns)
        forced = self.config.sql_param_types or {}
        toks = sqltext.tokens(stmt.text)
        insert = len(toks) > 2 and toks[0].upper() == "INSERT"
        stmt.prefix = toks[2] if insert else "SQLUser"
        stmt.params, stmt.param_names = [], []
        for i, (kind, code) in enumerate(stmt.kinds, 1):
            column, decl = inferred.get(i, ("P%d" % i, None))
            if i in forced:
                t = T.type_of_code(forced[i])
            elif decl is not None and not T.type_of_declared(decl).natural:
                t = T.type_of_declared(decl)
            elif kind == "c" and code == 10:
                t = T.type_of_code(T.INTEGER)
            elif kind == "c" and code == 11:
                t = T.type_of_code(T.DOUBLE)
            else:
                t = T.SqlType(T.VARCHAR, 0, 0, T.NULLABLE)
            stmt.params.append(t)
            stmt.param_names.append(column)

    def prepare_procedure(self, sid, name):
        proc = sqlproc.find(name)
        if proc is None:
            raise SqlError(sqlproc.SQLCODE_NO_PROCEDURE, "Procedure '%s' not found" % name)
        stmt = Statement(sid, name, procedure=proc)
        self.statements[sid] = stmt
        return stmt

    # --- parameters -----------------------------------------------------------------------

    def bind(self, stmt, items):
        """The SQLite values of one parameter row."""
        values = []
        locale = self.session.locale
        for i, it in enumerate(items):
            t = stmt.params[i]
            v = T.item_value(it, locale, binary=t.code in T.BINARY_TYPES)
            if t.is_long:
                v = self.upload_value(it, v)
            if t.code in T.DATE_TIME_TYPES:
                v = T.date_time_value(t.code, v)
            else:
                v = T.convert_literal(stmt.kinds[i][1] if stmt.kinds[i][0] == "c" else 0, v)
            values.append(T.sqlite_value(v))
        return values

    def upload_value(self, it, v):
        """A long parameter given by the handle of an upload of this connection is the
        uploaded value; any other value goes as it is."""
        if it.base_type == 1 and not it.is_null:
            up = self.uploads.get(bytes(it.data))
            if up is not None:
                return up.value()
        return v

    # --- execution -----------------------------------------------------------------------

    def query_rows(self, stmt, values):
        try:
            if stmt.explain:
                return self.explain_rows(values)
            return self.conn.execute(stmt.sql, values).fetchall()
        except sqlite3.Error as e:
            raise sql_error(e) from None

    def explain_rows(self, values):
        inner = values[0] if values and isinstance(values[0], str) else ""
        marks = len([t for t in sqltext.tokens(inner) if t == "?"])
        plan = self.conn.execute("EXPLAIN QUERY PLAN " + inner, [None] * marks).fetchall()
        return [("\n".join(str(r[-1]) for r in plan),)]

    def update(self, stmt, values):
        """Runs a statement of the update road; its update count."""
        try:
            self.before_change()
            if stmt.procedure is not None:
                return self.call(stmt.procedure, values).update_count
            cur = self.conn.execute(stmt.sql, values)
            if cur.description is not None:
                cur.fetchall()
            return max(cur.rowcount, 0)
        except sqlite3.Error as e:
            raise sql_error(e) from None

    def call(self, proc, args):
        try:
            return proc.run(ProcedureCall(self), args)
        except sqlite3.Error as e:
            raise sql_error(e) from None
        except sqlproc.ProcError as e:
            raise SqlError(e.code, e.text) from None

    # --- results and streams ----------------------------------------------------------------

    def open_result(self, key, owner, fetch, columns, rows, fast=False, procedure=False):
        result = Result(self, owner, fetch, columns, rows, fast,
                        cut=procedure and self.config.sql_proc_cut)
        self.results[key] = result
        return result

    def stream_maker(self, owner):
        def make(value, binary):
            handle = "vorn-lob:%d:%d" % (self.session.job, self.serial())
            self.downloads[handle.encode("ascii")] = Download(owner, value, binary)
            return handle
        return make

    def result_object(self, rows):
        ident = "vorn-rs:%d:%d" % (self.session.job, self.serial())
        self.objects[ident] = rows
        return ident

    def close_streams(self, owner):
        for d in self.downloads.values():
            if d.owner == owner:
                d.closed = True

    def forget(self, sid):
        self.statements.pop(sid, None)
        self.forgotten.add(sid)
        self.results.pop(sid, None)
        self.several.pop(sid, None)

    # --- errors ------------------------------------------------------------------------------

    def error_sent(self, code, text):
        self.pending_errors.append((code, text))

    def error_text(self, code):
        """The text of the latest error reply with this code not yet asked about."""
        for i in range(len(self.pending_errors) - 1, -1, -1):
            c, text = self.pending_errors[i]
            if c == code:
                del self.pending_errors[i]
                return text
        return None


class ProcedureCall:
    """What an emulated procedure may use of the connection."""

    def __init__(self, state):
        self.state = state

    def execute(self, sql, params=()):
        self.state.before_change()
        return self.state.conn.execute(sql, list(params))

    def last_rowid(self):
        return self.state.conn.execute("SELECT last_insert_rowid()").fetchone()[0]


def _quote(name):
    return '"%s"' % name.replace('"', '""')


def state_of(session):
    """The session's SQL state, made at its first SQL message."""
    if session.sql is None:
        session.sql = SqlState(session)
    return session.sql
