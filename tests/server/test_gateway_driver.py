"""The gateway test driver on its own: the request bodies it builds, the replies it reads,
the gateway's own requests it answers while it waits, and the session transport that the
test server's %Test.Gateway uses."""

import socket
import threading

import pytest

from vornsrv import codec
from vornsrv.gateway_driver import (int_item, text_item, UNDEFINED, BuiltinServer, GatewayDriver, GatewayError, Oref, PeerClosed,
                                    Raw, SocketTransport, connect_body, construct_body, encode, get_body,
                                    method_body, passphrase_header, set_body)
from vornsrv.gateway_scenarios import Context, run

H = bytes.fromhex


# --- request bodies -----------------------------------------------------------------

@pytest.mark.parametrize("value,wire", [
    (None, "0201"), (UNDEFINED, "01"), (5, "030405"), (True, "030401"), ("ab", "04016162"),
    ("€", "04 02 ac20"), (b"\x00\xff", "0401 00ff"), (Oref("12@Cls"), "0819 31324043 6c73"),
    (Oref("12@C", wide=True), "0a1a 3100 3200 4000 4300"), (Raw(H("0901")), "0901"),
])
def test_items(value, wire):
    assert encode(value) == H(wire)


def test_connect_body_holds_the_items_in_their_order():
    body = connect_body(protocol=70, modules=["m"], no_redirect=True, server_dir="/d", compact=True)
    items = codec.split_items(body)
    assert [items[0].as_int(), items[1].as_int(), items[2].as_text()] == [0, 1, "Unicode"]
    assert [items[3].as_text(), items[4].as_text()] == ["1000", "USER"]
    assert [items[5].as_int(), items[6].as_text()] == [1, "m"]
    assert [items[7].as_int(), items[8].as_int(), items[9].as_int()] == [1, 0, 70]
    # An optional item before a given one goes as an empty text.
    assert [items[10].as_text(), items[11].as_text(), items[12].as_int()] == ["/d", "", 1]
    assert len(codec.split_items(connect_body())) == 9   # no modules, no optional items


def test_object_bodies_begin_with_the_closed_list():
    assert construct_body(11, "Counter", [5], closed=[3, 4]) == H("030402 030403 030404 03040b 09 01") + \
        b"Counter" + H("030401 030405")
    assert method_body("11", "add", [], closed=[]) == H("0204 0401 3131 0501 616464 0204")
    assert get_body("11", "value") == H("0204 0401 3131 0701") + b"value"
    assert set_body("11", "value", None) == H("0204 0401 3131 0701") + b"value" + H("0201")


def test_passphrase_header_carries_the_bytes_where_the_numbers_stand():
    header = passphrase_header("0123456789abcdef")
    assert header == H("00000000 0123456789abcdef 0000")
    with pytest.raises(ValueError):
        passphrase_header("0123")


# --- a gateway that a test plays by hand --------------------------------------------

class Peer:
    """The gateway's end of a socket pair."""

    def __init__(self):
        a, b = socket.socketpair()
        self.sock = b
        self.transport = SocketTransportOver(a)

    def read(self):
        header = codec.unpack_header(self.recv(14))
        return header, self.recv(header.length)

    def recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            assert chunk
            data += chunk
        return data

    def send(self, seq, letters, body=b""):
        self.sock.sendall(codec.pack_header(len(body), seq, 0, codec.type_code(letters)) + body)


class SocketTransportOver(SocketTransport):
    def __init__(self, sock):   # an open socket instead of a connection
        self.sock = sock


def test_a_reply_comes_after_the_gateways_own_requests_are_served():
    peer = Peer()
    drv = GatewayDriver(peer.transport)

    def gateway():
        header, body = peer.read()
        assert header.letters == "YU" and header.sequence == 2
        peer.send(7, "Y9", int_item(1) + text_item("%Net.Remote.Object"))
        header, answer = peer.read()
        assert header.sequence == 7 and answer == text_item("1000")
        peer.send(2, "YU", H("0801 6f626a656374 061931303030 0501656e64 0101"))

    t = threading.Thread(target=gateway)
    t.start()
    reply = drv.method("Echo", "make")
    t.join()
    assert reply.sequence == 2 and reply.letters == "YU"
    assert reply.result() == ("object", "1000")
    assert drv.serve.made == [1000]
    assert [m.letters for m in drv.served] == ["Y9"]


def test_an_error_reply_and_a_reply_out_of_turn():
    peer = Peer()
    drv = GatewayDriver(peer.transport)
    peer.send(2, "Y5", text_item("kaputt ✗"))
    reply = drv.await_reply(2)
    assert reply.failed and reply.error == "kaputt ✗"
    peer.send(6, "YQ")
    with pytest.raises(GatewayError):
        drv.await_reply(4)
    peer.sock.close()
    with pytest.raises(PeerClosed):
        drv.await_reply(8)


def test_collections_and_a_failure_come_from_the_built_in_server():
    server = BuiltinServer()
    server.lists["5@%Library.ListOfDataTypes"] = [1, "a"]
    server.streams["6@%Library.GlobalBinaryStream"] = [b"ab", b"c"]
    drv = GatewayDriver(None, serve=server)

    def ask(letters, ref):
        from vornsrv.gateway_driver import Message
        body = text_item(ref)
        return server(drv, Message(codec.Header(len(body), 3, 0, codec.type_code(letters)), body))

    assert ask("YG", "5@%Library.ListOfDataTypes") == (0, H("0401 6f6b 030402 030401 030161"))
    assert ask("YH", "6@%Library.GlobalBinaryStream") == (0, H("0401 6f6b 030403 04016162 030163"))
    t, body = ask("YG", "7@%Library.ListOfObjects")
    assert [i.as_text() for i in codec.split_items(body)] == ["error", "<INVALID OREF> 7@%Library.ListOfObjects"]


def test_scenarios_report_their_failure():
    class Closed:
        def send(self, data):
            raise OSError("closed")

    result = run("passphrase_session", Context(GatewayDriver(Closed())))
    assert result.startswith("FAILED: OSError")
    assert run("no such scenario", Context(None)).startswith("FAILED: no scenario")


# --- on a client connection ----------------------------------------------------------

@pytest.mark.parametrize("ping_answer,result", [
    (text_item(""), "ok"),
    (text_item("elsewhere"), "FAILED: ScenarioFailure: ping"),
])
def test_the_test_server_sends_gateway_requests_in_the_middle_of_a_call(client, ping_answer, result):
    """%Test.Gateway.Run's requests reach the client before the call's reply, with even
    numbers; the scenario judges the answers."""
    body = client.native_body("%Test.Gateway", "Run", ["passphrase_session"])
    seq = client.send(codec.sysio_type(11), body)
    ping = client.recv_message()
    assert ping.header.letters == "YQ" and ping.sequence % 2 == 0
    client.send("YQ", ping_answer, sequence=ping.sequence)
    if result == "ok":
        bye = client.recv_message()
        assert bye.header.letters == "Y4" and bye.sequence == ping.sequence + 2
        client.send("Y4", sequence=bye.sequence)
    reply = client.recv_message()
    assert reply.sequence == seq
    assert reply.items()[0].as_text().startswith(result)
