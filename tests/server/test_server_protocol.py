"""A scripted raw-socket client against the server: handshake, login, globals,
subscript order, transactions, locks, calls, objects and sequence rules."""

import decimal
import socket
import struct
import threading

import pytest

from vornsrv import codec
from vornsrv.encoder import Encoder
from vornsrv.rawclient import ByRef, Oref, Raw, RawClient
from vornsrv.testing import wait_until
from vornsrv.values import ST_UNDEFINED

E = Encoder()   # the forms the client's writers choose

H = bytes.fromhex


def first_item(reply):
    return reply.items[0]


def oref_of(reply):
    it = first_item(reply)
    assert it.type == codec.ITEM_OREF_ASCII
    text = it.as_text()
    return int(text.split("@")[0]), text


def connection_closed(c):
    c.sock.settimeout(2)
    try:
        return c.sock.recv(1) == b""
    except (ConnectionError, OSError):
        return True


# --- handshake and login ------------------------------------------------------------

def test_handshake_reports_protocol_flags_and_character_set(vorn_server_factory, raw_client_factory):
    for cfg, expected in [
        (dict(), (69, 1, "UNICODE")),
        (dict(locale=24), (69, 0, "Latin1")),
        (dict(compact_double=True, protocol=65), (65, 3, "UNICODE")),
        (dict(locale=38, protocol=61), (61, 0, "CP1252")),
    ]:
        c = raw_client_factory(vorn_server_factory(**cfg))
        assert c.handshake() == expected


def test_login_reply_items(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(server_dir="/opt/vorn", job=4711, server_version="2023.1.2")
    c = raw_client_factory(srv)
    c.handshake()
    r = c.login("USER", "_SYSTEM", "SYS", autocommit=False, isolation=1, features=33)
    assert r.ok
    version, delim, _, isolation, job, _, features = r.items
    assert version.as_text() == "VORN Server for Debian (x86-64) Version 2023.1.2 (Build 100)|/opt/vorn"
    assert (delim.as_int(), isolation.as_int(), job.as_text(), features.as_int()) == (1, 1, "4711", 33)
    s = srv.sessions()[0]
    assert (s.autocommit, s.isolation, s.namespace) == (False, 1, "USER")
    assert c.class_method("%Test.Server", "JobNumber").value == 4711


@pytest.mark.parametrize("namespace,user,password,code,reason", [
    ("USER", "_SYSTEM", "sys", 1, "Access Denied"),        # passwords are case-sensitive
    ("USER", "nobody", "SYS", 1, "Access Denied"),
    ("USER", "_SYSTEM", "", 1, "Access Denied"),
    ("NOWHERE", "_SYSTEM", "SYS", 2, "Namespace NOWHERE does not exist"),
])
def test_refused_logins_carry_a_reason_and_close(vorn_server, raw_client_factory,
                                                 namespace, user, password, code, reason):
    c = raw_client_factory(vorn_server)
    c.handshake()
    r = c.login(namespace, user, password)
    assert (r.code, r.reason) == (code, reason)
    assert connection_closed(c)


def test_login_accepts_several_accounts_and_any_case_of_user_and_namespace(
        vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(accounts=["alice:W\u00f6rd\u20ac\U0001F600", "bob:b:c"],
                              namespaces=["USER", "Samples"])
    for ns, user, pw in [("user", "ALICE", "W\u00f6rd\u20ac\U0001F600"), ("SAMPLES", "bob", "b:c")]:
        c = raw_client_factory(srv)
        c.handshake()
        assert c.login(ns, user, pw).ok


def test_login_on_an_8bit_server(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(locale=24, accounts=["j\u00fcrgen:gr\u00fc\u00dfe"])
    c = raw_client_factory(srv)
    assert c.handshake()[2] == "Latin1"
    assert c.login("USER", "J\u00dcRGEN", "gr\u00fc\u00dfe").ok
    c.set("gr\u00fc\u00df", "x")
    got = c.get("x")
    assert first_item(got).data == "gr\u00fc\u00df".encode("latin-1")


def test_first_requests_use_sequence_numbers_one_three_five(client):
    assert client.sequence == 3
    assert client.class_method("%SYSTEM.Version", "GetMajor").value == 2024
    assert client.sequence == 5


def test_requests_before_login_close_the_connection(vorn_server, raw_client_factory):
    c = raw_client_factory(vorn_server)
    c.handshake()
    c.send(codec.sysio_type(1), c.native_body("x", args=[]))
    assert connection_closed(c)
    assert any("before login" in v for v in vorn_server.take_violations())


def test_disconnect_ends_the_job(vorn_server, client):
    assert len(vorn_server.sessions()) == 1
    client.disconnect()
    assert wait_until(lambda: not vorn_server.sessions())


# --- globals ------------------------------------------------------------------------------

@pytest.mark.parametrize("item", [
    E.integer(0), E.integer(-257), E.integer(2 ** 63 - 1),
    E.double(0.1), E.decimal((12345, -2)), E.decimal((-1, 3)),
    E.text("abc"), E.text("\u20ac\U0001F600"), E.bytes8(b"\x00\xff"),
    codec.NULL_ITEM, codec.SQL_EMPTY_ITEM, E.bytes8(E.integer(1) + E.text("x")),
    E.bytes8(b"z" * 70000),
], ids=lambda item: item[:12].hex())
def test_a_value_set_comes_back_as_the_same_item(client, item):
    assert client.set(Raw(item), "g", 1).status == 0
    assert client.get("g", 1).body == item


def test_undefined_node_gives_status_1009_with_its_reference(client):
    client.set(1, "g", 1, "a", 2)
    for subs, ref in [((1,), "^g(1)"), ((1, "a"), '^g(1,"a")'), ((2,), "^g(2)"), ((), "^g")]:
        r = client.get("g", *subs)
        assert (r.status, r.text) == (ST_UNDEFINED, "<UNDEFINED> " + ref)
    r = client.get("other", 'q"x')
    assert r.text == '<UNDEFINED> ^other("q""x")'


def test_global_names_with_or_without_caret_are_one_global(client):
    client.set(7, "^g")
    assert client.get("g").value == 7
    for bad in ("", "1x", "^", "a-b", "^|NS|x"):
        r = client.get(bad)
        assert r.status != 0 and r.text.startswith("<INVALID GLOBAL REFERENCE>")


def test_is_defined_kill_and_increment(client):
    client.set("v", "g", 1)
    client.set("w", "g", 1, 2)
    client.set("u", "g", 3, 1)
    assert [client.is_defined("g", *s).value for s in [(1,), (3,), (1, 2), (4,), ()]] == [11, 10, 1, 0, 10]
    client.kill("g", 1)
    assert [client.is_defined("g", *s).value for s in [(1,), (1, 2), (3, 1)]] == [0, 0, 1]
    client.kill("g")
    assert client.is_defined("g").value == 0
    assert client.increment(5, "n").value == 5
    assert client.increment(-7, "n").value == -2
    assert first_item(client.increment(decimal.Decimal("0.5"), "n")).as_decimal() == (-15, -1)
    assert first_item(client.get("n")).as_decimal() == (-15, -1)
    client.set("12abc", "t")
    assert client.increment(1, "t").value == 13
    assert client.increment(0.25, "t").value == 13.25


def test_strings_that_are_canonical_numbers_are_numeric_subscripts(client):
    client.set("ten", "g", 10)
    assert client.get("g", "10").value == b"ten"
    assert client.get("g", 10.0).value == b"ten"
    assert client.get("g", decimal.Decimal("1E1")).value == b"ten"
    assert client.get("g", "010").status == ST_UNDEFINED
    assert client.get("g", "10.0").status == ST_UNDEFINED
    r = client.set(1, "g", "")
    assert r.status != 0 and r.text.startswith("<SUBSCRIPT>")


def walk(client, *parent, reverse=False, stop=None):
    out, sub = [], ""
    while True:
        r = client.order("g", *parent, sub, reverse=reverse, stop=stop)
        assert r.status == 0
        it = first_item(r)
        if it.is_null:
            return out
        sub = it.as_text()
        out.append(sub)


def test_subscripts_walk_numbers_first_then_strings_by_code_point(client):
    subs = ["b", 10, "a", -1.5, 2, "B", ".5", "\u00e9", "\U0001F600", "\uffff", "10a", "-.25", 100]
    for s in subs:
        client.set("x", "g", s)
    forward = walk(client)
    assert forward == ["-1.5", "-.25", ".5", "2", "10", "100", "10a", "B", "a", "b", "\u00e9",
                       "\uffff", "\U0001F600"]
    assert walk(client, reverse=True) == forward[::-1]
    assert walk(client, stop="a") == forward[:8]
    assert walk(client, reverse=True, stop=10) == forward[::-1][:8]


def test_next_subscript_from_a_given_one_and_below_a_parent(client):
    for s in (1, 2, 3):
        client.set(s, "g", "p", s)
    client.set(9, "g", "q")
    assert first_item(client.order("g", "p", 1)).as_text() == "2"
    assert first_item(client.order("g", "p", 3)).is_null
    assert first_item(client.order("g", "p", 3, reverse=True)).as_text() == "2"
    assert first_item(client.order("g", "p", 1.5)).as_text() == "2"   # need not exist
    assert first_item(client.order("g", "zz", "")).is_null            # no such parent


def test_node_form_gives_subscript_and_value(client):
    client.set(5, "g", 1)
    client.set(6, "g", 2, "child")
    r = client.order("g", "", node=True)
    assert [it.as_text() for it in r.items[:1]] == ["1"] and r.items[1].as_int() == 5
    r = client.order("g", 1, node=True)
    assert r.items[0].as_text() == "2" and r.items[1].is_undefined
    r = client.order("g", 2, node=True)
    assert r.items[0].is_null and r.items[1].is_undefined


def test_namespaces_are_separate_and_shared_between_connections(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(namespaces=["USER", "OTHER"])
    a, b, c = (raw_client_factory(srv) for _ in range(3))
    a.connect("USER")
    b.connect("USER")
    c.connect("OTHER")
    a.set("from a", "shared", 1)
    assert b.get("shared", 1).value == b"from a"
    assert c.get("shared", 1).status == ST_UNDEFINED


# --- transactions ----------------------------------------------------------------------------

def test_transaction_levels_commit_and_roll_back(client):
    client.set("before", "g", 1)
    assert client.native(17).status == 0                 # TSTART
    client.set("one", "g", 1)
    client.native(17)
    client.set("two", "g", 2)
    client.kill("g", 1)
    assert client.native(21).value == 2                  # TLEVEL
    client.native(20)                                    # TROLLBACK 1
    assert client.native(21).value == 1
    assert client.get("g", 1).value == b"one" and client.get("g", 2).status == ST_UNDEFINED
    client.native(19)                                    # TROLLBACK
    assert client.native(21).value == 0
    assert client.get("g", 1).value == b"before"
    client.native(17)
    client.increment(1, "g", 1, "n")
    client.native(18)                                    # TCOMMIT
    client.native(19)
    assert client.get("g", 1, "n").value == 1
    r = client.native(18)
    assert r.status != 0 and r.text.startswith("<COMMAND>")


def test_sql_commit_and_rollback_messages_end_the_transaction(client):
    client.native(17)
    client.set(1, "g")
    m = client.request("TR")
    assert (m.type, m.body) == (0, b"")
    assert client.is_defined("g").value == 0 and client.native(21).value == 0
    client.native(17)
    client.set(1, "g")
    assert client.request("TC").type == 0
    client.native(19)
    assert client.get("g").value == 1


def test_autocommit_switch_gets_no_reply(vorn_server, client):
    client.send("AF")
    client.send("AN")
    client.send("AF")
    assert client.class_method("%Test.Server", "Echo", 1).value == 1
    assert vorn_server.sessions()[0].autocommit is False


def test_open_transaction_is_rolled_back_when_the_connection_ends(vorn_server, raw_client_factory):
    a, b = raw_client_factory(vorn_server), raw_client_factory(vorn_server)
    a.connect()
    b.connect()
    a.native(17)
    a.set(1, "g")
    a.disconnect()
    assert wait_until(lambda: not b.is_defined("g").value)


# --- locks --------------------------------------------------------------------------------------

def lock(c, mode, timeout, *subs):
    return c.native(14, "g", args=list(subs), extra=[mode, timeout])


def unlock(c, mode, *subs):
    return c.native(15, "g", args=list(subs), extra=[mode])


def test_locks_conflict_on_the_node_and_its_relatives(vorn_server, raw_client_factory):
    a, b = raw_client_factory(vorn_server), raw_client_factory(vorn_server)
    a.connect()
    b.connect()
    assert lock(a, "", 0, 1).status == 0
    for subs in [(1,), (1, 2), ()]:
        r = lock(b, "", 0, *subs)
        assert r.text == "<TIMEOUT>"
    assert lock(b, "", 0, 2).status == 0
    assert lock(b, "S", 0, 1).text == "<TIMEOUT>"
    assert lock(a, "", 0, 1).status == 0            # incremental: held twice
    unlock(a, "", 1)
    assert lock(b, "", 0, 1).text == "<TIMEOUT>"
    unlock(a, "", 1)
    assert lock(b, "", 0, 1, 2).status == 0


def test_shared_locks_go_together(vorn_server, raw_client_factory):
    a, b = raw_client_factory(vorn_server), raw_client_factory(vorn_server)
    a.connect()
    b.connect()
    assert lock(a, "S", 0, 1).status == 0
    assert lock(b, "SE", 0, 1).status == 0
    assert lock(b, "E", 0, 1).text == "<TIMEOUT>"
    assert lock(a, "X", 0, 1).text.startswith("<FUNCTION>")


def test_a_waiting_lock_is_granted_when_the_holder_lets_go(vorn_server, raw_client_factory):
    a, b = raw_client_factory(vorn_server), raw_client_factory(vorn_server, timeout=10)
    a.connect()
    b.connect()
    lock(a, "", 0, 1)
    result = []
    t = threading.Thread(target=lambda: result.append(lock(b, "", 8, 1)))
    t.start()
    assert wait_until(lambda: t.is_alive(), 1)
    assert a.class_method("%Test.Server", "Echo", "meanwhile").value == b"meanwhile"
    unlock(a, "", 1)
    t.join(10)
    assert result and result[0].status == 0


def test_locks_are_released_with_the_connection_and_deferred_in_a_transaction(
        vorn_server, raw_client_factory):
    a, b = raw_client_factory(vorn_server), raw_client_factory(vorn_server)
    a.connect()
    b.connect()
    a.native(17)
    lock(a, "", 0, 1)
    unlock(a, "", 1)
    assert lock(b, "", 0, 1).text == "<TIMEOUT>"      # released when the transaction ends
    unlock(a, "I", 1)                                 # immediate: no other count left, no effect
    a.native(18)
    assert lock(b, "", 0, 1).status == 0
    lock(a, "", 0, 5)
    a.native(16)                                      # release all
    assert lock(b, "", 0, 5).status == 0
    lock(b, "", 0, 7)
    b.disconnect()
    assert wait_until(lambda: lock(a, "", 0, 7).status == 0)


# --- class methods, routines -----------------------------------------------------------------------

def test_system_classes_called_by_name(client):
    assert client.class_method("%SYSTEM.Version", "GetVersion").text == \
        "VORN Server for Debian (x86-64) Version 2024.1.0 (Build 100)"
    assert client.class_method("%SYSTEM.Version", "GetMinor").value == 1
    sort = lambda a, b: client.class_method("%Net.Remote.Gateway", "%SubscriptSortOrder", "g", a, b).value  # noqa
    assert [sort(1, 2), sort("a", 1), sort(10, "10"), sort("b", "a")] == [-1, 1, 0, 1]
    assert client.class_method_void("%Net.Remote.Gateway", "%WriteOutput", "hello ").body == b""
    client.class_method_void("%Net.Remote.Gateway", "%WriteOutput", "world")
    assert client.class_method("%Test.Server", "Output").text == "hello world"


@pytest.mark.parametrize("cls,method,args,prefix", [
    ("No.Such", "X", [], "<CLASS DOES NOT EXIST> *No.Such"),
    ("%SYSTEM.Version", "Nope", [], "<METHOD DOES NOT EXIST> *Nope,%SYSTEM.Version"),
    ("%SYSTEM.Version", "GetVersion", [1], "<PARAMETER>"),
    ("%Test.Server", "Fail", ["boom"], "<THROW> boom"),
])
def test_failing_calls_answer_a_status_and_a_text(client, cls, method, args, prefix):
    r = client.class_method(cls, method, *args)
    assert r.status not in (0, ST_UNDEFINED) and r.text.startswith(prefix)
    assert client.class_method("%Test.Server", "Echo", 1).value == 1   # connection goes on


def test_routine_functions_and_procedures(client):
    assert client.function("Add", "vornTest", 1, 2.5, "3").value == 6.5
    assert client.function("Add", "vornTest", 1, 2, decimal.Decimal("0.5")).body == \
        E.decimal((35, -1))
    assert client.function("Concat", "vornTest", "a", 1, "\u20ac").text == "a1\u20ac"
    assert client.procedure("Ping", "vornTest").body == b""
    client.procedure("Ping", "vornTest")
    assert client.get("vornTest", "ping").value == 2
    client.procedure("SetGlobal", "vornTest", "^h", "v", 1, "a")
    assert client.get("h", 1, "a").value == b"v"
    assert client.function("Nope", "vornTest").text == "<NOLINE> Nope^vornTest"
    assert client.function("X", "noSuch").text == "<NOROUTINE> *noSuch"


# --- objects ----------------------------------------------------------------------------------------

def test_objects_have_properties_and_methods(client):
    oref, text = oref_of(client.class_method("Sample.Person", "%New", "Ann", 30))
    assert text == "%d@Sample.Person" % oref
    assert client.invoke(oref, "Greet", "Hi").text == "Hi, Ann"
    assert client.invoke(oref, "Greet").text == "Hello, Ann"
    assert client.invoke(oref, "Birthday").value == 31
    assert client.set_property(oref, "Name", "Bea").status == 0
    assert client.get_property(oref, "Name").value == b"Bea"
    assert client.invoke_void(oref, "Greet").body == b""
    assert client.get_property(oref, "Height").text == "<PROPERTY DOES NOT EXIST> *Height,Sample.Person"
    assert client.invoke(oref, "Fly").text.startswith("<METHOD DOES NOT EXIST>")
    assert client.invoke(999, "Greet").text == "<INVALID OREF> 999"


def test_objects_live_while_referenced_and_release_frees_them(client):
    count = lambda: client.class_method("%Test.Server", "ObjectCount").value  # noqa: E731
    a, _ = oref_of(client.class_method("Sample.Person", "%New", "A", 1))
    b, _ = oref_of(client.class_method("Sample.Person", "%New", "B", 2))
    client.class_method_void("Sample.Person", "%New", "never sent")
    assert count() == 2
    client.invoke_void(a, "Marry", Oref(b))
    assert oref_of(client.get_property(a, "Spouse"))[0] == b     # one more reference to b
    assert oref_of(client.class_method("Sample.Person", "Oldest", Oref(a), Oref(b)))[0] == b
    client.release_objects(b, b, b)
    assert count() == 2                                           # a's property holds b
    client.release_objects(a)
    assert count() == 0
    assert client.release_objects(a).text == ""                   # already gone


def test_proxies_of_client_objects(client):
    m = client.request("Y9", E.integer(1) + E.bytes8(b"%Net.Remote.Object"))
    assert m.type == 0
    proxy = int(m.items()[0].as_text())
    client.class_method_void("%Test.Server", "Hold", Oref(proxy))
    assert client.release_objects(proxy).text == ""              # the server still holds it
    assert oref_of(client.class_method("%Test.Server", "Held"))[1] == "%d@%%Net.Remote.Object" % proxy
    client.class_method_void("%Test.Server", "Unhold")
    assert client.release_objects(proxy).text == str(proxy)      # freed: the client may let go
    bad = client.request("Y9", E.integer(1) + E.bytes8(b"Other.Class"))
    assert [i.as_text() for i in bad.items()] == ["error", "<CLASS DOES NOT EXIST> *Other.Class"]


def test_by_reference_arguments_come_back_after_the_result(client):
    r = client.class_method("%Test.Server", "Twice", ByRef(21))
    assert [it.as_int() for it in r.items] == [21, 42]
    r = client.class_method_void("%Test.Server", "Swap", ByRef("a"), ByRef(decimal.Decimal("1.5")))
    assert [i.base_type for i in r.items] == [codec.ITEM_POSDECIMAL, codec.ITEM_ASCII]
    oref, _ = oref_of(client.class_method("Sample.Person", "%New", "Old"))
    r = client.class_method("%Test.Server", "ArgTypes", 1, ByRef("x"), None, "\u20ac", 1.5, Oref(oref))
    assert r.text == "int,text8&,null,text16,double,oref"
    r = client.invoke_void(oref, "Rename", ByRef("New"))
    assert r.items[0].as_text() == "Old" and client.get_property(oref, "Name").text == "New"
    r = client.function("Double", "vornTest", ByRef(4))
    assert [it.as_int() for it in r.items] == [4, 8]


def test_arguments_arrive_as_sent(client):
    items = [E.integer(-257), E.decimal((12345, -2)), E.text("\u20ac")]
    r = client.class_method("%Test.Server", "ArgHex", *[Raw(i) for i in items])
    assert r.text == ",".join(i.hex() for i in items)
    r = client.class_method("%Test.Server", "MakeList", 1, "a")
    assert r.items[0].data == E.integer(1) + E.text("a")


def test_undefined_arguments_are_omitted_ones(client):
    r = client.class_method("%Test.Server", "ArgCount", Raw(codec.UNDEFINED_ITEM), 1, Raw(codec.UNDEFINED_ITEM))
    assert r.value == 1


# --- message forms and sequence rules -----------------------------------------------------------------

def test_replies_in_several_parts(vorn_server_factory, raw_client_factory):
    c = raw_client_factory(vorn_server_factory(part_size=5))
    c.connect()
    c.set("x" * 40, "g")
    m = c.request(codec.sysio_type(1), c.native_body("g", args=[]))
    assert m.parts == 9 and m.body == E.text("x" * 40)


def test_parts_carry_the_more_parts_bit_and_the_request_number(vorn_server_factory, raw_client_factory):
    c = raw_client_factory(vorn_server_factory(part_size=4))
    c.connect()
    seq = c.send(codec.sysio_type(11), c.native_body("%Test.Server", "Echo", ["abcdefgh"]), statement=5)
    headers = []
    while True:
        h = codec.unpack_header(c._recv_exact(14))
        c._recv_exact(h.length)
        headers.append(h)
        if not h.more_parts:
            break
    assert [h.sequence for h in headers] == [seq] * 3
    assert [h.statement for h in headers] == [5 | 0x80000000] * 2 + [5]
    assert sum(h.length for h in headers) == 10


@pytest.mark.parametrize("strict", [True, False])
def test_sequence_number_rules_are_checked(vorn_server_factory, raw_client_factory, strict):
    srv = vorn_server_factory(strict=strict)
    c = raw_client_factory(srv)
    c.connect()
    c.sequence += 2                                         # skip one
    c.send(codec.sysio_type(21))
    if strict:
        assert connection_closed(c)
    else:
        c.recv_message()
    taken = srv.take_violations()
    assert taken and "sequence number 7, expected 5" in taken[0]


@pytest.mark.parametrize("seq,letters,text", [(6, None, "even sequence number 6"),
                                              (5, "DC", "DC with sequence number 5")])
def test_even_numbers_and_numbered_disconnects_are_violations(vorn_server, raw_client_factory,
                                                             seq, letters, text):
    c = raw_client_factory(vorn_server)
    c.connect()
    c.send(letters or codec.sysio_type(21), sequence=seq)
    assert connection_closed(c)
    assert any(text in v for v in vorn_server.take_violations())


def test_first_handshake_may_use_any_odd_number(vorn_server, raw_client_factory):
    c = raw_client_factory(vorn_server)
    c.sequence = 41
    c.connect()
    assert c.native(21).value == 0 and not vorn_server.violations


# --- robustness ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("body", [
    H("05"), H("0a01616263"), H("00000000000000"), H("0b04" + "00" * 9),
    H("0301780304"),                     # count item missing its arguments
    H("03017803040a"), H("0301780205"),  # count -1
], ids=bytes.hex)
def test_malformed_native_bodies_get_a_protocol_error(client, body):
    m = client.request(codec.sysio_type(1), body)
    assert m.type == codec.sysio_status_type(5013)
    assert m.items()[0].as_text().startswith("<PROTOCOL>")
    assert client.native(21).value == 0


def test_oversized_message_is_refused_without_reading_it(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(max_message=1000)
    c = raw_client_factory(srv)
    c.connect()
    c.send_raw(codec.pack_header(0x7FFFFFF0, 5, 0, codec.sysio_type(1)))
    assert connection_closed(c)
    assert "message of more than 1000 bytes" in srv.take_violations()[0]


def test_random_bodies_never_break_the_server(client, vorn_server):
    import random
    rng = random.Random(1234)
    for i in range(400):
        code = rng.choice([1, 2, 3, 5, 6, 8, 9, 11, 12, 13, 14, 15, 26, 27, 28, 29, 30])
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 24)))
        if code in (14,):
            continue                        # a random lock could wait
        m = client.request(codec.sysio_type(code), body)
        assert m.type >= codec.SYSIO_STATUS_BASE
    assert not [v for v in vorn_server.take_violations() if "internal" in v]


# --- several connections -------------------------------------------------------------------------------------

def test_several_connections_at_once(vorn_server):
    errors, jobs = [], set()

    def worker(n):
        try:
            with RawClient(vorn_server.host, vorn_server.port, timeout=10) as c:
                c.connect()
                jobs.add(c.class_method("%Test.Server", "JobNumber").value)
                for i in range(50):
                    assert c.increment(1, "counter").status == 0
                    c.set(i, "mine", n)
                assert c.get("mine", n).value == 49
                c.disconnect()
        except Exception as e:   # collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors and len(jobs) == 8
    with RawClient(vorn_server.host, vorn_server.port) as c:
        c.connect()
        assert c.get("counter").value == 400


def test_server_stop_ends_idle_connections(vorn_server_factory):
    srv = vorn_server_factory()
    c = RawClient(srv.host, srv.port)
    c.connect()
    srv.stop()
    assert connection_closed(c)
    with pytest.raises(OSError):
        socket.create_connection((srv.host, srv.port), timeout=1).close()
    c.close()


def test_ipv6_loopback(vorn_server_factory):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        srv = vorn_server_factory(host="::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    with RawClient("::1", srv.port) as c:
        c.connect()
        assert c.native(21).value == 0


def test_handshake_reply_layout_in_bytes(vorn_server_factory, raw_client_factory):
    c = raw_client_factory(vorn_server_factory(compact_double=True))
    m = c.request("HS", struct.pack("<H", 69))
    assert m.body == H("4500" "0300") + E.bytes8(b"UNICODE")


@pytest.mark.parametrize("body", [b"", E.text("USER") * 3, H("05"),
                                  E.text("USER") * 9 + E.text("x") * 3])
def test_malformed_login_is_refused_with_a_reason(vorn_server, raw_client_factory, body):
    c = raw_client_factory(vorn_server)
    c.handshake()
    m = c.request("CN", body)
    assert m.type == 3 and m.items()[0].as_text() == "Malformed login request"
    assert connection_closed(c)
    assert "malformed login" in vorn_server.take_violations()[0]


def test_numbers_from_text_beyond_range_are_refused_not_expanded(client):
    client.set("1E999999", "big")
    r = client.increment(1, "big")
    assert r.status != 0 and r.text == "<MAXNUMBER>"
    client.set("1E-999999", "tiny")
    assert client.increment(1, "tiny").value == 1


# --- strictness: what the client never sends is refused and recorded (--lenient: accepted) ----

def _native_status(c, code, body):
    m = c.request(codec.sysio_type(code), body)
    return (m.type - codec.SYSIO_STATUS_BASE) & 0xFFFF


def _closed_after(c, letters, body):
    c.send(letters, body)
    try:
        c.native(21)
        return "open"
    except (ConnectionError, OSError):
        return "closed"


def _parts_with_two_statement_ids(c):
    body = c.native_body("%Test.Server", "Echo", ["abcdef"])
    seq = c.sequence = c.sequence + 2
    c.send_raw(codec.pack_header(4, seq, 7 | codec.MORE_PARTS_BIT, codec.sysio_type(11)) + body[:4]
               + codec.pack_header(len(body) - 4, seq, 8, codec.sysio_type(11)) + body[4:])
    try:
        return c.recv_reply(seq).items()[0].as_text()
    except (ConnectionError, OSError):
        return "closed"


def _y9(c, first):
    return c.request("Y9", first + E.bytes8(b"%Net.Remote.Object")).items()[0].as_text()


def _login_through_code_page(c):
    """A credential whose scrambled bytes the server would take back only by reading
    them through the code page as characters (0x80 is the euro sign, low byte 0xAC)."""
    from vornsrv.scramble import unscramble
    c.handshake()
    password = bytes(unscramble([0xAC])).decode("cp1252")
    items = codec.split_items(c.login_body("USER", "u", "x"))
    body = c.login_body("USER", "u", "x")
    body = body[:items[2].offset] + E.bytes8(b"\x80") + body[items[2].end:]
    return c.request("CN", body).type, password


STRICTNESS = [
    # what, server options, request -> observation, strict, lenient, recorded as
    ("odd-length UTF-16", {}, lambda c: c.class_method("%Test.Server", "Echo", Raw(H("0502410042"))).text,
     "A", "A", "UNUSUAL"),
    ("lone low surrogate", {}, lambda c: c.class_method("%Test.Server", "Echo", Raw(H("040200dc"))).text,
     "\udc00", "\udc00", "UNUSUAL"),
    ("lone high surrogate", {}, lambda c: c.class_method("%Test.Server", "Echo", Raw(H("060200d84100"))).status,
     5013, 0, "lone high surrogate"),
    ("undecodable 8-bit byte", {"locale": 38}, lambda c: c.set(1, "g", b"\x81").status,
     5013, 0, "which character set 38 lacks"),
    ("null for an integer", {}, lambda c: _native_status(c, 1, E.text("g") + E.null()),
     5013, 1009, "null item where an integer belongs"),
    ("extra items after a request", {}, lambda c: c.native(1, "g", args=[1], extra=[5]).status,
     5013, 1009, "extra items after its request"),
    ("items for a code without any", {}, lambda c: c.native(21, "x").status, 5013, 0, "expected none"),
    ("by reference on a global operation", {}, lambda c: c.set(5, "g", ByRef(1)).status,
     5013, 0, "marked by reference"),
    ("by reference on a call's target", {}, lambda c: c.class_method(ByRef("%Test.Server"), "Echo", 1).status,
     5013, 0, "marked by reference"),
    ("GI with two items", {}, lambda c: c.request("GI", E.integer(1) + E.integer(0)).type,
     3, 0, "GI with 2 items"),
    ("stray bytes in TC", {}, lambda c: c.request("TC", b"\x00").type, 5013, 0, "stray bytes in the body of TC"),
    ("stray bytes in TR", {}, lambda c: c.request("TR", E.integer(0)).type, 5013, 0, "stray bytes in the body of TR"),
    ("stray bytes in AN", {}, lambda c: _closed_after(c, "AN", b"\x01"), "closed", "open", "body of AN"),
    ("stray bytes in AF", {}, lambda c: _closed_after(c, "AF", b"\x01"), "closed", "open", "body of AF"),
    ("Y9 whose first item is 2", {}, lambda c: _y9(c, E.integer(2)), "error", "1", "Y9 of"),
    ("Y9 without its first item", {}, lambda c: _y9(c, b""), "error", "error", "Y9 of"),
    ("parts with two statement ids", {}, _parts_with_two_statement_ids, "closed", "abcdef", "statement id 8 after 7"),
]


@pytest.mark.parametrize("strict", [True, False], ids=["strict", "lenient"])
@pytest.mark.parametrize("what,options,act,strict_result,lenient_result,recorded", STRICTNESS,
                         ids=[row[0] for row in STRICTNESS])
def test_forms_no_client_sends_are_refused_and_recorded(vorn_server_factory, raw_client_factory, strict,
                                                         what, options, act, strict_result, lenient_result,
                                                         recorded):
    srv = vorn_server_factory(strict=strict, **options)
    c = raw_client_factory(srv)
    c.connect()
    assert act(c) == (strict_result if strict else lenient_result)
    taken = srv.take_violations()
    assert len(taken) == 1 and (recorded in taken[0] or recorded == "UNUSUAL"), taken
    assert (srv.unusual_count(), srv.violation_count()) == (0, 0)


@pytest.mark.parametrize("strict", [True, False], ids=["strict", "lenient"])
def test_stray_bytes_after_the_handshake_version(vorn_server_factory, raw_client_factory, strict):
    srv = vorn_server_factory(strict=strict)
    c = raw_client_factory(srv)
    c.send("HS", struct.pack("<H", 69) + b"\x00")
    if strict:
        assert connection_closed(c)
    else:
        assert c.recv_message().type == 0
    assert "stray bytes after the handshake" in srv.take_violations()[0]


@pytest.mark.parametrize("strict", [True, False], ids=["strict", "lenient"])
def test_an_8bit_credential_is_read_as_its_bytes_only(vorn_server_factory, raw_client_factory, strict):
    """The scrambled bytes of the narrowed password, taken as they are; a lenient
    server also reads them through the code page, as an older client wrote them."""
    srv = vorn_server_factory(locale=38, strict=strict, accounts=["u:p\u20ac\u00e9"])
    c = raw_client_factory(srv)
    c.handshake()
    assert c.login("USER", "u", "p\u20ac\u00e9").ok
    other = raw_client_factory(srv)
    code, password = _login_through_code_page(other)
    srv.config.accounts[0].password = password
    code, _ = _login_through_code_page(raw_client_factory(srv))
    assert code == (1 if strict else 0)
