"""Emulated stored procedures ("SP", "SQ", "SU", "DS", "MS", "MR", "MD", "SF", "FR") and
streams ("SB", "SM", "SS", "JS", "CS") through the raw client."""

import struct

import pytest

from vornsrv import codec
from vornsrv.encoder import Encoder
from vornsrv.rawclient import (DEFAULT, Raw, SqlConversation, item_python, procedure_block,
                               read_columns, read_rows)

E = Encoder()
H = bytes.fromhex
ZERO = E.integer(0)
RV = "RETURN_VALUE"


def sql_client(srv, connect, **login):
    c = connect(srv)
    c.connect(**login)
    return SqlConversation(c)


@pytest.fixture
def sql(vorn_server, raw_client_factory):
    return sql_client(vorn_server, raw_client_factory)


def items(m):
    return [item_python(it) for it in m.items()]


def description(m):
    """(k, column names, [(type, name)]) of a procedure description."""
    r = codec.ListReader(m.body)
    k = r.next().as_int()
    columns = [c.name for c in read_columns(r)] if k >= 0 and k & 1 else []
    entries = []
    for _ in range(r.next().as_int()):
        t = r.next().as_int()
        r.next(), r.next(), r.next()
        entries.append((t, r.next().as_text()))
        assert r.next().as_int() == 0
    return k, columns, entries, r


SERIES = ["N", "SQUARE", "LABEL"]


@pytest.mark.parametrize("name,k,columns,entries", [
    ("Sample.Divide", 0, [], [(4, "A"), (4, "B"), (4, "QUOTIENT"), (4, "REMAINDER")]),
    ("Sample.Increment", 0, [], [(4, "VALUE"), (4, "STEP")]),
    ("sample.series", 1, SERIES, [(4, "COUNT"), (4, "START")]),      # names ignore case
    ("Sample.Greeting", 2, [], [(12, RV), (12, "NAME")]),
    ("Sample.SeriesCount", 3, SERIES, [(4, RV), (4, "COUNT")]),
    ("Sample.Mixed", -1, [], [(4, "COUNT")]),
    ("Sample.MixedCount", -2, [], [(4, RV), (4, "COUNT")]),
    ("Sample.Cursor", 0, [], [(4, "COUNT"), (-51, "ROWS")]),
    ("Sample.LongValues", 0, [], [(4, "LENGTH"), (-1, "TEXT"), (-4, "DATA")]),
    ("Sample.Log", 0, [], [(12, "MESSAGE")]),
    ("%SYSTEM.SQL_GetROWID", 2, [], [(-5, RV)]),
])
def test_procedure_descriptions(sql, name, k, columns, entries):
    sid, m = sql.procedure(name)
    assert m.type == 0
    got = description(m)
    assert got[:3] == (k, columns, entries)
    assert got[3].at_end()


def test_get_rowid_description_bytes_and_value(sql):
    sid, m = sql.procedure("%SYSTEM.SQL_GetROWID")
    assert m.body == (E.integer(2) + E.integer(1) + E.integer(-5) + E.integer(19) + ZERO + E.integer(1)
                      + E.text(RV) + ZERO)
    # Before any insert there is no row id; after one, its id.
    assert (sql.request("SU", ZERO * 3 + procedure_block([]), sid).body) == E.null() + ZERO
    sql.run("CREATE TABLE rid (n INTEGER PRIMARY KEY, v VARCHAR(3))")
    sql.run("INSERT INTO rid VALUES (41, 'a')")
    sql.run("INSERT INTO rid (v) VALUES ('b')")
    assert sql.request("SU", ZERO * 3 + procedure_block([]), sid).body == E.integer(42) + ZERO


@pytest.mark.parametrize("name,args,outputs,count", [
    ("Sample.Divide", [17, 5, DEFAULT, DEFAULT], [17, 5, 3, 2], 0),
    # A literal argument arrives as its text and is echoed as received.
    ("Sample.Divide", [b"17", -5, DEFAULT, DEFAULT], [b"17", -5, -4, -3], 0),
    ("Sample.Increment", [10, 5], [15, 5], 0),
    ("Sample.Increment", [10, DEFAULT], [11, None], 0),
    ("Sample.Greeting", ["Ann"], [b"Hello, Ann", b"Ann"], 0),
    ("Sample.Greeting", [""], [b"Hello, ", ""], 0),
    ("Sample.Log", ["hello"], [b"hello"], 1),
])
def test_update_procedures(sql, name, args, outputs, count):
    """"SU": one item per parameter (the return value first), then the update count."""
    sid, _ = sql.procedure(name)
    m = sql.request("SU", ZERO * 3 + procedure_block(args), sid)
    assert (m.type, items(m)) == (0, outputs + [count])


def test_log_procedure_changes_rows_in_the_transaction(vorn_server, raw_client_factory):
    a = sql_client(vorn_server, raw_client_factory, autocommit=False)
    b = sql_client(vorn_server, raw_client_factory)
    sid, _ = a.procedure("Sample.Log")
    assert a.request("SU", ZERO * 3 + procedure_block(["one"]), sid).type == 0
    assert a.query("SELECT MESSAGE FROM SAMPLE_LOG") == [[b"one"]]
    assert b.query("SELECT count ( * ) FROM sqlite_master WHERE name = 'SAMPLE_LOG'") == [[0]]
    a.c.request("TC")
    assert b.query("SELECT MESSAGE FROM SAMPLE_LOG") == [[b"one"]]


@pytest.mark.parametrize("name,args,outputs,rows", [
    ("Sample.Series", [3, 10], [3, 10], [[10, 100, b"row 10"], [11, 121, b"row 11"], [12, 144, b"row 12"]]),
    ("Sample.Series", [0, DEFAULT], [0, None], []),
    ("Sample.SeriesCount", [2], [2, 2], [[1, 1, b"row 1"], [2, 4, b"row 2"]]),
])
def test_query_procedures(vorn_server_factory, raw_client_factory, name, args, outputs, rows):
    """"SQ": the outputs, then under the same sequence number the rows; "SF" fetches more."""
    sql = sql_client(vorn_server_factory(sql_rows_per_buffer=2), raw_client_factory)
    sid, _ = sql.procedure(name)
    seq = sql.send("SQ", ZERO + E.integer(30) + ZERO + procedure_block(args), sid)
    first, second = sql.reply(seq), sql.reply(seq)
    assert (first.type, items(first)) == (0, outputs)
    got = [second]
    while got[-1].type == 0:
        got.append(sql.request("SF", b"", sid))
    assert [m.type for m in got] == [0] * (len(got) - 1) + [100]
    assert sum((read_rows(codec.ListReader(m.body), 3) for m in got), []) == rows


def test_direct_procedure_calls(sql):
    # An update procedure: the description, the outputs and the count in one reply.
    sid = sql.new_id()
    m = sql.request("DS", E.text("Sample.Divide") + ZERO + ZERO + ZERO + procedure_block([9, 2, DEFAULT, DEFAULT]), sid)
    k, _, _, r = description(m)
    assert (m.type, k, [item_python(it) for it in r.items()]) == (0, 0, [9, 2, 4, 1, 0])
    # A result-set procedure: two replies; the statement stays for "SQ".
    sid = sql.new_id()
    seq = sql.send("DS", E.text("Sample.Series") + ZERO + ZERO + ZERO + procedure_block([2, 5]), sid)
    first, second = sql.reply(seq), sql.reply(seq)
    k, columns, _, r = description(first)
    assert (k, columns, [item_python(it) for it in r.items()]) == (1, SERIES, [2, 5])
    assert (second.type, read_rows(codec.ListReader(second.body), 3)) == (100, [[5, 25, b"row 5"], [6, 36, b"row 6"]])
    seq = sql.send("SQ", ZERO * 3 + procedure_block([1, 7]), sid)
    assert items(sql.reply(seq)) == [1, 7] and items(sql.reply(seq)) == [7, 49, b"row 7"]
    # Several results: the description alone ("MS" runs it).
    sid = sql.new_id()
    m = sql.request("DS", E.text("Sample.Mixed") + ZERO + ZERO + ZERO + procedure_block([2]), sid)
    assert (m.type, description(m)[0], description(m)[3].at_end()) == (0, -1, True)
    assert sql.request("MS", ZERO + ZERO + procedure_block([2]), sid).type == 0
    assert sql.request("MD", b"", sid).type == 100
    # An unknown procedure: an SQL error, one reply.
    m = sql.request("DS", E.text("Sample.Nope") + ZERO + ZERO + ZERO + procedure_block([]), sql.new_id())
    assert (m.type, sql.error_text(428)) == (428, "Procedure 'Sample.Nope' not found")


def test_several_results_walked_to_the_end(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(sql_rows_per_buffer=2)
    sql = sql_client(srv, raw_client_factory)
    sid, _ = sql.procedure("Sample.Mixed")
    # "MS": the outputs and the first result, an update count of 5; code 0, so an "MD"
    # follows, answered 100 without rows.
    m = sql.request("MS", ZERO + ZERO + procedure_block([3]), sid)
    assert (m.type, items(m)) == (0, [3, 5])
    m = sql.request("MD", b"", sid)
    assert (m.type, m.body) == (100, b"")
    # "MR": the next result, a result set: its type, columns and first rows.
    m = sql.request("MR", E.integer(1), sid)
    r = codec.ListReader(m.body)
    assert r.next().as_int() == -1
    assert [c.name for c in read_columns(r)] == SERIES
    assert (m.type, read_rows(r, 3)) == (0, [[1, 1, b"row 1"], [2, 4, b"row 2"]])
    m = sql.request("MD", b"", sid)
    assert (m.type, read_rows(codec.ListReader(m.body), 3)) == (100, [[3, 9, b"row 3"]])
    m = sql.request("MR", E.integer(1), sid)
    assert (m.type, m.body) == (100, E.integer(-2))
    # Past the end: refused and recorded.
    assert sql.request("MR", E.integer(1), sid).type == 5013
    assert len(srv.take_violations()) == 1
    # With a return value: it comes first among the outputs; then a result set, then a count.
    sid, _ = sql.procedure("Sample.MixedCount")
    m = sql.request("MS", ZERO + ZERO + procedure_block([1]), sid)
    r = codec.ListReader(m.body)
    assert [r.next().as_int() for _ in range(3)] == [2, 1, -1]
    read_columns(r)
    assert (m.type, read_rows(r, 3)) == (100, [[1, 1, b"row 1"]])
    assert (sql.request("MR", E.integer(1), sid).body, sql.request("MR", E.integer(1), sid).body) == (
        E.integer(1), E.integer(-2))


def test_result_set_output_parameter(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(sql_rows_per_buffer=3)
    sql = sql_client(srv, raw_client_factory)
    sid, _ = sql.procedure("Sample.Cursor")
    m = sql.request("SU", ZERO * 3 + procedure_block([4, DEFAULT]), sid)
    count, ident, updated = m.items()
    assert (count.as_int(), updated.as_int()) == (4, 0)
    # "FR" with the value and 0 opens it: columns and the first rows; with 1 the next rows.
    m = sql.request("FR", E.bytes8(ident.data) + ZERO, sid)
    r = codec.ListReader(m.body)
    assert [c.name for c in read_columns(r)] == SERIES
    assert (m.type, len(read_rows(r, 3))) == (0, 3)
    m = sql.request("FR", E.bytes8(ident.data) + E.integer(1), sid)
    assert (m.type, read_rows(codec.ListReader(m.body), 3)) == (100, [[4, 16, b"row 4"]])
    assert sql.request("FR", E.bytes8(ident.data) + E.integer(1), sid).type == 5013
    assert len(srv.take_violations()) == 1


def test_procedure_rows_cut_between_items(vorn_server_factory, raw_client_factory):
    sql = sql_client(vorn_server_factory(sql_rows_per_buffer=1, sql_proc_cut=True), raw_client_factory)
    sid, _ = sql.procedure("Sample.Series")
    seq = sql.send("SQ", ZERO * 3 + procedure_block([3, 1]), sid)
    sql.reply(seq)
    bodies = [sql.reply(seq)]
    while bodies[-1].type == 0:
        bodies.append(sql.request("SF", b"", sid))
    row = lambda n: E.integer(n) + E.integer(n * n) + E.text("row %d" % n)  # noqa: E731
    # Each body but the last ends after the first two items of the next row.
    assert [m.body for m in bodies] == [row(1) + E.integer(2) + E.integer(4),
                                        E.text("row 2") + row(3)]
    # An ordinary query is never cut.
    sql.run("CREATE TABLE nc (a INTEGER, b INTEGER)")
    sql.run("INSERT INTO nc VALUES (1, 2), (3, 4)")
    sid, _ = sql.prepare("SELECT a , b FROM nc")
    assert sql.execute_query(sid).body == E.integer(1) + E.integer(2)


@pytest.mark.parametrize("name,letters,args,code,text", [
    ("Sample.Divide", "SU", [1, 0, DEFAULT, DEFAULT], 400, "Sample.Divide: division by zero"),
    ("Sample.Divide", "SU", [1, 2, DEFAULT], 370, "Sample.Divide takes 4 arguments, 3 given"),
    ("Sample.Divide", "SU", [b"x", 2, DEFAULT, DEFAULT], 370,
     "Sample.Divide: argument A ('x') is no integer"),
    ("Sample.Series", "SQ", [DEFAULT, 1], 370, "argument 1 is required"),
    ("Sample.Series", "SQ", [10 ** 7, 1], 370, "row count 10000000 outside 0 to 1000000"),
])
def test_procedure_errors(sql, name, letters, args, code, text):
    sid, _ = sql.procedure(name)
    m = sql.request(letters, ZERO * 3 + procedure_block(args), sid)   # one reply only
    assert (m.type, sql.error_text(code)) == (code, text)
    assert sql.request("SP", E.text("Sample.Divide"), sql.new_id()).type == 0


@pytest.mark.parametrize("name,letters,text", [
    ("Sample.Divide", "SQ", "SQ for Sample.Divide, a procedure returning update"),
    ("Sample.Series", "SU", "SU for Sample.Series, a procedure returning rows"),
    ("Sample.Divide", "MS", "MS for Sample.Divide, a procedure returning update"),
    ("Sample.Mixed", "SU", "SU for Sample.Mixed, a procedure returning several"),
])
def test_procedure_requests_of_the_wrong_kind_are_refused(vorn_server, raw_client_factory, name, letters, text):
    sql = sql_client(vorn_server, raw_client_factory)
    sid, _ = sql.procedure(name)
    lead = ZERO * (2 if letters == "MS" else 3)
    m = sql.request(letters, lead + procedure_block([1, 2, DEFAULT, DEFAULT]), sid)
    assert (m.type, sql.error_text(5013)) == (5013, "<PROTOCOL> " + text)
    assert [v for v in vorn_server.take_violations() if text in v]


def test_procedure_block_must_hold_one_item_per_parameter(vorn_server, raw_client_factory):
    sql = sql_client(vorn_server, raw_client_factory)
    sid, _ = sql.procedure("Sample.Divide")
    m = sql.request("SU", ZERO * 3 + procedure_block([1, 2, DEFAULT], count=4), sid)
    assert sql.error_text(m.type) == "<PROTOCOL> SU: 3 items for 1 rows of 4 parameters"
    assert len(vorn_server.take_violations()) == 1


def test_forgotten_procedure_goes_direct(vorn_server_factory, raw_client_factory):
    sql = sql_client(vorn_server_factory(sql_forget="once"), raw_client_factory)
    sid, _ = sql.procedure("Sample.Increment")
    assert sql.request("SU", ZERO * 3 + procedure_block([1, 1]), sid).type == 404
    assert sql.error_text(404) == "Statement %d not found" % sid
    m = sql.request("DS", E.text("Sample.Increment") + ZERO * 3 + procedure_block([1, 1]), sql.new_id())
    assert [item_python(it) for it in description(m)[3].items()] == [2, 1, 0]


# --- streams -------------------------------------------------------------------------------------

def upload(sql, letters, chunks):
    """Chunks of (element count, bytes) under one statement id; the handle."""
    sid = sql.new_id()
    handle = ZERO
    for count, data in chunks:
        m = sql.request(letters, handle + struct.pack("<I", count) + data, sid)
        assert m.type == 0, sql.error_text(m.type)
        (it,) = m.items()
        assert it.type == codec.ITEM_ASCII and it.data.isascii()
        assert handle == ZERO or E.bytes8(it.data) == handle     # the same handle each time
        handle = E.bytes8(it.data)
    return handle


def read_stream(sql, sid, handle, parts):
    m = sql.request("SS", handle, sid)
    assert m.type == 0
    size = m.items()[0].as_int()
    data = b""
    for n in parts(size):
        data += sql.request("JS", handle + E.integer(n), sid).body
    return size, data


TEXT = "ab\u00e9\U0001F600" + "x" * 50 + "\u0416"


def test_stream_uploaded_in_chunks_and_read_back_whole(sql):
    sql.run("CREATE TABLE lob (id INTEGER, t LONGVARCHAR, b LONGVARBINARY)")
    # A count of characters or of UTF-16 units (the character above U+FFFF counts two).
    text = upload(sql, "SM", [(5, TEXT[:4].encode()), (4, TEXT[4:8].encode()),
                              (len(TEXT) - 8, TEXT[8:].encode())])
    data = bytes(range(256)) * 3
    binary = upload(sql, "SB", [(500, data[:500]), (268, data[500:])])
    sid, m = sql.prepare("INSERT INTO lob VALUES (:%qpar(1), :%qpar(2), :%qpar(3))", [("?", 0)] * 3)
    params = codec.split_items(m.body)
    assert [params[i].as_int() for i in (0, 1, 5, 9)] == [3, 4, -1, -4]
    # The long columns are described as long types, so values over the limit come as handles.
    assert sql.execute_update(sid, [[1, Raw(text), Raw(binary)], [2, "short", b"inline"],
                                    [3, None, None], [4, "", b""]]).type == 0
    qid, _ = sql.prepare("SELECT t , b FROM lob ORDER BY id")
    rows = sql.execute_query(qid).items()
    handles = [E.bytes8(it.data) if not it.is_null else None for it in rows]
    assert [h is None for h in handles] == [False, False, False, False, True, True, False, False]
    whole = lambda size: [size]  # noqa: E731
    assert read_stream(sql, qid, handles[0], whole) == (len(TEXT), TEXT.encode())
    assert read_stream(sql, qid, handles[1], whole) == (768, data)
    assert read_stream(sql, qid, handles[2], whole) == (5, b"short")
    assert read_stream(sql, qid, handles[3], whole) == (6, b"inline")
    assert read_stream(sql, qid, handles[6], whole) == (0, b"")
    # The read position is kept per handle; asking for the size again starts over.
    assert read_stream(sql, qid, handles[1], lambda size: [500, 1000]) == (768, data)
    assert read_stream(sql, qid, handles[0], lambda size: [3, size]) == (len(TEXT), TEXT.encode())
    # "CS" closes the streams of the statement: no stream any more.
    sql.send("CS", ZERO, qid)
    assert sql.request("SS", handles[0], qid).type == 403


def test_long_output_values_are_streams(sql):
    sid, _ = sql.procedure("Sample.LongValues")
    length, text, data, count = sql.request("SU", ZERO * 3 + procedure_block([200_001, DEFAULT, DEFAULT]),
                                            sid).items()
    size, got = read_stream(sql, sid, E.bytes8(text.data), lambda size: [size])
    assert size == 200_001 and len(got.decode()) == 200_001 and got.decode().startswith("abcdefghij\u00e9\U0001F600a")
    size, got = read_stream(sql, sid, E.bytes8(data.data), lambda size: [size])
    assert got == bytes(i & 0xFF for i in range(200_001))


@pytest.mark.parametrize("letters,body,text", [
    ("SB", ZERO + struct.pack("<I", 3) + b"ab", "SB: binary chunk of 2 bytes announced as 3"),
    ("SM", ZERO + struct.pack("<I", 2) + b"a\xff", "SM: character chunk that is no UTF-8"),
    ("SM", ZERO + struct.pack("<I", 5) + b"abc", "SM: character chunk of 3 characters announced as 5"),
    ("SM", ZERO + b"\x01\x00", "SM: element count missing"),
    ("SM", E.text("\u0416") + struct.pack("<I", 0), "SM: stream handle of item type 2"),
])
def test_stream_upload_refusals(vorn_server, raw_client_factory, letters, body, text):
    sql = sql_client(vorn_server, raw_client_factory)
    m = sql.request(letters, body, sql.new_id())
    assert m.type == 5013 and sql.error_text(5013).startswith("<PROTOCOL> " + text)
    assert [v for v in vorn_server.take_violations() if text in v]


def test_upload_chunks_keep_their_statement_id(vorn_server, raw_client_factory):
    sql = sql_client(vorn_server, raw_client_factory)
    handle = upload(sql, "SB", [(2, b"ab")])
    m = sql.request("SB", handle + struct.pack("<I", 1) + b"c", sql.new_id())
    assert sql.error_text(m.type).startswith("<PROTOCOL> SB: chunk of upload")
    # The upload's id is no statement: a fetch for it is refused too.
    assert sql.request("FD", b"", 1).type == 5013
    assert len(vorn_server.take_violations()) == 2


def test_procedure_prepared_as_a_statement_runs_its_batch(sql):
    """A CALL run as a batch is prepared with "PP" of the bare name and runs through "PU"."""
    sid, m = sql.prepare("Sample.Log", [("?", 0)])
    assert m.type == 0
    assert m.body == E.integer(1) + E.integer(12) + E.integer(200) + ZERO + E.integer(1) + E.integer(5)
    m = sql.execute_update(sid, [["a"], ["b"], ["c"]])
    assert (m.type, m.body) == (0, E.integer(0))         # the error list: no row failed
    assert sql.query("SELECT MESSAGE FROM SAMPLE_LOG ORDER BY ID") == [[b"a"], [b"b"], [b"c"]]


def test_rewritten_explain_is_answered_with_the_query_plan(sql):
    sql.run("CREATE TABLE ex (n INTEGER PRIMARY KEY, v VARCHAR(3))")
    text = "select %SYSTEM . QUERY_PLAN ( :%qpar(1) , :%qpar(2) , :%qpar(3) , :%qpar(4) ) as Plan"
    sid, m = sql.prepare(text, [("c", 2), ("c", 1), ("c", 1), ("c", 1)])
    assert [c.name for c in read_columns(codec.ListReader(m.body))] == ["Plan"]
    m = sql.execute_query(sid, [b" SELECT v FROM ex WHERE n = ?", b"0", b"ShowPlan", ""])
    (plan,) = read_rows(codec.ListReader(m.body), 1)[0]
    assert b"SEARCH ex USING INTEGER PRIMARY KEY" in plan
