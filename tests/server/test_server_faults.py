"""Each fault switch does what it says, on the replies it is aimed at, armed
at start, per connection or for the next connection."""

import socket
import struct
import time

import pytest

from vornsrv import codec, faults
from vornsrv.encoder import Encoder
from vornsrv.faults import Fault, FaultSwitchError
from vornsrv.rawclient import RawClient
from vornsrv.testing import wait_until

E = Encoder()   # the forms the client's writers choose

ECHO = ("%Test.Server", "Echo")


def echo_request(c, text="hello world"):
    return c.send(codec.sysio_type(11), c.native_body(*ECHO, [text]))


def read_all(c, limit=1 << 16):
    """Bytes until the server closes."""
    c.sock.settimeout(3)
    data = bytearray()
    while len(data) < limit:
        try:
            chunk = c.sock.recv(4096)
        except (ConnectionError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


@pytest.fixture
def faulty(vorn_server_factory, raw_client_factory):
    """connect(*fault switches) -> a logged-in client of a server armed with them."""
    def connect(*switches, login=True, **cfg):
        srv = vorn_server_factory(faults=list(switches), **cfg)
        c = raw_client_factory(srv)
        if login:
            c.connect()
        return c
    return connect


def test_close_during_reply_sends_part_of_the_reply(faulty):
    c = faulty("close-during-reply")
    echo_request(c)
    data = read_all(c)
    h = codec.unpack_header(data[:14])
    full = E.text("hello world")
    assert h.length == len(full) and data[14:] == full[:len(full) // 2]


def test_close_during_reply_with_a_byte_count(faulty):
    c = faulty("close-during-reply=3")
    echo_request(c)
    assert len(read_all(c)) == 14 + 3


def test_close_during_an_empty_reply_cuts_the_header(faulty):
    c = faulty("close-during-reply@TC")
    c.send("TC")
    assert len(read_all(c)) == 7


def test_close_before_reply(faulty):
    c = faulty("close-before-reply")
    echo_request(c)
    assert read_all(c) == b""


def test_wrong_sequence_number(faulty):
    c = faulty("wrong-sequence")
    seq = echo_request(c)
    m = c.recv_message()
    assert m.sequence == seq + 2 and m.sequence % 2 == 1


@pytest.mark.parametrize("form", sorted(faults.TRUNCATED))
def test_truncated_item(faulty, form):
    c = faulty("truncated-item=%s" % form)
    m = c.recv_reply(echo_request(c))
    assert m.body == faults.TRUNCATED[form]
    with pytest.raises(codec.CodecError):
        m.items()


@pytest.mark.parametrize("form", sorted(faults.MALFORMED))
def test_malformed_item(faulty, form):
    c = faulty("malformed-item=%s" % form)
    m = c.recv_reply(echo_request(c))
    assert m.body == faults.MALFORMED[form]


def test_reply_text_replaces_the_body(faulty):
    c = faulty("reply-text=,12,x")
    m = c.recv_reply(echo_request(c))
    assert m.body == Encoder(codec.CHARSET_NAMES["Latin1"]).text(",12,x")


def test_error_reply_refuses_a_native_call_without_carrying_it_out(faulty):
    c = faulty("error-reply=5012@native:2")
    r = c.set(1, "g")
    assert (r.status, r.text) == (5012, "<FAULT> native 2 refused")
    assert c.get("g").status == 1009      # nothing was set
    assert c.set(1, "g").status == 0      # once


def test_stall_holds_the_reply_past_a_short_time_out(faulty):
    c = faulty("stall=0.6")
    c.sock.settimeout(0.2)
    seq = echo_request(c)
    with pytest.raises(socket.timeout):
        c.recv_message()
    c.sock.settimeout(3)
    assert c.recv_reply(seq).items()[0].as_text() == "hello world"


def test_stall_of_the_handshake(faulty):
    c = faulty("stall=0.5@HS", login=False)
    t0 = time.monotonic()
    c.handshake()
    assert time.monotonic() - t0 >= 0.45
    t0 = time.monotonic()
    c.login()
    assert time.monotonic() - t0 < 0.4


def test_split_reply(faulty):
    c = faulty("split=3")
    m = c.recv_reply(echo_request(c))
    assert m.parts == 5 and m.items()[0].as_text() == "hello world"


def test_server_ping_before_the_reply_uses_an_even_number(faulty):
    c = faulty("server-ping*")
    echo_request(c)
    c.recv_reply(c.sequence)
    echo_request(c)
    c.recv_reply(c.sequence)
    assert c.pings == [2, 4]


def test_unanswered_ping_with_wrong_number_is_a_violation(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(faults=["server-ping"])
    c = raw_client_factory(srv, answer_pings=False)
    c.connect()
    echo_request(c)
    ping = c.recv_message()
    assert (ping.header.letters, ping.sequence, ping.header.length) == ("YQ", 2, 0)
    c.send("YQ", E.text("x"), sequence=3)
    assert read_all(c) == b""
    assert any("ping 2 answered with sequence number 3" in v for v in srv.take_violations())


def test_refused_login(faulty):
    c = faulty("refuse-login=Maintenance window", login=False)
    c.handshake()
    r = c.login()
    assert (r.code, r.reason) == (1, "Maintenance window")


def test_low_protocol(faulty):
    c = faulty("low-protocol", login=False)
    assert c.handshake()[0] == 60
    c2 = faulty("low-protocol=61", login=False)
    assert c2.handshake()[0] == 61


def test_switches_aim_at_their_replies(faulty):
    c = faulty("wrong-sequence@native:1")
    seq = echo_request(c)
    assert c.recv_message().sequence == seq               # code 11: untouched
    assert c.set(1, "g").status == 0                      # code 2: untouched
    get_seq = c.send(codec.sysio_type(1), c.native_body("g", args=[]))
    assert c.recv_message().sequence == get_seq + 2


def test_once_unless_starred(faulty):
    c = faulty("split=2@native")
    assert c.recv_reply(echo_request(c)).parts > 1
    assert c.recv_reply(echo_request(c)).parts == 1
    c = faulty("split=2@native*")
    assert [c.recv_reply(echo_request(c)).parts > 1 for _ in range(3)] == [True] * 3


def test_every_connection_gets_the_start_switches(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(faults=["low-protocol"])
    assert [raw_client_factory(srv).handshake()[0] for _ in range(2)] == [60, 60]


def test_arm_on_this_connection_from_the_next_reply(client):
    r = client.class_method_void("%Test.Fault", "Arm", "wrong-sequence")
    assert r.status == 0                                   # the Arm reply itself is fine
    seq = client.send(codec.sysio_type(21))
    assert client.recv_message().sequence == seq + 2


def test_arm_next_connection(vorn_server, raw_client_factory):
    a = raw_client_factory(vorn_server)
    a.connect()
    assert a.class_method_void("%Test.Fault", "ArmNext", "refuse-login").status == 0
    b = raw_client_factory(vorn_server)
    b.handshake()
    assert b.login().reason == "Access Denied"
    c = raw_client_factory(vorn_server)
    c.handshake()
    assert c.login().ok                                    # only the next one


def test_clear_and_bad_switches(client):
    client.class_method_void("%Test.Fault", "Arm", "split=1@TC*")
    assert client.class_method("%Test.Fault", "List").text == "split=1@TC*"
    client.class_method_void("%Test.Fault", "Arm", "stall=5")
    client.class_method_void("%Test.Fault", "Clear")
    assert client.class_method("%Test.Fault", "List").text == ""
    r = client.class_method_void("%Test.Fault", "Arm", "explode")
    assert r.status != 0 and r.text.startswith("<FUNCTION>")


@pytest.mark.parametrize("switch,parsed", [
    ("stall", Fault("stall")),
    ("stall=2.5@HS*", Fault("stall", "2.5", "HS", True)),
    ("split=4@native:11", Fault("split", "4", "native:11")),
    ("refuse-login=No@HS", Fault("refuse-login", "No", "CN")),
    ("truncated-item=long", Fault("truncated-item", "long")),
])
def test_fault_switch_syntax(switch, parsed):
    assert Fault.parse(switch) == parsed


@pytest.mark.parametrize("switch", ["nothing", "stall=soon", "split=0", "truncated-item=odd",
                                  "malformed-item=x", "reply-text", "stall@XYZ", "split@native:x"])
def test_bad_fault_switches(switch):
    with pytest.raises((FaultSwitchError, ValueError)):
        Fault.parse(switch)


def test_handshake_reply_bytes_under_low_protocol(faulty):
    c = faulty("low-protocol", login=False)
    m = c.request("HS", struct.pack("<H", 69))
    assert m.body[:2] == struct.pack("<H", 60)


def test_login_before_handshake_closes(vorn_server):
    with RawClient(vorn_server.host, vorn_server.port) as c:
        c.send("CN", b"")            # login before a handshake
        assert read_all(c) == b""
    assert wait_until(lambda: vorn_server.violation_count() == 1)
    assert "before handshake" in vorn_server.take_violations()[0]
