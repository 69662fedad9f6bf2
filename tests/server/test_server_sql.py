"""The SQL messages through the raw client: reply bytes for a table of statements,
value forms per column type, results over several buffers, SQL errors and "OE",
batches in every result form, the knobs, strict refusals, transactions on two
connections and the recorder."""

import decimal
import os
import socket
import time

import pytest

from vornsrv import codec
from vornsrv.encoder import Encoder
from vornsrv.rawclient import (DEFAULT, RawClient, SqlConversation, item_python, parameter_block,
                               parameter_info, placeholder_kinds, read_columns, read_features,
                               read_parameters, read_rows)
from vornsrv.recorder import read_recording
from vornsrv.testing import wait_until

E = Encoder()
H = bytes.fromhex
Q1 = [("?", 0)]


def sql_client(srv, connect, **login):
    c = connect(srv)
    c.connect(**login)
    return SqlConversation(c, login.get("features", 32))


@pytest.fixture
def sql(vorn_server, raw_client_factory):
    return sql_client(vorn_server, raw_client_factory)


def reader(m):
    return codec.ListReader(m.body)


def col(name, code, precision, scale, decl, flag11=False, ordinal=None):
    """A column entry as the description carries it."""
    return (E.text(name) + E.integer(code) + E.integer(precision)
            + (E.null() if scale is None else E.integer(scale)) + E.integer(1)
            + E.text("") + E.text("") + E.text(decl) + E.text(name)
            + E.text("\x00" * 11 + ("\x01" if flag11 else "\x00"))
            + (b"" if ordinal is None else E.integer(ordinal)))


def param(code, precision, scale=0, nullable=1):
    return E.integer(code) + E.integer(precision) + E.integer(scale) + E.integer(nullable)


TYPES_TABLE = ("CREATE TABLE types (i INTEGER, t VARCHAR(10), nul VARCHAR(5), d DOUBLE, "
               "n DECIMAL(6,2), dt DATE, b VARBINARY(4))")
TYPES_ROW = ("INSERT INTO types VALUES (:%qpar(1), :%qpar(2), :%qpar(3), :%qpar(4), :%qpar(5), "
             ":%qpar(6), :%qpar(7))", 7, "ab", None, 1.0, decimal.Decimal("123.45"), 47117, b"\x01\x02")


def test_prepared_query_reply_bytes(sql):
    sql.run(TYPES_TABLE)
    assert sql.run(*TYPES_ROW) == 1
    sid, m = sql.prepare("SELECT i , t , nul , d , n , dt , b FROM types WHERE i = :%qpar(1)", [("c", 10)])
    assert m.type == 0
    assert m.body == (E.integer(7) + col("i", 4, 10, 0, "INTEGER") + col("t", 12, 10, 0, "VARCHAR(10)")
                      + col("nul", 12, 5, 0, "VARCHAR(5)") + col("d", 8, 15, 0, "DOUBLE")
                      + col("n", 3, 6, 2, "DECIMAL(6,2)") + col("dt", 1091, 10, 0, "DATE")
                      + col("b", -3, 4, 0, "VARBINARY(4)")
                      + E.integer(1) + param(4, 10) + E.integer(5))
    # The literal 7 arrives as its text and is compared as the integer it is.
    m = sql.request("PQ", parameter_block([[b"7"]]) + H("0204 0204"), sid)
    assert (m.type, m.header.statement_id) == (100, sid)
    assert m.body == H("030407 04016162 0201 0a08000000000000f03f 0506fe3930 05040db800 04010102")


@pytest.mark.parametrize("road,statement,params,code,body", [
    # DDL: an update count of 0 first, always
    ("update", "CREATE TABLE u1 (k INTEGER PRIMARY KEY, v VARCHAR(10))", [], 0, "0204"),
    ("update", "INSERT INTO u (k, v) VALUES (:%qpar(1), :%qpar(2))", [2, "b"], 0, "030401"),
    ("update", "INSERT INTO u (k, v) SELECT k + 20 , v FROM u ", [], 0, "030402"),
    ("update", "UPDATE u SET v = :%qpar(1)", ["z"], 0, "030402"),
    ("update", "DELETE FROM u WHERE k = :%qpar(1)", [99], 0, "0204"),
    # a constraint violation: the SQL code, and -3 where the count would stand
    ("update", "INSERT INTO u (k, v) VALUES (:%qpar(1), :%qpar(2))", [1, "b"], 119, "0305fd"),
    ("query", "SELECT k , v FROM u ORDER BY k", [], 100, "030401 030161 03040b 030161"),
    ("query", "SELECT v FROM u WHERE k = :%qpar(1)", [42], 100, ""),
    ("query", "SELECT count ( * ) FROM u WHERE v = :%qpar(1)", [""], 100, "0204"),
])
def test_statement_table(sql, road, statement, params, code, body):
    """Each statement prepared ("PP") and executed ("PQ" or "PU"): the reply code and body."""
    sql.run("CREATE TABLE u0 (k INTEGER PRIMARY KEY, v VARCHAR(10))")
    sql.run("INSERT INTO u0 VALUES (1, 'a'), (11, 'a')")
    statement = statement.replace(" u ", " u0 ")
    sid, m = sql.prepare(statement, placeholder_kinds(len(params)))
    assert m.type == 0, sql.error_text(m.type)
    if road == "query":
        m = sql.execute_query(sid, params)
    else:
        m = sql.execute_update(sid, [params])
    assert (m.type, m.body.hex()) == (code, body.replace(" ", ""))
    if code not in (0, 100):
        assert sql.error_text(code) == "UNIQUE constraint failed: u0.k"


def test_direct_query_sends_two_replies_under_one_sequence_number(sql):
    sql.run("CREATE TABLE d (x INTEGER, y VARCHAR(3))")
    sql.run("INSERT INTO d VALUES (1, 'one'), (2, 'two')")
    sid, meta, rows = sql.direct_query("SELECT y FROM d WHERE x > :%qpar(1)", [1])
    assert meta.sequence == rows.sequence
    assert meta.body == E.integer(1) + col("y", 12, 3, 0, "VARCHAR(3)") + E.integer(1) + param(4, 10) + E.integer(5)
    assert (rows.type, rows.body) == (100, E.text("two"))
    # The statement stays prepared under the direct query's id.
    m = sql.execute_query(sid, [0])
    assert read_rows(reader(m), 1) == [[b"one"], [b"two"]]
    # A direct query that does not prepare gets one reply only, with the error.
    sid, meta, rows = sql.direct_query("SELECT x FROM nowhere", [])
    assert (meta.type, rows) == (30, None)
    assert sql.error_text(30) == "no such table: nowhere"
    # A direct update: the parameter description and flags, then the count.
    sid, m = sql.direct_update("INSERT INTO d VALUES (:%qpar(1), :%qpar(2))", [[3, "thr"]])
    assert (m.type, m.body) == (0, E.integer(2) + param(4, 10) + param(12, 3) + E.integer(5) + E.integer(1))


def test_result_spans_three_buffers(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(sql_rows_per_buffer=2, record=True)
    sql = sql_client(srv, raw_client_factory)
    sql.run("CREATE TABLE r (n INTEGER)")
    sql.run("INSERT INTO r VALUES (1), (2), (3), (4), (5)")
    sid, m = sql.prepare("SELECT n FROM r ORDER BY n")
    buffers = [sql.execute_query(sid)]
    while buffers[-1].type == 0:
        buffers.append(sql.request("FD", b"", sid))
    assert [(m.type, read_rows(reader(m), 1)) for m in buffers] == [
        (0, [[1], [2]]), (0, [[3], [4]]), (100, [[5]])]
    assert [(r.type, r.statement, r.body) for r in srv.records()[-4:]] == [
        ("PP", sid, sql.pp_body("SELECT n FROM r ORDER BY n")), ("PQ", sid, H("030401 0204 0204 0204")),
        ("FD", sid, b""), ("FD", sid, b"")]
    # The result has ended: one more fetch is refused and recorded.
    m = sql.request("FD", b"", sid)
    assert m.type == 5013
    assert sql.error_text(5013) == "<PROTOCOL> FD for statement %d, whose result has ended" % sid
    assert len(srv.take_violations()) == 1


def test_the_fetch_after_an_execution_reply_comes_first(vorn_server_factory, raw_client_factory):
    """The cursor that executes reads the first rows reply itself and, on code 0, asks
    for the next buffer at once; only a fetch reply may be read ahead for another cursor,
    so other requests may come between fetches, never between an execution and its fetch."""
    srv = vorn_server_factory(sql_rows_per_buffer=1)
    sql = sql_client(srv, raw_client_factory)
    sql.run("CREATE TABLE x (n INTEGER)")
    sql.run("INSERT INTO x VALUES (1), (2), (3)")
    sid, _ = sql.prepare("SELECT n FROM x ORDER BY n")
    assert sql.execute_query(sid).type == 0
    assert sql.request("FD", b"", sid).type == 0
    assert sql.query("SELECT 1") == [[1]]         # the reply to that fetch read ahead
    assert sql.request("FD", b"", sid).type == 100
    for other in (lambda: sql.request("SP", E.text("Sample.Divide"), sql.new_id()).type,
                  lambda: sql.c.get("^g").status):
        assert sql.execute_query(sid).type == 0
        assert other() == 5013
        assert [v for v in srv.take_violations()
                if "while the FD for statement %d, which the rows reply before called for, was due" % sid in v]
    assert sql.error_text(5013).startswith("<PROTOCOL> SP while the FD for statement")


def test_close_streams_gets_no_reply(sql):
    seq = sql.send("CS", E.integer(0), 7)
    m = sql.request("SP", E.text("Sample.Divide"), 8)
    assert (m.sequence, m.type) == (seq + 2, 0)


# --- value forms ---------------------------------------------------------------------------

@pytest.mark.parametrize("decl,stored,item", [
    ("INTEGER", "5", "030405"),
    ("INTEGER", "2.5", "0a080000000000000440"),      # a REAL in an integer column stays a double
    ("BIGINT", "-1099511627776", "07050000000000"),
    ("BIT", "3", "030401"),
    ("BOOLEAN", "0", "0204"),
    ("DOUBLE", "2", "0a080000000000000040"),
    ("FLOAT", "0.5", "0a08000000000000e03f"),
    ("NUMERIC(10,3)", "1.5", "0506fddc05"),          # 1.500 at scale 3
    ("DECIMAL", "12", "0406000c"),
    ("VARCHAR(5)", "''", "030100"),                  # '' is the SQL empty string
    ("VARCHAR(5)", "'h\u00e9'", "040168e9"),        # up to U+00FF: 8-bit
    ("VARCHAR(5)", "'\u0416\U0001F600'", "080216043dd800de"),  # else UTF-16, a pair above U+FFFF
    ("CHAR(2)", "42", "04013432"),                   # a text column holds a number as text
    ("VARBINARY(3)", "X'00ff'", "040100ff"),
    ("VARBINARY(3)", "X''", "030100"),
    ("DATE", "'1841-01-01'", "030401"),
    ("DATE", "'2024-01-15 10:00'", "0504260501"),
    ("DATE", "'not a date'", "0c016e6f7420612064617465"),   # not a date: the text as it is
    ("TIME", "'12:34:56'", "0504f0b000"),
    ("TIME", "'12:34:56.5'", "0606ff65e906"),
    ("TIMESTAMP", "'2024-01-15 12:30:45.5'", "1701323032342d30312d31352031323a33303a34352e35"),
    ("POSIXTIME", "'1970-01-01 00:00:00'", "0a040000000000000010"),
    ("POSIXTIME", "'1969-12-31 23:59:59'", "0a05c0bdf0ffffffff9f"),
    ("GUID", "'0f8fad5b-d9cb-469f-a165-70867728950e'",
     "2601" + b"0f8fad5b-d9cb-469f-a165-70867728950e".hex()),
    ("", "7", "030407"),                             # no declared type: the value in its own form
    ("", "'x'", "030178"),
])
def test_value_forms_per_column_type(sql, decl, stored, item):
    sql.run("CREATE TABLE v (x %s)" % decl)
    sql.run("INSERT INTO v VALUES (%s)" % stored)
    rows = sql.execute_query(sql.prepare("SELECT x FROM v")[0])
    assert rows.body.hex() == item


def test_column_descriptions(sql):
    sql.run("CREATE TABLE c (t TIME, t3 TIME(3), f VARCHAR FLAG11(8), l LONGVARCHAR, w LONG VARBINARY, "
            "q NUMERIC(12,4), z WHATEVER)")
    sid, m = sql.prepare("SELECT t , t3 , f , l , w , q , z , t || f FROM c")
    cols = read_columns(reader(m))
    assert [(c.name, c.type, c.precision, c.scale, c.flags[11:]) for c in cols] == [
        ("t", 1092, 8, None, "\x00"), ("t3", 1092, 12, 3, "\x00"), ("f", 12, 8, 0, "\x01"),
        ("l", -1, 2147483647, 0, "\x00"), ("w", -4, 2147483647, 0, "\x00"),
        ("q", 2, 12, 4, "\x00"), ("z", 12, 0, 0, "\x00"), ("t || f", 12, 0, 0, "\x00")]
    assert [c.nullable for c in cols] == [1, 1, 1, 1, 1, 1, 2, 2]


@pytest.mark.parametrize("code,text,kind", [(10, b"7", "integer"), (11, b"7", "real"), (11, b"-.5", "real"),
                                            (4, b"7", "text"), (0, b"7", "text")])
def test_literals_are_converted_by_their_type_code(sql, code, text, kind):
    sid, m = sql.prepare("SELECT typeof ( :%qpar(1) )", [("c", code)])
    m = sql.request("PQ", parameter_block([[text]]) + H("0204 0204"), sid)
    assert read_rows(reader(m), 1) == [[kind.encode()]]


def test_limit_literal_and_null_default(sql):
    sql.run("CREATE TABLE l (n INTEGER, s VARCHAR(3))")
    sql.run("INSERT INTO l VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    sid, m = sql.prepare("SELECT n FROM l ORDER BY n LIMIT :%qpar(1)", [("c", 10)])
    assert read_rows(reader(sql.execute_query(sid, [b"2"])), 1) == [[1], [2]]
    # A NULL of the text arrives as the undefined item and binds as NULL.
    sid, m = sql.prepare("INSERT INTO l VALUES (:%qpar(1), :%qpar(2))", [("c", 10), ("c", 0)])
    assert sql.execute_update(sid, [[b"4", DEFAULT]]).body == E.integer(1)
    assert sql.query("SELECT s IS NULL FROM l WHERE n = 4") == [[1]]


def test_texts_and_bytes_in_parameters(sql):
    sql.run("CREATE TABLE p (s VARCHAR(20), b VARBINARY(20))")
    sql.run("INSERT INTO p VALUES (:%qpar(1), :%qpar(2))", "\u00e9\u0416\U0001F600", b"\xff\x00")
    sql.run("INSERT INTO p VALUES (:%qpar(1), :%qpar(2))", "", b"")
    assert sql.query("SELECT s , length ( s ) , b , typeof ( b ) FROM p") == [
        ["\u00e9\u0416\U0001F600", 3, b"\xff\x00", b"blob"], ["", 0, "", b"blob"]]


# --- batches -------------------------------------------------------------------------------

BATCH_ROWS = [[1, "a"], [2, "b"], [1, "dup"], [3, "c"], [2, "dup"]]
UNIQUE_B = "UNIQUE constraint failed: b.k"
ERROR_LIST = (E.integer(2) + E.embedded(E.integer(3) + E.integer(119) + E.text(UNIQUE_B))
              + E.embedded(E.integer(5)))       # the same code and text again: the row alone
PER_ROW = H("030401 030401 0305fd 030401 0305fd")


@pytest.mark.parametrize("config,features,rows,code,body", [
    # protocol 69 with flag bit 2: the error list
    (dict(), 32, BATCH_ROWS, 0, ERROR_LIST),
    (dict(), 32, BATCH_ROWS[:2], 0, E.integer(0)),
    # a single row with bit 2 set: one integer, the row's count
    (dict(), 32, [[5, "e"]], 0, E.integer(1)),
    # bit 2 is taken only from protocol 66 on: per-row integers, -3 for a failed row
    (dict(protocol=65), 32, BATCH_ROWS, 119, PER_ROW),
    (dict(sql_prepare_flags=1), 32, BATCH_ROWS, 119, PER_ROW),
    # per-row integers with the fast-insert option: nothing
    (dict(sql_prepare_flags=1), 34, BATCH_ROWS, 119, b""),
])
def test_batch_result_forms(vorn_server_factory, raw_client_factory, config, features, rows, code, body):
    sql = sql_client(vorn_server_factory(**config), raw_client_factory, features=features)
    sql.run("CREATE TABLE b (k INTEGER PRIMARY KEY, v VARCHAR(5))")
    sid, m = sql.prepare("INSERT INTO b VALUES (:%qpar(1), :%qpar(2))", Q1 * 2)
    if features & 2:
        read_features(reader(m))
    m = sql.execute_update(sid, rows)
    assert (m.type, m.body) == (code, body)
    if code:
        assert sql.error_text(code) == UNIQUE_B
    # The failed rows changed nothing, the others were applied.
    assert sql.query("SELECT k , v FROM b ORDER BY k") == sorted(
        [k, v.encode()] for k, v in rows if v != "dup")


def test_batch_error_knob_fails_the_nth_row(vorn_server_factory, raw_client_factory):
    sql = sql_client(vorn_server_factory(sql_batch_error=2), raw_client_factory)
    sql.run("CREATE TABLE k (n INTEGER)")
    sid, _ = sql.prepare("INSERT INTO k VALUES (:%qpar(1))", Q1)
    m = sql.execute_update(sid, [[1], [2], [3]])
    entry = E.integer(2) + E.integer(5099) + E.text("<FAULT> batch row 2 refused")
    assert (m.type, m.body) == (0, E.integer(1) + E.embedded(entry))
    assert sql.query("SELECT n FROM k") == [[1], [3]]


# --- SQL errors ------------------------------------------------------------------------------

@pytest.mark.parametrize("statement,code,text", [
    ("SELEC 1", 1, 'near "SELEC": syntax error'),
    ("SELECT nope FROM e", 29, "no such column: nope"),
    ("SELECT * FROM missing", 30, "no such table: missing"),
    ("INSERT INTO e (n) VALUES (NULL)", 108, "NOT NULL constraint failed: e.n"),
    ("INSERT INTO e (n, c) VALUES (1, -1)", 104, "CHECK constraint failed: c > 0"),
    ("ATTACH DATABASE 'elsewhere.db' AS other", 99, "not authorized"),
])
def test_prepare_errors_carry_code_and_text(vorn_server, raw_client_factory, statement, code, text):
    sql = sql_client(vorn_server, raw_client_factory)
    sql.run("CREATE TABLE e (n INTEGER NOT NULL, c INTEGER CHECK (c > 0))")
    sid, m = sql.prepare(statement)
    if m.type == 0:     # found only when it runs
        m = sql.execute_update(sid, [[]])
    assert m.type == code
    assert sql.error_text(code) == text
    # Asked once, the text is gone: another "OE" for it is refused.
    assert sql.request("OE", E.integer(code)).type == 5013
    assert len(vorn_server.take_violations()) == 1


# --- knobs -------------------------------------------------------------------------------------

def test_fast_select_and_fast_insert(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory()
    sql = sql_client(srv, raw_client_factory, features=3)
    sql.run("CREATE TABLE f (a INTEGER, b VARCHAR(4))")
    sid, m = sql.prepare("INSERT INTO f (b, a) VALUES (:%qpar(1), :%qpar(2))", Q1 * 2)
    r = reader(m)
    assert read_features(r) == (2, 2)
    params, flags = read_parameters(r, feature=2)
    assert [(p.type, p.ordinal, p.name) for p in params] == [(12, 1, "f.b"), (4, 2, "f.a")]
    assert sql.execute_update(sid, [["x", 1], ["y", 2]]).body == E.integer(0)
    sid, m = sql.prepare("SELECT a , b FROM f ORDER BY a")
    r = reader(m)
    assert read_features(r) == (1, 3)
    assert [(c.name, c.ordinal) for c in read_columns(r, feature=1)] == [("a", 2), ("b", 3)]
    rows = sql.execute_query(sid)
    # Each row is one embedded list of three fields; the columns select fields 2 and 3.
    assert rows.body == E.embedded(E.null() + E.integer(1) + E.text("x")) + \
        E.embedded(E.null() + E.integer(2) + E.text("y"))
    # The direct forms carry the items only for their own option.
    _, meta, rows = sql.direct_query("SELECT a FROM f WHERE a = :%qpar(1)", [2])
    assert read_features(reader(meta)) == (1, 2)
    # A server that grants neither still answers with the items, feature 0.
    sql2 = sql_client(vorn_server_factory(sql_fast_select=False, sql_fast_insert=False),
                      raw_client_factory, features=3)
    for statement in ("SELECT 1", "VALUES ( 1 )"):
        assert read_features(reader(sql2.prepare(statement)[1])) == (0, None)
    # Fast insert alone: a query's prepare has a feature item; a direct query has none.
    sql3 = sql_client(vorn_server_factory(), raw_client_factory, features=2)
    assert read_features(reader(sql3.prepare("SELECT 1")[1])) == (0, None)
    _, meta, _ = sql3.direct_query("SELECT 2", [])
    assert meta.body.startswith(E.integer(1) + E.text("2"))


@pytest.mark.parametrize("flags,cacheable", [(5, 1), (4, 0), (1, 1), (0, 0)])
def test_prepare_flags_knob(vorn_server_factory, raw_client_factory, flags, cacheable):
    sql = sql_client(vorn_server_factory(sql_prepare_flags=flags), raw_client_factory)
    r = reader(sql.prepare("SELECT :%qpar(1)", Q1)[1])
    read_columns(r)
    params, got = read_parameters(r)
    assert (got, got & 1) == (flags, cacheable)


def test_forget_answers_404(vorn_server_factory, raw_client_factory):
    for forget, codes in (("once", [404, 100, 100]), ("always", [404, 404, 404])):
        srv = vorn_server_factory(sql_forget=forget)
        sql = sql_client(srv, raw_client_factory)
        got = []
        for _ in range(3):
            sid, m = sql.prepare("SELECT 1")
            got.append(sql.execute_query(sid).type)
            if got[-1] == 404:
                assert sql.error_text(404) == "Statement %d not found" % sid
                # The id is gone for good; a re-send goes direct with a new id.
                assert sql.execute_query(sid).type == 404
                sql.error_text(404)
        assert got == codes
    # An execution of an id no prepare made is refused with 404 and recorded.
    srv = vorn_server_factory()
    sql = sql_client(srv, raw_client_factory)
    assert sql.request("PQ", parameter_block([[]], 0) + H("0204 0204"), 77).type == 404
    assert sql.error_text(404) == "<PROTOCOL> PQ for statement id 77, which no prepare made"
    assert len(srv.take_violations()) == 1


def test_forget_direct_answers_the_rows_of_a_direct_query_with_404(vorn_server_factory, raw_client_factory):
    sql = sql_client(vorn_server_factory(sql_forget="direct"), raw_client_factory)
    for _ in range(2):
        sid, meta, rows = sql.direct_query("SELECT 1")
        assert (meta.type, rows.type) == (0, 404)
        assert sql.error_text(404) == "Statement %d not found" % sid
        # Forgotten: an execution under its id is a 404 as well.
        assert sql.execute_query(sid).type == 404
        sql.error_text(404)
    # Prepared statements run as without the knob.
    sid, m = sql.prepare("SELECT 2")
    assert (m.type, sql.execute_query(sid).type) == (0, 100)


def test_parameter_types_inferred_and_forced(vorn_server_factory, raw_client_factory):
    sql = sql_client(vorn_server_factory(), raw_client_factory)
    sql.run("CREATE TABLE dt (d DATE, t TIME, p POSIXTIME, l LONGVARCHAR, x VARCHAR(9))")
    cases = [
        ("INSERT INTO dt VALUES (:%qpar(1), :%qpar(2), :%qpar(3), :%qpar(4), :%qpar(5))",
         [1091, 1092, 1093, -1, 12]),
        ("INSERT INTO dt (x, d) VALUES (:%qpar(1), :%qpar(2)), (:%qpar(3), :%qpar(4))", [12, 1091, 12, 1091]),
        ("UPDATE dt SET t = :%qpar(1) WHERE d BETWEEN :%qpar(2) AND :%qpar(3) OR p IN ( :%qpar(4) , :%qpar(5) )",
         [1092, 1091, 1091, 1093, 1093]),
        ("SELECT x FROM dt AS a WHERE :%qpar(1) < a.d", [1091]),
        ("SELECT :%qpar(1)", [12]),
    ]
    def described(client, statement, n):
        r = reader(client.prepare(statement, Q1 * n)[1])
        if statement.startswith("SELECT"):
            read_columns(r)
        return read_parameters(r)[0]

    for statement, types in cases:
        assert [p.type for p in described(sql, statement, len(types))] == types, statement
    # The TIME column has no declared precision: its scale is the null item.
    assert described(sql, cases[0][0], 5)[1].scale is None
    forced = sql_client(vorn_server_factory(sql_param_types=["2=TIME", "1=1093"]), raw_client_factory)
    assert [p.type for p in described(forced, "SELECT :%qpar(1) , :%qpar(2) , :%qpar(3)", 3)] == [1093, 1092, 12]


@pytest.mark.parametrize("column,value,stored,error", [
    ("d", 47117, "1970-01-01", None),
    ("d", -672045, "0001-01-01", None),
    ("d", "2024-01-15", "2024-01-15", None),      # a server takes the ISO form as well
    ("d", "2024/01/15", None, (146, "Invalid DATE value: '2024/01/15'")),
    ("d", 2980014, None, (146, "Invalid DATE value: 2980014")),
    ("t", 45296, "12:34:56", None),
    ("t", decimal.Decimal("45296.5"), "12:34:56.5", None),
    ("t", 86400, None, (147, "Invalid TIME value: 86400")),
    ("t", "25:00:00", None, (147, "Invalid TIME value: '25:00:00'")),
    ("p", 1152921504606846976, "1970-01-01 00:00:00", None),
    ("p", -6979664624441081856, "0001-01-01 00:00:00", None),
    ("p", 1152921504606846976 + 1500000, "1970-01-01 00:00:01.500000", None),
    ("p", 0, None, (148, "Invalid POSIXTIME value: 0")),
    ("p", "yesterday", None, (148, "Invalid POSIXTIME value: 'yesterday'")),
    # Digits of other scripts are no date, time or timestamp digits.
    ("d", "\u0662\u0660\u0662\u0664-\u0660\u0661-\u0661\u0665", None,
     (146, "Invalid DATE value: '\u0662\u0660\u0662\u0664-\u0660\u0661-\u0661\u0665'")),
    ("t", "\u0661\u0662:\u0663\u0660", None, (147, "Invalid TIME value: '\u0661\u0662:\u0663\u0660'")),
    ("p", "\uff12\uff10\uff12\uff14-01-15", None, (148, "Invalid POSIXTIME value: '\uff12\uff10\uff12\uff14-01-15'")),
])
def test_date_and_time_parameters_are_judged(sql, column, value, stored, error):
    sql.run("CREATE TABLE j (d DATE, t TIME, p POSIXTIME)")
    sid, _ = sql.prepare("INSERT INTO j (%s) VALUES (:%%qpar(1))" % column, Q1)
    m = sql.execute_update(sid, [[value]])
    if error is None:
        assert m.type == 0
        assert sql.query("SELECT %s FROM j" % column.replace(column, "CAST ( %s AS TEXT )" % column)) == [
            [stored.encode()]]
    else:
        assert (m.type, sql.error_text(m.type)) == error
        assert sql.query("SELECT count ( * ) FROM j") == [[0]]


def test_faults_on_rows_replies(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(sql_rows_per_buffer=1)
    sql = sql_client(srv, raw_client_factory)
    sql.run("CREATE TABLE z (n INTEGER)")
    sql.run("INSERT INTO z VALUES (1), (2), (3)")
    sid, _ = sql.prepare("SELECT n FROM z ORDER BY n")
    # A delay before the second rows reply; other replies are not held back.
    srv.sessions()[0].faults.arm("stall=0.3@rows#2")
    start = time.monotonic()
    assert sql.execute_query(sid).body == E.integer(1)
    assert time.monotonic() - start < 0.25
    assert sql.request("FD", b"", sid).body == E.integer(2)
    assert time.monotonic() - start >= 0.3
    # A rows reply cut inside its last item: the header says so.
    srv.sessions()[0].faults.arm("cut-item@FD")
    m = sql.request("FD", b"", sid)
    assert (m.type, m.header.length, m.body) == (100, 2, E.integer(3)[:-1])
    # The second fetch reply answered with 404: its result is gone.
    srv.sessions()[0].faults.arm("error-reply=404@FD#2")
    sql.execute_query(sid)
    assert sql.request("FD", b"", sid).type == 0
    assert sql.request("FD", b"", sid).type == 404
    assert sql.error_text(404) == "<FAULT> FD refused"
    # A rows reply closed in the middle of its body.
    srv.sessions()[0].faults.arm("close-during-reply=1@rows")
    seq = sql.send("PQ", parameter_block([[]], 0) + H("0204 0204"), sid)
    with pytest.raises(ConnectionError):
        sql.reply(seq)


def test_rows_replies_are_never_split(vorn_server_factory, raw_client_factory):
    sql = sql_client(vorn_server_factory(part_size=4), raw_client_factory)
    sql.run("CREATE TABLE s (v VARCHAR(40))")
    sql.run("INSERT INTO s VALUES (:%qpar(1))", "a long enough text for several parts")
    sid, m = sql.prepare("SELECT v FROM s")
    assert m.parts > 1
    m = sql.execute_query(sid)
    assert (m.parts, m.body) == (1, E.text("a long enough text for several parts"))


def test_varied_encodings_keep_every_value(vorn_server_factory, raw_client_factory):
    values = [7, -2 ** 40, 1.25, decimal.Decimal("-0.05"), "h\u00e9", "\u0416", b"\x00\x01", None, ""]
    rows = {}
    for seed in (None, 3, 4):
        sql = sql_client(vorn_server_factory(varied_seed=seed, sql_rows_per_buffer=2), raw_client_factory)
        sql.run("CREATE TABLE IF NOT EXISTS w (n INTEGER, v)")
        for i, v in enumerate(values):
            sql.run("INSERT INTO w VALUES (:%qpar(1), :%qpar(2))", i, v)
        got = sql.query("SELECT v FROM w ORDER BY n")
        # 8-bit text may come as UTF-16: compare as text.
        rows[seed] = [[x.decode("latin-1") if isinstance(x, bytes) else x for x in r] for r in got]
    assert rows[3] == rows[4] == rows[None]


# --- strict refusals ------------------------------------------------------------------------------

PREP = "SELECT n FROM q WHERE n = :%qpar(1)"


@pytest.mark.parametrize("letters,body,statement,text", [
    ("PP", SqlConversation.pp_body(PREP, Q1) + E.integer(0), 50, "PP: 2 stray bytes after the request"),
    ("PP", SqlConversation.pp_body(PREP, []), 50, "statement text with placeholders [1] for 0 parameters"),
    ("PP", E.integer(2) + E.text(PREP) + parameter_info(Q1), 50, "PP: first item is 2, expected 1"),
    ("PP", E.integer(1) + E.integer(5) + parameter_info([]), 50, "PP: statement text is no text"),
    ("PP", SqlConversation.pp_body(PREP, [("x", 0)]), 50, 'PP: kind of parameter 1 is not "c" or "?"'),
    ("PP", SqlConversation.pp_body(PREP, Q1), 1, "PP with statement id 1, which an earlier request used"),
    ("PQ", parameter_block([[1]]) + H("0204"), 4, "PQ: last item missing"),
    ("PQ", parameter_block([[1]]) + E.text("x") + H("0204"), 4, "PQ: time-out is no integer"),
    ("PQ", parameter_block([[1, 2]]) + H("0204 0204"), 4, "PQ with 2 parameters for a statement of 1"),
    ("PQ", parameter_block([[1], [2]]) + H("0204 0204"), 4, "a query with 2 parameter rows"),
    ("PQ", parameter_block([[]], 0) + H("0204 0204"), 2, "PQ for statement 2, which is no query"),
    ("PU", E.integer(0) + E.integer(0) + parameter_block([[1]]), 4, "PU: item before the parameter block is not the null item"),
    ("PU", E.null() + E.integer(0) + H("0204 030401"), 4, "PU: 0 rows of 1 parameters"),
    ("FD", b"", 1, "FD for statement 1, which has no open result"),
    ("SF", b"", 3, "SF for statement 3, whose result is fetched with FD"),
    ("FD", b"\x01", 3, "FD: 1 stray bytes after the request"),
    ("MR", E.integer(1), 3, "MR for statement 3, which has no further results"),
    ("OE", E.integer(30), 3, "OE for code 30, which no reply carried"),
    ("FR", E.text("vorn-rs:1:99") + E.integer(0), 3,
     "FR for result set 'vorn-rs:1:99', which the server never issued"),
    ("SS", E.bytes8(b"vorn-lob:1:1"), 3, "SS: size of stream handle b'vorn-lob:1:1', which the server never issued"),
    ("SB", E.bytes8(b"vorn-upload:9:9") + H("00000000"), 60,
     "SB: stream handle b'vorn-upload:9:9', which the server never issued"),
    ("SP", E.text("Sample.Divide") + E.integer(0), 61, "SP: 2 stray bytes after the request"),
])
def test_strict_refusals(vorn_server, raw_client_factory, letters, body, statement, text):
    """A request the server does not allow is refused with an error reply whose text "OE"
    returns, and recorded; the connection stays usable."""
    sql = sql_client(vorn_server, raw_client_factory)
    sql.run("CREATE TABLE q (n INTEGER)")                  # statement 1
    sql.run("INSERT INTO q VALUES (1), (2), (3)")          # 2
    sid, _ = sql.prepare("SELECT n FROM q")               # 3, with a result
    assert sql.execute_query(sid).type == 100
    assert sql.prepare(PREP, Q1)[1].type == 0              # 4
    m = sql.request(letters, body, statement)
    assert m.type == 5013
    if letters == "OE":     # the text itself; an "OE" is never asked about
        assert item_python(m.items()[0]) == ("<PROTOCOL> " + text).encode()
    else:
        assert sql.error_text(5013) == "<PROTOCOL> " + text
    assert [v for v in vorn_server.take_violations() if text in v]
    assert sql.query("SELECT count ( * ) FROM q") == [[3]]


def test_malformed_close_streams_ends_the_connection(vorn_server, raw_client_factory):
    sql = sql_client(vorn_server, raw_client_factory)
    sql.send("CS", E.integer(1), 4)
    with pytest.raises((ConnectionError, socket.timeout)):
        sql.request("SP", E.text("Sample.Divide"), 5)
    assert [v for v in vorn_server.take_violations() if "CS: first item is 1, expected 0" in v]


# --- transactions on two connections --------------------------------------------------------------

def test_two_connections_see_only_committed_rows(vorn_server, raw_client_factory):
    a = sql_client(vorn_server, raw_client_factory, autocommit=False)
    b = sql_client(vorn_server, raw_client_factory)
    b.run("CREATE TABLE tx (n INTEGER)")
    a.run("INSERT INTO tx VALUES (1)")
    assert a.query("SELECT n FROM tx") == [[1]]
    assert b.query("SELECT n FROM tx") == []
    assert a.c.request("TC").type == 0
    assert b.query("SELECT n FROM tx") == [[1]]
    a.run("INSERT INTO tx VALUES (2)")
    a.run("DELETE FROM tx WHERE n = 1")
    assert a.c.request("TR").type == 0
    assert a.query("SELECT n FROM tx") == b.query("SELECT n FROM tx") == [[1]]
    # Turning auto-commit on ends the open transaction; with it on, each change is committed.
    a.run("INSERT INTO tx VALUES (3)")
    a.c.send("AN")
    a.query("SELECT 1")     # "AN" has no reply: wait until it was read
    assert b.query("SELECT n FROM tx ORDER BY n") == [[1], [3]]
    a.run("INSERT INTO tx VALUES (4)")
    assert a.c.request("TR").type == 0
    assert b.query("SELECT count ( * ) FROM tx") == [[3]]
    # A connection that ends rolls its transaction back.
    a.c.send("AF")
    a.run("INSERT INTO tx VALUES (5)")
    a.c.disconnect()
    assert wait_until(lambda: not [s for s in vorn_server.sessions() if s.job == 1000])
    assert b.query("SELECT count ( * ) FROM tx") == [[3]]


def test_a_writer_waits_for_the_other_connections_lock(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(sql_busy_timeout=0.2)
    a = sql_client(srv, raw_client_factory, autocommit=False)
    b = sql_client(srv, raw_client_factory)
    b.run("CREATE TABLE lk (n INTEGER)")
    a.run("INSERT INTO lk VALUES (1)")
    sid, _ = b.prepare("INSERT INTO lk VALUES (2)")
    m = b.execute_update(sid, [[]])
    assert (m.type, b.error_text(m.type)) == (110, "database is locked")
    a.c.request("TC")
    assert b.execute_update(sid, [[]]).type == 0


# --- the database file and the recorder --------------------------------------------------------------

def test_database_file_knob_and_the_temporary_one(vorn_server_factory, raw_client_factory, tmp_path):
    path = str(tmp_path / "kept.db")
    srv = vorn_server_factory(sql_db=path)
    sql_client(srv, raw_client_factory).run("CREATE TABLE kept (n INTEGER)")
    srv.stop()
    assert os.path.exists(path)
    srv = vorn_server_factory(sql_db=path)
    assert sql_client(srv, raw_client_factory).query("SELECT name FROM sqlite_master") == [[b"kept"]]
    srv = vorn_server_factory()
    sql_client(srv, raw_client_factory).run("CREATE TABLE gone (n INTEGER)")
    temp = srv._sql_database.temp_dir
    assert os.path.isdir(temp)
    srv.stop()
    assert not os.path.exists(temp)


def test_sql_options_on_the_command_line(vorn_server_process_factory, tmp_path):
    path = str(tmp_path / "cli.db")
    proc = vorn_server_process_factory(
        "--sql-db", path, "--sql-rows-per-buffer", "1", "--sql-prepare-flags", "0",
        "--sql-param-type", "1=DATE", "--sql-param-type", "2=-4", "--sql-batch-error", "2",
        "--sql-no-fast-select", "--sql-busy-timeout", "0.5", "--sql-proc-cut", "--sql-forget", "always")
    c = RawClient(proc.host, proc.port)
    c.connect(features=1)
    sql = SqlConversation(c, 1)
    sid, m = sql.prepare("SELECT :%qpar(1) , :%qpar(2)", Q1 * 2)
    r = reader(m)
    assert read_features(r) == (0, None)
    read_columns(r)
    params, flags = read_parameters(r)
    assert ([p.type for p in params], flags) == ([1091, -4], 0)
    assert sql.execute_query(sid, [1, 2]).type == 404          # forgotten at once
    sql.error_text(404)
    sid, meta, rows = sql.direct_query("SELECT :%qpar(1) , :%qpar(2) UNION ALL SELECT 1 , 2", [47117, b"b"])
    assert (rows.type, read_rows(reader(rows), 2)) == (0, [[b"1970-01-01", b"b"]])
    assert sql.request("FD", b"", sid).type == 100
    c.close()
    assert os.path.exists(path)


def test_recorder_file_from_the_program(vorn_server_process_factory, tmp_path):
    path = str(tmp_path / "record.txt")
    proc = vorn_server_process_factory("--record", path, "--sql-rows-per-buffer", "1",
                                       "--sql-prepare-flags", "1")
    c = RawClient(proc.host, proc.port)
    c.connect()
    sql = SqlConversation(c)
    sql.run("CREATE TABLE rec (n INTEGER)")
    sid, m = sql.prepare("INSERT INTO rec VALUES (:%qpar(1))", Q1)
    sql.execute_update(sid, [[1], [2]])
    c.get("^g", 1)
    c.send("CS", E.integer(0), statement=sid)
    c.disconnect()
    assert wait_until(lambda: open(path).read().endswith("DC 0 0 1000 -\n"))
    proc.stop()
    lines = open(path).read().splitlines()
    records = read_recording(path)
    assert [r.type for r in records] == ["HS", "CN", "PP", "PU", "PP", "PU", "#c241", "CS", "DC"]
    assert lines[1].split(" ")[4] == "*"           # the login is never written down
    assert lines[0] == "HS 1 0 1000 4500"
    pu = records[5]
    assert (pu.sequence, pu.statement, pu.job, pu.body) == (11, sid, 1000, E.null() + E.integer(0)
                                                            + parameter_block([[1], [2]]))
    assert lines[5] == "PU 11 %d 1000 %s" % (sid, pu.body.hex())
    assert lines[-2] == "CS 15 %d 1000 0204" % sid and lines[-1] == "DC 0 0 1000 -"


def test_recorder_holds_the_answer_to_a_server_ping(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(record=True, faults=["server-ping@TC"])
    c = raw_client_factory(srv)
    c.connect()
    assert c.request("TC").type == 0
    assert [(r.type, r.sequence) for r in srv.records()] == [("HS", 1), ("CN", 3), ("TC", 5), ("YQ", 2)]
    assert srv.records()[1].body is None
