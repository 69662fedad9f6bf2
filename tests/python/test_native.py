"""vorn.VORN against the test server: every method with subscripts and values of each type,
the undefined node, by-reference holders, locks with time-outs, transactions with their
level, routine, function and class-method calls with each result type, and the errors."""

import datetime
import sys
import threading
import time
import uuid
from decimal import Decimal

import pytest

import vorn
import vornsdk
from vorn import VORN, VORNList, VORNReference

SUBSCRIPTS = [1, -3, 0, 2 ** 70, 1.5, 0.1, Decimal("2.25"), True, "text", "é and \U0001F600", "10", "010", b"raw"]


@pytest.mark.parametrize("sub", SUBSCRIPTS, ids=[repr(s) for s in SUBSCRIPTS])
def test_a_node_under_each_kind_of_subscript(native, sub):
    native.kill("^sub")
    assert native.get("^sub", sub) is None and native.isDefined("^sub", sub) == 0
    native.set("value", "^sub", sub)
    native.set("below", "^sub", sub, "child")
    assert native.get("^sub", sub) == "value"
    assert native.isDefined("^sub", sub) == 11 and native.isDefined("^sub") == 10
    assert native.increment(2, "^sub", sub, "n") == 2
    assert native.getInteger("^sub", sub, "n") == 2
    # The walk gives the server's text of the subscript, which names the same node.
    (text,) = list(native.node("^sub"))
    assert isinstance(text, str) and native.get("^sub", text) == "value"
    native.kill("^sub", sub, "child")
    assert native.isDefined("^sub", sub) == 11  # "n" is still there
    native.kill("^sub", sub)
    assert native.isDefined("^sub") == 0


def test_number_subscripts_are_one_node_whatever_their_form(native):
    native.set("ten", "^forms", 10)
    assert native.get("^forms", "10") == "ten" and native.get("^forms", 10.0) == "ten"
    assert native.get("^forms", Decimal("10.0")) == "ten" and native.get("^forms", "010") is None
    native.set("one", "^forms", True)
    assert native.get("^forms", 1) == "one"


VALUES = [
    (None, ""), (True, 1), (False, 0), (-7, -7), (2 ** 63 - 1, 2 ** 63 - 1),
    (2 ** 70, "1180591620717411303424"), (1.5, 1.5), (1e300, 1e300), (Decimal("1.23"), Decimal("1.23")),
    (Decimal("-0.005"), Decimal("-0.005")), ("", ""), ("text", "text"), ("é\U0001F600", "é\U0001F600"),
    (b"", ""), (b"ab\x00", "ab\x00"), (bytearray(b"ab"), "ab"), (datetime.date(2024, 2, 29), "2024-02-29"),
    (datetime.time(1, 2, 3), "01:02:03"), (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
    (uuid.UUID(int=5), "00000000-0000-0000-0000-000000000005"),
]


@pytest.mark.parametrize("value, back", VALUES, ids=[repr(v) for v, _ in VALUES])
def test_values_of_each_type_round_trip(native, value, back):
    assert native.set(value, "^val", 1) is None
    got = native.get("^val", 1)
    assert got == back and type(got) is type(back)
    assert native.getObject("^val", 1) == back


def test_a_list_as_a_value(native):
    stored = VORNList().add(1).add("a").add(2.5)
    native.set(stored, "^val", "list")
    back = native.getVORNList("^val", "list")
    assert isinstance(back, vorn.VORNList) and back.equals(stored) and str(back) == "$lb(1,a,2.5)"
    assert native.getBytes("^val", "list") == stored.getBuffer()


TYPED = [
    ("getBoolean", True), ("getBytes", b"12.5"), ("getDecimal", Decimal("12.5")), ("getFloat", 12.5),
    ("getInteger", 12), ("getLong", 12), ("getString", "12.5"), ("get", "12.5"), ("getObject", "12.5"),
]


@pytest.mark.parametrize("getter, expected", TYPED, ids=[g for g, _ in TYPED])
def test_typed_getters_and_the_undefined_node(native, getter, expected):
    native.set("12.5", "^typed", "x")
    got = getattr(native, getter)("^typed", "x")
    assert got == expected and type(got) is type(expected)
    assert getattr(native, getter)("^typed", "missing") is None
    assert getattr(native, getter)("^nothing") is None


def test_is_defined_gives_its_four_answers(native):
    native.set(1, "^def", "data")
    native.set(1, "^def", "both")
    native.set(1, "^def", "both", 1)
    native.set(1, "^def", "children", 1)
    assert [native.isDefined("^def", s) for s in ("none", "data", "children", "both")] == [0, 1, 10, 11]


def test_increment_answers_the_new_value_in_its_type(native):
    assert native.increment(1, "^inc") == 1
    assert native.increment(41, "^inc") == 42
    assert native.increment(Decimal("0.5"), "^inc") == Decimal("42.5")
    assert native.increment(-0.25, "^inc") == 42.25
    assert native.getString("^inc") == "42.25"


def test_a_bytearray_goes_as_bytes_to_globals_and_as_a_host_object_to_calls(native):
    buffer = bytearray(b"ab")
    native.set(buffer, "^ba")
    assert native.getBytes("^ba") == b"ab"
    assert native.classMethodString("%Test.Server", "ArgTypes", buffer, b"ab") == "oref,text8"


def test_walks_forwards_and_backwards(native):
    for sub in (2, 1, "b", "a", 1.5):
        native.set("v%s" % sub, "^walk", sub)
    native.set("deep", "^walk", "c", 1)  # a child without a value of its own
    forwards = []
    sub = ""
    while (sub := native.nextSubscript(False, "^walk", sub)) is not None:
        forwards.append(sub)
    assert forwards == ["1", "1.5", "2", "a", "b", "c"]
    assert native.nextSubscript(True, "^walk", "") == "c"
    assert native.nextSubscript(True, "^walk", "1") is None
    assert native._nextNode(False, "^walk", "2") == ("a", "va")
    assert native._nextNode(False, "^walk", "b") == ("c", None)
    assert native._nextNode(True, "^walk", "a") == ("2", "v2")
    assert native._nextNode(False, "^walk", "c") == ("", None)
    assert native._nextNodeWithStop(False, "b", "^walk", "1.5") == ("2", "v2")
    assert native._nextNodeWithStop(False, "a", "^walk", "2") == ("", None)
    assert native._nextNodeWithStop(True, 1, "^walk", "2") == ("1.5", "v1.5")
    assert native._sortOrder2("^walk", 2, "a") == -1 and native._sortOrder2("^walk", "10", 10) == 0


def test_locks_with_time_outs_between_two_connections(server, open_connection):
    mine = VORN(open_connection(server))
    theirs = VORN(open_connection(server))
    mine.lock("E", 0, "^lk", 1)
    with pytest.raises(RuntimeError, match="^<TIMEOUT>"):
        theirs.lock("E", 0, "^lk", 1)
    with pytest.raises(RuntimeError, match="^<TIMEOUT>"):
        theirs.lock("S", 0, "^lk")  # a lock covers the node's descendants
    theirs.lock("E", 0, "^lk", 2)  # a sibling is free

    # A lock that waits gets the node once the holder lets it go.
    threading.Timer(0.3, lambda: mine.unlock("E", "^lk", 1)).start()
    started = time.monotonic()
    theirs.lock("E", 5, "^lk", 1)
    assert 0.2 < time.monotonic() - started < 4
    with pytest.raises(RuntimeError, match="^<TIMEOUT>"):
        mine.lock("S", 0, "^lk", 1)
    theirs.releaseAllLocks()
    mine.lock("S", 0, "^lk", 1)
    theirs.lock("S", 0, "^lk", 1)  # shared locks go together
    with pytest.raises(RuntimeError, match="^<TIMEOUT>"):
        theirs.lock("E", 1, "^lk", 1)
    mine.unlock("S", "^lk", 1)
    theirs.unlock("S", "^lk", 1)

    # Inside a transaction an unlock waits for its end, unless it is immediate.
    mine.tStart()
    mine.lock("E", 0, "^lk", 3)
    mine.unlock("E", "^lk", 3)
    with pytest.raises(RuntimeError, match="^<TIMEOUT>"):
        theirs.lock("E", 0, "^lk", 3)
    mine.lock("E", 0, "^lk", 4)
    mine.unlock("EI", "^lk", 4)
    theirs.lock("E", 0, "^lk", 4)
    mine.tCommit()
    theirs.lock("E", 0, "^lk", 3)
    with pytest.raises(RuntimeError, match="^<FUNCTION>"):
        mine.lock("X", 0, "^lk", 5)


def test_transactions_with_their_level(native):
    native.kill("^tx")
    assert native.getTLevel() == 0
    native.tStart()
    native.set("kept", "^tx", 1)
    native.tStart()
    assert native.getTLevel() == 2
    native.set("undone", "^tx", 2)
    native.tRollbackOne()
    assert native.getTLevel() == 1 and native.get("^tx", 2) is None
    native.tCommit()
    assert native.getTLevel() == 0 and native.get("^tx", 1) == "kept"
    native.tStart()
    native.tStart()
    native.set("gone", "^tx", 3)
    native.tRollback()
    assert native.getTLevel() == 0 and native.get("^tx", 3) is None
    with pytest.raises(RuntimeError, match="^<COMMAND>"):
        native.tCommit()
    with pytest.raises(RuntimeError, match="^<COMMAND>"):
        native.tRollbackOne()


CALLS = [
    ("function", ("Add", "vornTest", 2, 3), 5),
    ("functionObject", ("Concat", "vornTest", "a", 1, 2.5), "a12.5"),
    ("functionString", ("Add", "vornTest", 2, 3), "5"),
    ("functionInteger", ("Echo", "vornTest", "12abc"), 12),
    ("functionFloat", ("Echo", "vornTest", "2.5"), 2.5),
    ("functionDecimal", ("Echo", "vornTest", "0.1"), Decimal("0.1")),
    ("functionBoolean", ("Echo", "vornTest", 0), False),
    ("functionBytes", ("Upper", "vornTest", "ab"), b"AB"),
    ("function", ("Echo", "vornTest", ""), None),
    ("classMethodValue", ("%Test.Server", "Echo", "é\U0001F600"), "é\U0001F600"),
    ("classMethodObject", ("%Test.Server", "ArgCount", 1, None, "x"), 3),
    ("classMethodString", ("%Test.Server", "Echo", 2 ** 70), "1180591620717411303424"),
    ("classMethodInteger", ("%Test.Server", "Echo", "-4"), -4),
    ("classMethodFloat", ("%Test.Server", "Echo", 1e-5), 1e-5),
    ("classMethodDecimal", ("%Test.Server", "Echo", Decimal("-1.25")), Decimal("-1.25")),
    ("classMethodBoolean", ("%Test.Server", "Echo", 7), True),
    ("classMethodBytes", ("%Test.Server", "Echo", b"\x00\xff"), b"\x00\xff"),
    ("classMethodValue", ("%Test.Server", "ArgTypes", 1, "a", "é\U0001F600", Decimal("1.5"), 2.5, None),
     "int,text8,text16,decimal,double,null"),
    ("classMethodVoid", ("%Test.Server", "Echo", 1), None),
    ("getServerVersion", (), "VORN Server for Debian (x86-64) Version 2024.1.0 (Build 100)"),
]


@pytest.mark.parametrize("method, args, expected", CALLS, ids=["%s%s" % (m, a[:2]) for m, a, _ in CALLS])
def test_calls_with_each_result_type(native, method, args, expected):
    got = getattr(native, method)(*args)
    assert got == expected and type(got) is type(expected)


def test_a_list_from_a_class_method(native):
    made = native.classMethodVORNList("%Test.Server", "MakeList", 1, "a", 2.5)
    assert isinstance(made, VORNList) and [made.get(i) for i in (1, 2, 3)] == [1, "a", 2.5]
    assert native.functionVORNList("Echo", "vornTest", VORNList().add(4)).getInteger(1) == 4


def test_procedures_with_and_without_arguments(native):
    native.kill("^vornTest")
    assert native.procedure("Ping", "vornTest") is None
    native.procedure("Ping", "vornTest")
    assert native.getInteger("^vornTest", "ping") == 2
    native.procedure("SetGlobal", "vornTest", "^proc", "set by a procedure", 1, "a")
    assert native.get("^proc", 1, "a") == "set by a procedure"
    with pytest.raises(RuntimeError, match="^<PARAMETER>"):
        native.procedure("Ping", "vornTest", 1)


def test_by_reference_arguments(native):
    number = VORNReference(21)
    assert native.classMethodInteger("%Test.Server", "Twice", number) == 21
    assert number.getValue() == 42 and number.getInteger() == 42
    assert native.functionInteger("Double", "vornTest", number) == 42 and number.getValue() == 84
    first, second = VORNReference("one"), VORNReference(2.5)
    native.classMethodVoid("%Test.Server", "Swap", first, second)
    assert (first.getValue(), second.getValue()) == (2.5, "one")
    assert native.classMethodString("%Test.Server", "ArgTypes", first, 1) == "double&,int"
    # The global operations take no holders.
    with pytest.raises(RuntimeError, match="not supported"):
        native.set(VORNReference("a value"), "^byref")


def test_reference_holders(native):
    assert VORNReference(5).get_type() is None
    held = VORNReference(5, int)
    assert held.get_type() is int and held.getValue() == 5 and held.getString() == "5"
    assert VORNReference(5, "int").get_type() is None  # a text names no type
    held.set_type(str)
    assert held.get_type() is str and held.getValue() == "5"
    held.set_value(Decimal("1.5"))
    assert held.get_value() == "1.5" and held.getDecimal() == Decimal("1.5")
    held.setValue(VORNList().add(1))
    assert held.getVORNList().getInteger(1) == 1
    assert str(held) == "(returned from __str__)"
    assert VORNReference(1, VORNList).get_type() is vorn.VORNList
    empty = VORNReference.__new__(VORNReference)
    with pytest.raises(ValueError, match="^_handle is NULL$"):
        empty.getValue()
    with pytest.raises(ValueError, match="^_handle is NULL$"):
        native.classMethodVoid("%Test.Server", "Echo", empty)


SERVER_ERRORS = [
    ("classMethodValue", ("No.Such", "M"), "<CLASS DOES NOT EXIST> *No.Such"),
    ("classMethodValue", ("%Test.Server", "Missing"), "<METHOD DOES NOT EXIST> *Missing,%Test.Server"),
    ("function", ("Echo", "noSuchRoutine"), "<NOROUTINE> *noSuchRoutine"),
    ("function", ("Missing", "vornTest"), "<NOLINE> Missing^vornTest"),
    ("classMethodValue", ("%Test.Server", "Fail", "on purpose"), "<THROW> on purpose"),
    ("function", ("Fail", "vornTest", "from a routine"), "<THROW> from a routine"),
    ("get", ("^bad(",), "<INVALID GLOBAL REFERENCE>"),
    ("get", ("^g", ""), "<SUBSCRIPT>"),
    ("set", (1, "^g", ""), "<SUBSCRIPT>"),
    ("classMethodValue", ("%Test.Server", "Echo", 1, 2), "<PARAMETER>"),
]


@pytest.mark.parametrize("method, args, text", SERVER_ERRORS, ids=[t for _, _, t in SERVER_ERRORS])
def test_server_errors_are_runtime_errors_with_the_server_text(native, method, args, text):
    with pytest.raises(RuntimeError) as failed:
        getattr(native, method)(*args)
    assert str(failed.value).startswith(text)
    assert native.classMethodValue("%Test.Server", "Echo", "still usable") == "still usable"


def test_objects_cannot_be_subscripts_or_global_values(native):
    with pytest.raises(RuntimeError, match="not supported"):
        native.set({"a": 1}, "^obj")
    with pytest.raises(RuntimeError, match="not supported"):
        native.get("^obj", (1, 2))


SHORT = [
    ("get", ()), ("getString", ()), ("set", (5,)), ("kill", ()), ("increment", (1,)), ("isDefined", ()),
    ("nextSubscript", (False,)), ("_nextNode", (False,)), ("_nextNodeWithStop", (False, 1)),
    ("lock", ("E", 1)), ("unlock", ("E",)), ("function", ("f",)), ("functionString", ()),
    ("procedure", ("p",)), ("classMethodValue", ("Cls",)), ("classMethodVoid", ()), ("_sortOrder2", (1, 2)),
]


@pytest.mark.parametrize("method, args", SHORT, ids=[m for m, _ in SHORT])
def test_too_few_arguments(native, method, args):
    with pytest.raises(TypeError, match=r"^Insufficient number of arguments\.$"):
        getattr(native, method)(*args)


@pytest.mark.parametrize("method", ["nextSubscript", "_nextNode", "_nextNodeWithStop"])
def test_reversed_must_be_a_bool(native, method):
    with pytest.raises(TypeError, match="^reversed must be a bool$"):
        getattr(native, method)(1, "^x", "a")
    with pytest.raises(TypeError):
        native.get("^x", keyword=1)  # positional only


def test_versions_and_close(native):
    assert VORN.getProductVersion() == "5.4.0" and native.getAPIVersion() == "3.0.0"
    assert native.close() is None
    native.set(1, "^after")
    assert native.get("^after") == 1
    assert "get(globalName, subscripts...)" in VORN.get.__doc__ and VORN._nextNode.__doc__ == "internal method"


def test_attributes(server, connection, native, open_connection):
    assert native._connection is connection and native._handle != 0
    assert native._is_unicode is True and native._locale == "unicode"
    native._connection = connection
    with pytest.raises(TypeError, match="^_connection attribute must be an vorn.VORNConnection$"):
        native._connection = "text"
    with pytest.raises(AttributeError, match="^Cannot delete the _connection attribute$"):
        del native._connection
    with pytest.raises(ValueError, match="the connection this VORN object works on"):
        native._connection = open_connection(server)
    assert native._connection is connection


def test_attributes_on_an_8_bit_server(vorn_server_factory, open_connection):
    native = VORN(open_connection(vorn_server_factory(locale=24)))
    assert native._is_unicode is False and native._locale == "latin1"
    native.set("café", "^latin")
    assert native.get("^latin") == "café"


def test_made_without_a_connection(server, open_connection):
    with pytest.raises(TypeError):
        VORN(5)
    with pytest.raises(ValueError, match="^Connection required$"):
        VORN(vorn.VORNConnection())
    bare = VORN.__new__(VORN)
    assert bare._connection is None and bare._handle == 0
    for call in (lambda: bare.get("^x"), lambda: bare.tStart(), lambda: vornsdk.writeRedirectedOutput(bare, 0, "x")):
        with pytest.raises(ValueError, match="^_handle is NULL$"):
            call()
    with pytest.raises(RuntimeError, match="^Connection not established$"):
        bare._is_unicode
    with pytest.raises(ValueError, match="works on"):
        bare._connection = open_connection(server)
    assert vornsdk.createVORN(open_connection(server)).__class__ is vorn.VORN


def test_redirected_output_reaches_the_server(native):
    vornsdk.writeRedirectedOutput(native, 0, "printed é\U0001F600\n")
    assert native.classMethodString("%Test.Server", "Output") == "printed é\U0001F600\n"


def test_host_objects_enter_the_connection_registry(server, open_connection):
    connection = open_connection(server)
    native = VORN(connection)
    held = {"host": "object"}
    before = sys.getrefcount(held)
    native.classMethodVoid("%Test.Server", "Hold", held)
    assert sys.getrefcount(held) == before + 1  # the registry's reference
    assert native.classMethodValue("%Test.Server", "Held") is held
    assert native.classMethodObject("%Test.Server", "Held") is held
    assert sys.getrefcount(held) == before + 1
    native.classMethodVoid("%Test.Server", "Hold", held)  # the same object, the same entry
    assert sys.getrefcount(held) == before + 1
    connection.close()  # the registry empties with the connection
    assert sys.getrefcount(held) == before


def test_a_server_object_as_a_result_is_its_proxy(native):
    ada = native.classMethodValue("Sample.Person", "%New", "Ada", 36)
    assert isinstance(ada, vorn.VORNObject) and ada.get("Name") == "Ada"
    # The typed forms read the object's reference text without a proxy.
    assert native.classMethodString("Sample.Person", "%New", "Bob", 40).endswith("@Sample.Person")
    assert native.classMethodInteger("Sample.Person", "Count") == 2