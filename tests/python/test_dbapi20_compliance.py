"""DB-API 2.0 (PEP 249) compliance of vorn.dbapi against the test server.

Each test checks one requirement of PEP 249 as a portable program relies on it: the module's
globals, constructors, type objects and exception tree, the connection's methods, and the
cursor's methods and attributes. Optional extensions the module offers are checked at the end.
"""

import datetime
import threading

import pytest

from dbapi_marks import waits_on_batches, waits_on_fetch
from vorn import dbapi as driver

TABLE = "dbapi20_beer"


@pytest.fixture
def connect(server):
    made = []

    def open_():
        c = driver.connect(hostname=server.host, port=server.port, namespace="USER", username="_SYSTEM",
                           password="SYS")
        made.append(c)
        return c

    yield open_
    for c in made:
        c.close()


@pytest.fixture
def con(connect):
    return connect()


@pytest.fixture
def cur(con):
    c = con.cursor()
    c.execute(f"CREATE TABLE {TABLE} (name VARCHAR(20))")
    return c


def insert(cur, *names):
    for name in names:
        cur.execute(f"INSERT INTO {TABLE} (name) VALUES (?)", (name,))


# ---- module interface ----

def test_module_globals():
    assert driver.apilevel == "2.0"
    assert driver.threadsafety in (0, 1, 2, 3)
    assert driver.paramstyle in ("qmark", "numeric", "named", "format", "pyformat")


def test_exception_hierarchy():
    assert issubclass(driver.Warning, Exception) and issubclass(driver.Error, Exception)
    assert not issubclass(driver.Warning, driver.Error)
    for name in ("InterfaceError", "DatabaseError"):
        assert issubclass(getattr(driver, name), driver.Error)
    for name in ("DataError", "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert issubclass(getattr(driver, name), driver.DatabaseError)


def test_constructors():
    assert driver.Date(2024, 2, 29) == datetime.date(2024, 2, 29)
    assert driver.Time(13, 45, 30) == datetime.time(13, 45, 30)
    assert driver.Timestamp(2024, 2, 29, 13, 45, 30) == datetime.datetime(2024, 2, 29, 13, 45, 30)
    ticks = 1_700_000_000
    local = datetime.datetime.fromtimestamp(ticks)
    assert driver.DateFromTicks(ticks) == local.date()
    assert driver.TimeFromTicks(ticks) == local.time().replace(microsecond=0)
    assert driver.TimestampFromTicks(ticks) == local.replace(microsecond=0)
    assert driver.Binary(b"\x00\xff") == b"\x00\xff" and driver.Binary(bytearray(b"ab")) == b"ab"


def test_type_objects_compare_with_type_codes():
    for name in ("STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"):
        assert hasattr(driver, name)
    assert driver.STRING == 12 and driver.STRING != 4
    assert driver.NUMBER == 4 and driver.NUMBER == 8 and driver.NUMBER != 12
    assert driver.BINARY == -3 and driver.DATETIME == 1093
    assert 12 == driver.STRING  # from either side


# ---- connection objects ----

def test_connect_and_close(connect):
    c = connect()
    c.close()
    c.close()  # a second close does nothing


def test_connection_exceptions_are_attributes(con):
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
                 "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"):
        assert getattr(con, name) is getattr(driver, name)


def test_commit_and_rollback_exist_and_work(con):
    con.commit()
    con.rollback()


def test_a_closed_connection_refuses_work(con):
    con.close()
    for operation in (con.cursor, con.commit, con.rollback):
        with pytest.raises(driver.Error):
            operation()


def test_cursor_is_made_by_the_connection(con):
    assert isinstance(con.cursor(), driver.Cursor)


# ---- cursor objects ----

@waits_on_fetch
def test_description_before_and_after_a_query(con, cur):
    assert con.cursor().description is None, "before any statement"
    insert(cur, "Victoria Bitter")
    assert cur.description is None, "after a statement that returns no rows"


@waits_on_fetch
def test_description_of_a_query(cur):
    cur.execute(f"SELECT name FROM {TABLE}")
    assert len(cur.description) == 1 and len(cur.description[0]) == 7
    assert cur.description[0][0].lower() == "name"
    assert cur.description[0][1] == driver.STRING


def test_rowcount(con, cur):
    assert con.cursor().rowcount == -1, "no statement yet"
    insert(cur, "Victoria Bitter")
    assert cur.rowcount == 1
    cur.execute(f"SELECT name FROM {TABLE}")
    assert cur.rowcount in (-1, 1)


def test_close_cursor_then_use_raises(con):
    c = con.cursor()
    c.close()
    with pytest.raises(driver.Error):
        c.execute("SELECT 1")


def test_execute_with_the_paramstyle(cur):
    assert driver.paramstyle == "qmark"
    cur.execute(f"INSERT INTO {TABLE} (name) VALUES (?)", ("Cooper's",))
    assert cur.rowcount == 1


@waits_on_batches
def test_executemany(cur):
    cur.executemany(f"INSERT INTO {TABLE} (name) VALUES (?)", [("Cooper's",), ("Boag's",)])
    assert cur.rowcount in (-1, 2)


@waits_on_fetch
def test_fetchone(cur):
    with pytest.raises(driver.Error):
        cur.fetchone()  # no result yet
    cur.execute(f"SELECT name FROM {TABLE}")
    assert cur.fetchone() is None
    insert(cur, "Victoria Bitter")
    with pytest.raises(driver.Error):
        cur.fetchone()  # an insert gives no result
    cur.execute(f"SELECT name FROM {TABLE}")
    row = cur.fetchone()
    assert len(row) == 1 and row[0] == "Victoria Bitter"
    assert cur.fetchone() is None


SAMPLES = ["Carlton Cold", "Carlton Draft", "Mountain Goat", "Redback", "Victoria Bitter", "XXXX"]


@waits_on_fetch
def test_fetchmany(cur):
    insert(cur, *SAMPLES)
    cur.execute(f"SELECT name FROM {TABLE}")
    assert cur.arraysize == 1
    assert len(cur.fetchmany()) == 1
    cur.arraysize = 10
    assert len(cur.fetchmany(3)) == 3
    assert len(cur.fetchmany(4)) == 2
    assert len(cur.fetchmany(4)) == 0
    cur.execute(f"SELECT name FROM {TABLE}")
    assert len(cur.fetchmany()) == 6, "arraysize rows"
    cur.execute(f"SELECT name FROM {TABLE}")
    names = sorted(r[0] for r in cur.fetchmany(100))
    assert names == SAMPLES
    assert len(cur.fetchmany()) == 0


@waits_on_fetch
def test_fetchall(cur):
    insert(cur, *SAMPLES)
    cur.execute(f"SELECT name FROM {TABLE}")
    rows = cur.fetchall()
    assert sorted(r[0] for r in rows) == SAMPLES
    assert len(cur.fetchall()) == 0
    cur.execute(f"DELETE FROM {TABLE}")
    cur.execute(f"SELECT name FROM {TABLE}")
    assert len(cur.fetchall()) == 0


@waits_on_fetch
def test_mixed_fetch(cur):
    insert(cur, *SAMPLES)
    cur.execute(f"SELECT name FROM {TABLE} ORDER BY name")
    got = [cur.fetchone()[0]]
    got += [r[0] for r in cur.fetchmany(2)]
    got.append(cur.fetchone()[0])
    got += [r[0] for r in cur.fetchall()]
    assert got == SAMPLES


@waits_on_fetch
def test_null_values(cur):
    cur.execute(f"INSERT INTO {TABLE} (name) VALUES (?)", (None,))
    cur.execute(f"SELECT name FROM {TABLE}")
    assert cur.fetchall() == ((None,),)


@waits_on_batches
def test_nextset_and_callproc(cur):
    cur.callproc("Sample.Increment", [1, 1])
    assert cur.nextset() is None


def test_arraysize_and_the_size_setters(cur):
    assert cur.arraysize == 1
    cur.arraysize = 7
    assert cur.arraysize == 7
    cur.setinputsizes((25,))
    cur.setoutputsize(1000)
    cur.setoutputsize(1000, 0)


def test_errors_leave_the_connection_usable(con, cur):
    with pytest.raises(driver.ProgrammingError):
        cur.execute("SELEKT 1")
    insert(cur, "still")
    assert cur.rowcount == 1
    con.commit()


# ---- threads, at the level threadsafety states ----

@waits_on_fetch
def test_threads_share_the_module_connections_and_cursors(con):
    assert driver.threadsafety == 3
    setup = con.cursor()
    setup.execute("CREATE TABLE numbers (n INTEGER)")
    for n in range(200):
        setup.execute("INSERT INTO numbers (n) VALUES (?)", [n])
    shared = con.cursor()
    shared.execute("SELECT n FROM numbers")
    seen, errors = [], []

    def take():
        try:
            while (row := shared.fetchone()) is not None:
                seen.append(row[0])
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and not any(t.is_alive() for t in threads)
    assert sorted(seen) == list(range(200)), "every row once"
