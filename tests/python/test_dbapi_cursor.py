"""The DB-API cursor and row types against the test server: parameter shapes, the statement
methods, fetches, scrolling, description, the attributes, the rows' indexing and iteration,
and every error text of the two types."""

import pytest

import vorn
import vornsdk
from dbapi_marks import waits_on_batches, waits_on_fetch
from vorn import dbapi


@pytest.fixture
def fruit(cursor):
    """A table of three rows (id, name, price)."""
    cursor.execute("CREATE TABLE fruit (id INTEGER, name VARCHAR(20), price DOUBLE)")
    for row in [(1, "apple", 0.5), (2, "pear", 0.75), (3, "plum", 0.25)]:
        cursor.execute("INSERT INTO fruit (id, name, price) VALUES (?, ?, ?)", row)
    return cursor


def matches(cursor, sql, params):
    """How many fruit rows the condition selects (an update that changes nothing)."""
    return cursor.execute("UPDATE fruit SET id = id WHERE " + sql, params)


# ---- parameters ----

@pytest.mark.parametrize("sql, params, count", [
    ("id = :id", {"id": 2}, 1),                        # a dict: named
    ("id = :id", [{"id": 3}], 1),                      # a list holding one dict: named
    ("id = :id AND name = :n", ({"n": "pear", "id": 2},), 1),
    ("id = ?", [1], 1),                                # a list holding one number: positional
    ("id > ? AND id < ?", (0, 3), 2),                  # a tuple of two
    ("id > 0", [], 3),                                 # an empty list: no parameters
    ("id > 0", None, 3),
])
def test_parameter_shapes(fruit, sql, params, count):
    if params is None:
        assert fruit.execute("UPDATE fruit SET id = id WHERE " + sql) == count
    else:
        assert matches(fruit, sql, params) == count
    assert fruit.rowcount == count


@pytest.mark.parametrize("params", [None, 5, "text", 1.5, object()])
def test_parameters_of_the_wrong_shape_send_nothing(fruit, params):
    with pytest.raises(TypeError, match="^Provide parameters in list or tuple format$"):
        fruit.execute("SELECT * FROM fruit WHERE id = ?", params)
    with pytest.raises(TypeError, match="^Provide parameters in list or tuple format$"):
        fruit.direct_execute("SELECT * FROM fruit WHERE id = ?", params)
    assert fruit.rowcount == 1, "the last insert's count stands"


def test_direct_execute_positional_and_named(fruit):
    assert fruit.direct_execute("UPDATE fruit SET price = :p WHERE id = :id", {"id": 1, "p": 2.0}) == 1
    assert fruit.direct_execute("UPDATE fruit SET price = ? WHERE id = ?", [1.0, 2]) == 1
    assert matches(fruit, "price >= ?", [1.0]) == 2


def test_arguments_the_methods_refuse_before_anything_is_sent(fruit):
    for call in (lambda: fruit.execute(5), lambda: fruit.execute(), lambda: fruit.execute("SELECT 1", [], 3),
                 lambda: fruit.execute(sql="SELECT 1")):
        with pytest.raises(TypeError):
            call()
    assert fruit.rowcount == 1


# ---- errors and closing ----

def test_an_engine_error_raises_its_class_with_the_server_text_and_the_cursor_goes_on(fruit, db):
    with pytest.raises(dbapi.ProgrammingError, match="no such column: nope") as raised:
        fruit.execute("SELECT nope FROM fruit")
    assert isinstance(raised.value, db.DatabaseError) and db.ProgrammingError is dbapi.ProgrammingError
    with pytest.raises(dbapi.DatabaseError):
        fruit.execute("INSERT INTO missing (a) VALUES (1)")
    # A nested list reaches the cursor as a nested array, which it refuses for a statement.
    with pytest.raises(dbapi.Error, match="Unsupported argument type"):
        matches(fruit, "id > ?", [[1]])
    assert matches(fruit, "id > ?", [0]) == 3


def test_close_twice_and_every_later_operation_raises(fruit):
    fruit.close()
    fruit.close()
    assert fruit.isClosed() is True
    later = [
        lambda: fruit.execute("SELECT 1"),
        lambda: fruit.direct_execute("SELECT 1"),
    ]
    for operation in later:
        with pytest.raises(dbapi.Error, match="Cursor closed"):
            operation()
    assert fruit.rowcount == -1


def test_the_context_manager_closes_and_lets_the_exception_through(db):
    with pytest.raises(KeyError):
        with db.cursor() as c:
            assert c.isClosed() is False
            raise KeyError("inside")
    assert c.isClosed() is True
    with db.cursor() as d:
        pass
    assert d.isClosed() is True


def test_a_cursor_of_a_closed_connection(db):
    c = db.cursor()
    db.close()
    with pytest.raises(dbapi.Error, match="Connection closed"):
        c.execute("SELECT 1")


# ---- attributes and settings ----

def test_arraysize(cursor):
    assert cursor.arraysize == 1
    cursor.arraysize = 2147483647
    assert cursor.arraysize == 2147483647
    cursor.arraysize = True
    assert cursor.arraysize == 1
    for bad, error, text in [
        (0, ValueError, "Out of range for attribute 'arraysize'"),
        (2147483648, ValueError, "Out of range for attribute 'arraysize'"),
        (-1, ValueError, "Out of range for attribute 'arraysize'"),
        (1.0, TypeError, "Attribute 'arraysize' must be an int"),
        ("3", TypeError, "Attribute 'arraysize' must be an int"),
    ]:
        with pytest.raises(error, match=f"^{text}$"):
            cursor.arraysize = bad
    with pytest.raises(OverflowError):
        cursor.arraysize = 2 ** 64
    with pytest.raises(AttributeError, match="^Attribute 'arraysize' cannot be deleted$"):
        del cursor.arraysize
    assert cursor.arraysize == 1


def test_query_timeout(cursor):
    assert cursor.getQueryTimeout() == 0
    assert cursor.setQueryTimeout(30) is None
    assert cursor.getQueryTimeout() == 30
    cursor.setQueryTimeout(True)
    assert cursor.getQueryTimeout() == 1
    for bad in [1.5, "3", None]:
        with pytest.raises(TypeError, match="^Value of 'query timeout' must be an int$"):
            cursor.setQueryTimeout(bad)
    with pytest.raises(dbapi.Error, match="queryTimeout cannot be a negative value."):
        cursor.setQueryTimeout(-1)
    assert cursor.getQueryTimeout() == 1


def test_an_unbound_cursor_and_row():
    c = dbapi.Cursor()
    assert c._handle == 0 and c.arraysize == 1
    c.arraysize = 5
    assert c.arraysize == 5
    operations = [
        lambda: c.execute("SELECT 1"), lambda: c.direct_execute("SELECT 1"),
        lambda: c.executemany("SELECT 1", []), lambda: c.callproc("p"), lambda: c.fetchone(),
        lambda: c.fetchmany(), lambda: c.fetchall(), lambda: c.scroll(1), lambda: c.nextset(),
        lambda: c.close(), lambda: c.isClosed(), lambda: c.getQueryTimeout(), lambda: c.setQueryTimeout(1),
        lambda: c.description, lambda: c.rowcount, lambda: c.lastrowid, lambda: next(c),
        lambda: c.__exit__(None, None, None), lambda: c.setinputsizes([]), lambda: c.setoutputsize(1),
    ]
    for operation in operations:
        with pytest.raises(ValueError, match="^_handle is NULL$"):
            operation()
    assert c.__enter__() is c

    row = dbapi.DataRow(c)
    assert row._handle == 0
    for operation in [lambda: len(row), lambda: row[0], lambda: row["a"], lambda: row[0:1], lambda: iter(row)]:
        with pytest.raises(ValueError, match="^_handle is NULL$"):
            operation()
    with pytest.raises(TypeError):
        dbapi.DataRow(object())
    assert dbapi.DataRow(cursor=c)._handle == 0
    it = vornsdk.dbapiDataRowIter()
    assert it.__length_hint__() == 0
    with pytest.raises(StopIteration):
        next(it)


def test_the_types_and_their_docstrings():
    assert issubclass(dbapi.Cursor, vornsdk.dbapiCursor) and issubclass(dbapi.DataRow, vornsdk.dbapiDataRow)
    assert vornsdk.dbapiCursor.__doc__ == "dbapiCursor" and vornsdk.dbapiDataRow.__doc__ == "dbapiDataRow"
    for name in ["execute", "direct_execute", "executemany", "callproc", "fetchone", "fetchmany", "fetchall",
                 "scroll", "nextset", "close", "isClosed", "getQueryTimeout", "setQueryTimeout"]:
        assert getattr(vornsdk.dbapiCursor, name).__doc__ == name
    with pytest.raises(TypeError):
        class Sub(vornsdk.dbapiDataRowIter):  # not subclassable
            pass


def test_connections_carry_the_exception_classes(db):
    for name in ["Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
                 "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"]:
        assert getattr(db, name) is getattr(dbapi, name) is getattr(vorn.VORNConnection, name)


# ---- fetches ----

@waits_on_fetch
def test_fetchone_fetchmany_fetchall_at_and_after_the_end(fruit):
    assert fruit.execute("SELECT id, name FROM fruit ORDER BY id") == -1
    first = fruit.fetchone()
    assert type(first) is dbapi.DataRow and tuple(first) == (1, "apple")
    assert fruit.fetchmany() == ((2, "pear"),), "arraysize rows"
    assert fruit.fetchmany(5) == ((3, "plum"),)
    assert fruit.fetchone() is None
    assert fruit.fetchmany(5) == () and fruit.fetchall() == ()
    fruit.execute("SELECT id FROM fruit ORDER BY id")
    assert fruit.fetchall() == ((1,), (2,), (3,))
    assert fruit.fetchall() == ()
    for size in (0, -1):
        with pytest.raises(ValueError, match="^Out of range for parameter 'arraysize'$"):
            fruit.fetchmany(size)


@waits_on_fetch
@pytest.mark.xfail(reason="the cursor hands out no row instead of 1047 after a statement without a result (i25)",
                   strict=True)
def test_fetch_without_a_result_raises(db):
    c = db.cursor()
    c.execute("CREATE TABLE empty (a INTEGER)")
    for fetch in (c.fetchone, c.fetchall, lambda: c.fetchmany(2)):
        with pytest.raises(dbapi.Error, match="did not return a result set"):
            fetch()


@waits_on_fetch
def test_iteration_of_the_cursor_and_of_rows(fruit):
    fruit.execute("SELECT id, name, price FROM fruit ORDER BY id")
    rows = [row for row in fruit]
    assert [tuple(r) for r in rows] == [(1, "apple", 0.5), (2, "pear", 0.75), (3, "plum", 0.25)]
    assert next(iter(fruit), "end") == "end"
    it = iter(rows[0])
    assert it.__length_hint__() == 3
    assert [next(it), it.__length_hint__()] == [1, 2]
    assert list(it) == ["apple", 0.5] and it.__length_hint__() == 0
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


@waits_on_fetch
def test_row_indexing(fruit):
    fruit.execute("SELECT id, name, price FROM fruit WHERE id = 2")
    row = fruit.fetchone()
    assert len(row) == 3 and len(row) == 3
    assert (row[0], row[1], row[2], row[-1], row[-3]) == (2, "pear", 0.75, 0.75, 2)
    assert (row["name"], row["NAME"], row["Price"]) == ("pear", "pear", 0.75)
    assert row[0:2] == (2, "pear") and row[::-1] == (0.75, "pear", 2) and row[1:] == ("pear", 0.75)
    assert row[5:9] == () and row[-2:] == ("pear", 0.75)
    for key in (3, -4, 10 ** 6):
        with pytest.raises(IndexError, match="^Index out of range$"):
            row[key]
    with pytest.raises(OverflowError):
        row[2 ** 70]
    with pytest.raises(TypeError, match="^Key must be int, str, or slice$"):
        row[1.0]
    with pytest.raises(ValueError):
        row[::0]
    with pytest.raises(dbapi.Error, match="Column does not exist"):
        row["nope"]
    with pytest.raises(dbapi.Error, match="Invalid argument type"):
        row[True]  # passes the range check as 1, reaches the core as a bool

    class Index(int):
        pass

    with pytest.raises(dbapi.Error, match="Invalid argument type"):
        row[Index(1)]
    assert row[1] == "pear", "a failed access leaves the row as it was"


@waits_on_fetch
def test_rows_read_nothing_after_their_result_ended(fruit):
    fruit.execute("SELECT id, name FROM fruit ORDER BY id")
    row = fruit.fetchone()
    assert row[1] == "apple"
    fruit.execute("SELECT id FROM fruit")
    for read in (lambda: row[0], lambda: row["name"], lambda: row[0:1]):
        with pytest.raises(dbapi.Error, match="DataRow is inaccessible and/or Cursor is closed"):
            read()
    fresh = fruit.fetchone()
    fruit.close()
    with pytest.raises(dbapi.Error, match="DataRow is inaccessible and/or Cursor is closed"):
        len(fresh)


@waits_on_fetch
def test_scroll(fruit):
    fruit.execute("SELECT id FROM fruit ORDER BY id")
    assert fruit.scroll(1)[0] == 1
    assert fruit.scroll(2, mode="absolute")[0] == 2
    assert fruit.scroll(0)[0] == 2, "the row handed out last again"
    assert fruit.scroll(1, mode="RELATIVE")[0] == 3
    assert fruit.scroll(-1)[0] == 2
    assert fruit.fetchone()[0] == 3
    assert fruit.scroll(-3)[0] == 3, "a target before the first row counts from the end"
    assert fruit.scroll(0, mode="")[0] == 3, "an empty mode is relative"
    for mode in ["abs", "forward", "relativ"]:
        with pytest.raises(ValueError, match='^mode must be "relative" or "absolute"$'):
            fruit.scroll(1, mode=mode)
    with pytest.raises(dbapi.Error, match="Negative values with absolute scrolling are not allowed."):
        fruit.scroll(-1, mode="absolute")
    with pytest.raises(dbapi.Error, match="only 'int' accepted"):
        fruit.scroll(1.5)
    assert fruit.scroll(1, "absolute")[0] == 1, "mode by position too, as PEP 249 writes it"


@waits_on_fetch
def test_description(fruit, db):
    fruit.execute("SELECT id, name, price FROM fruit")
    description = fruit.description
    assert [d[0] for d in description] == ["id", "name", "price"]
    assert all(len(d) == 7 and d[2] is None and d[3] is None for d in description)
    assert description[0][1] == dbapi.NUMBER and description[1][1] == dbapi.STRING
    assert description[2][1] == dbapi.NUMBER and description[1][1] != dbapi.NUMBER
    fresh = db.cursor()
    assert fresh.description is None
    fresh.execute("UPDATE fruit SET id = id WHERE id = 0")
    assert fresh.description is None


# ---- batches and procedures ----

@waits_on_batches
def test_executemany_shapes_and_results(fruit):
    results = fruit.executemany("INSERT INTO fruit (id, name, price) VALUES (?, ?, ?)",
                                [(4, "fig", 1.0), [5, "kiwi", 2.0]])
    assert type(results) is tuple and len(results) == 2
    named = fruit.executemany("INSERT INTO fruit (id, name, price) VALUES (:i, :n, :p)",
                              [{"i": 6, "n": "lime", "p": 0.1}, {"p": 0.2, "n": "date", "i": 7}])
    assert len(named) == 2
    assert matches(fruit, "id > ?", [3]) == 4
    assert fruit.executemany("INSERT INTO fruit (id) VALUES (?)", []) == ()
    for rows in ([{"i": 1}, (2,)], [(2,), {"i": 1}]):
        with pytest.raises(TypeError, match="^Unsupported syntax, all items should be dictionaries for named parameters$"):
            fruit.executemany("INSERT INTO fruit (id) VALUES (?)", rows)
    for rows in (5, "ab", None, {"i": 1}):
        with pytest.raises(TypeError, match="^Provide parameters in list or tuple format$"):
            fruit.executemany("INSERT INTO fruit (id) VALUES (?)", rows)


@waits_on_batches
def test_callproc_nextset_and_lastrowid(cursor):
    assert cursor.callproc("Sample.Divide", [7, 2, None])[:2] == (7, 2)
    assert cursor.callproc("Sample.Increment", [5])[0] == 6
    assert cursor.nextset() is None
    with pytest.raises(TypeError, match="^Provide parameters in list or tuple format$"):
        cursor.callproc("Sample.Increment", 5)
    cursor.execute("CREATE TABLE logged (id INTEGER)")
    cursor.execute("INSERT INTO logged (id) VALUES (1)")
    assert isinstance(cursor.lastrowid, (int, type(None)))


# ---- what the core call may rely on ----

def test_borrowed_values_stay_alive_for_the_call_also_inside_lists_and_dicts(fruit):
    """Another thread replaces the bytes and texts in the caller's list and dict while the
    statements run with the interpreter lock released: every statement writes the values it
    was given, whole (the sanitized build would also see a read of freed memory)."""
    import threading

    fruit.execute("CREATE TABLE blobs (k INTEGER, b VARBINARY(5000), t VARCHAR(5000))")
    values = [0, b"a" * 4000, "t" * 4000]
    named = {"k": 0, "b": b"a" * 4000, "t": "t" * 4000}
    stop = threading.Event()

    def churn():
        n = 0
        while not stop.is_set():
            n += 1
            values[1] = bytes([97 + n % 20]) * 4000
            named["b"] = bytes([97 + n % 20]) * 4000
            named["t"] = chr(97 + n % 20) * 4000

    churner = threading.Thread(target=churn)
    churner.start()
    try:
        for k in range(1, 101):
            values[0] = k
            fruit.execute("INSERT INTO blobs (k, b, t) VALUES (?, ?, ?)", values)
            named["k"] = -k
            fruit.execute("INSERT INTO blobs (k, b, t) VALUES (:k, :b, :t)", named)
    finally:
        stop.set()
        churner.join()
    # Every stored value is one of the whole values that stood there: 4000 times one letter.
    whole_bytes = sum(fruit.execute("UPDATE blobs SET k = k WHERE b = ?", [bytes([letter]) * 4000])
                      for letter in range(97, 117))
    whole_texts = sum(fruit.execute("UPDATE blobs SET k = k WHERE t = ?", [chr(letter) * 4000])
                      for letter in range(97, 117))
    assert whole_bytes == 200 and whole_texts == 200


def test_a_success_after_a_failure_raises_nothing_stale(fruit, db):
    """The binding reads the thread's last error only for a failure result."""
    import threading

    def fail_elsewhere():
        c = db.cursor()
        with pytest.raises(dbapi.ProgrammingError):
            c.execute("SELECT nope FROM fruit")

    with pytest.raises(dbapi.ProgrammingError):
        fruit.execute("SELECT nope FROM fruit")
    worker = threading.Thread(target=fail_elsewhere)
    worker.start()
    worker.join()
    assert fruit.execute("UPDATE fruit SET id = id WHERE id = 1") == 1
    assert fruit.isClosed() is False and fruit.getQueryTimeout() == 0 and fruit.setQueryTimeout(0) is None
    assert fruit.rowcount == 1
