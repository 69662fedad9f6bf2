"""Every SQL column type of the test server read back through the DB-API as its Python type;
transactions seen from a second connection; threads; and no leaks over loops of execute and
fetch."""

import datetime
import sys
import threading
import uuid
from decimal import Decimal

import pytest

from dbapi_marks import waits_on_batches, waits_on_fetch
from test_refleaks import steady
from vorn import dbapi

# declared type, value written, value read back (None: the value written)
COLUMNS = [
    ("INTEGER", 2 ** 31 - 1, None),
    ("BIGINT", -(2 ** 63), None),
    ("SMALLINT", -5, None),
    ("TINYINT", 7, None),
    ("BIT", True, None),
    ("DOUBLE", 1.25e-300, None),
    # The test server keeps NUMERIC as an SQLite REAL: 15 significant digits survive it.
    ("NUMERIC(19,4)", Decimal("-12345678901.2345"), None),
    ("DECIMAL(19,0)", Decimal("9223372036854775807"), None),
    ("VARCHAR(40)", "Grüße \U0001F600 \u4e2d", None),
    ("VARCHAR(10)", "", None),
    ("VARBINARY(10)", b"\x00\x01\xfe\xff", None),
    ("VARBINARY(10)", b"", None),
    ("DATE", datetime.date(1840, 12, 31), None),
    ("TIME", datetime.time(23, 59, 58), None),
    ("TIMESTAMP", datetime.datetime(2024, 2, 29, 13, 45, 30, 123456), None),
    ("POSIXTIME", datetime.datetime(1969, 7, 20, 20, 17, 40), None),
    ("GUID", uuid.UUID("12345678-1234-5678-1234-567812345678"), None),
    ("INTEGER", None, None),
    ("VARCHAR(10)", None, None),
]


@waits_on_fetch
@pytest.mark.parametrize("declared, written, expected", COLUMNS, ids=[c[0] for c in COLUMNS])
def test_each_column_type_reads_back_as_its_python_type(cursor, declared, written, expected):
    expected = written if expected is None else expected
    cursor.execute(f"CREATE TABLE v (c {declared})")
    cursor.execute("INSERT INTO v (c) VALUES (?)", [written])
    cursor.execute("SELECT c FROM v")
    row = cursor.fetchone()
    got = row[0]
    assert type(got) is type(expected) and got == expected
    cursor.execute("SELECT c FROM v")
    assert cursor.fetchall() == ((expected,),), "fetchall converts the same way"


@waits_on_batches
@pytest.mark.parametrize("declared, written", [("LONGVARCHAR", "long \U0001F600 " * 5000),
                                               ("LONGVARBINARY", bytes(range(256)) * 300)])
def test_long_columns_read_through_streams(cursor, declared, written):
    cursor.execute(f"CREATE TABLE v (c {declared})")
    cursor.execute("INSERT INTO v (c) VALUES (?)", [written])
    cursor.execute("SELECT c FROM v")
    assert cursor.fetchone()[0] == written


@waits_on_fetch
def test_transactions_seen_from_a_second_connection(server, open_connection):
    writer = open_connection(server)
    reader = open_connection(server).cursor()
    w = writer.cursor()
    w.execute("CREATE TABLE t (n INTEGER)")

    def count():
        reader.execute("SELECT COUNT(*) FROM t")
        return reader.fetchone()[0]

    writer.autocommit = False
    w.execute("INSERT INTO t (n) VALUES (1)")
    assert count() == 0, "not committed yet"
    writer.commit()
    assert count() == 1
    w.execute("INSERT INTO t (n) VALUES (2)")
    writer.rollback()
    assert count() == 1
    writer.autocommit = True
    w.execute("INSERT INTO t (n) VALUES (3)")
    assert count() == 2, "auto-commit on"


@waits_on_fetch
def test_two_threads_with_their_own_cursors_on_one_connection(db):
    setup = db.cursor()
    setup.execute("CREATE TABLE n (a INTEGER, b VARCHAR(10))")
    for i in range(300):
        setup.execute("INSERT INTO n (a, b) VALUES (?, ?)", [i, str(i)])
    results, errors = {}, []

    def work(name, parity):
        try:
            c = db.cursor()
            total = []
            for _ in range(5):
                c.execute("SELECT a, b FROM n WHERE a % 2 = ? ORDER BY a", [parity])
                rows = c.fetchall()
                assert all(str(a) == b for a, b in rows)
                total.append(len(rows))
                c.execute("SELECT a FROM n WHERE a % 2 = ? ORDER BY a", [parity])
                assert [row[0] for row in c] == list(range(parity, 300, 2))
            results[name] = total
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k, k)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and not any(t.is_alive() for t in threads)
    assert results == {0: [150] * 5, 1: [150] * 5}


@pytest.fixture
def outside_cursor(vorn_server_process_factory, open_connection):
    """A cursor on a server in a process of its own: what the server keeps (it remembers the
    errors it answered, for instance) does not count here."""
    return open_connection(vorn_server_process_factory()).cursor()


def test_no_leaks_over_loops_of_execute(outside_cursor):
    cursor = outside_cursor
    cursor.execute("CREATE TABLE leak (a INTEGER, b VARCHAR(10), c VARBINARY(10))")
    text, data = "some text", b"\x00bytes"
    steady(lambda: cursor.execute("INSERT INTO leak (a, b, c) VALUES (?, ?, ?)", [1, text, data]), text, data,
           loops=1000, warmup=100)
    named = {"a": 2, "b": text}
    steady(lambda: cursor.execute("UPDATE leak SET a = :a WHERE b = :b", named), named, text, loops=500, warmup=50)
    steady(lambda: pytest.raises(dbapi.Error, cursor.execute, "SELECT nope FROM leak"), loops=500, warmup=50)


@waits_on_fetch
def test_no_leaks_over_loops_of_fetch(outside_cursor):
    cursor = outside_cursor
    cursor.execute("CREATE TABLE leak (a INTEGER, b VARCHAR(10))")
    for i in range(20):
        cursor.execute("INSERT INTO leak (a, b) VALUES (?, ?)", [i, "x" * i])

    def loop():
        cursor.execute("SELECT a, b FROM leak")
        row = cursor.fetchone()
        assert row[0] == 0 and row["b"] == "" and row[0:2] == (0, "")
        cursor.fetchmany(5)
        for r in cursor:
            tuple(r)
        cursor.execute("SELECT a, b FROM leak")
        cursor.fetchall()
        cursor.description

    steady(loop, loops=300, warmup=30)
    assert sys.getrefcount(cursor) < 10
