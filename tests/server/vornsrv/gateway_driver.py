"""The server's side of the gateway protocol: the requests with which the database
server drives host objects ("Y0" ... "YY"), the replies the gateway sends back, and the
answers to what the gateway asks meanwhile ("Y9", "YG", "YH", "GI", native calls).

A GatewayDriver speaks over a transport: a SocketTransport when it is the client of a
standalone gateway server, or the test server's session (gateway_classes.py) when it sends
server-started messages on a client connection in the middle of a request.

Messages the server starts carry even sequence numbers; the gateway answers each with the
request's number and, on success, the request's letters ("Y5" on failure). While the driver
waits for a reply, the gateway may send requests of its own (odd numbers): the driver's
`serve` answers them, by default with a small built-in server.
"""

import socket
import ssl
import struct
from dataclasses import dataclass

from . import codec, session
from .encoder import Encoder

# Request items in their plain forms, written by the server's own encoder.
_PLAIN = {}


def _plain(locale=codec.LOCALE_UNICODE, compact=False):
    if (locale, compact) not in _PLAIN:
        _PLAIN[(locale, compact)] = Encoder(locale, compact)
    return _PLAIN[(locale, compact)]


def int_item(v):
    return _plain().integer(v)


def double_item(d, compact=False):
    return _plain(compact=compact).double(d)


def text_item(text, locale=codec.LOCALE_UNICODE, oref=False):
    return _plain(locale).text(text, oref=oref)


def utf16_item(text, oref=False):
    return _plain().utf16(text, oref=oref)


def bytes_item(data, oref=False):
    return _plain().bytes8(data, oref=oref)

# Message letters.
CONNECT = "Y0"
DISCONNECT = "Y4"
EXCEPTION = "Y5"
SHUTDOWN = "Y6"
CREATE_OBJECT = "Y9"
CONSTRUCT = "YA"
SET = "YB"
GET_LIST = "YG"
GET_STREAM = "YH"
LOAD_PACKAGES = "YP"
PING = "YQ"
METHOD = "YU"
GET = "YV"
ECHO = "YY"

# What ends every object reply: the text "end" (constructors and methods only), then two
# undefined items.
UNDEFINED2 = codec.UNDEFINED_ITEM * 2


class GatewayError(Exception):
    """The gateway broke the protocol, or the peer went away."""


class PeerClosed(GatewayError):
    """The gateway closed the connection."""


# ---------------------------------------------------------------------------
# Request items.

@dataclass(frozen=True)
class Oref:
    """An object reference as the server sends it: "<oref>@<class>" in an OREF item."""
    text: str
    wide: bool = False

    def item(self):
        return utf16_item(self.text, oref=True) if self.wide else bytes_item(
            self.text.encode("latin-1"), oref=True)


@dataclass(frozen=True)
class Raw:
    """Item bytes as given."""
    data: bytes

    def item(self):
        return self.data


class _Undefined:
    def item(self):
        return codec.UNDEFINED_ITEM

    def __repr__(self):
        return "UNDEFINED"


UNDEFINED = _Undefined()


def encode(value, locale=codec.LOCALE_UNICODE):
    """One request item from a Python value: None is the null item, bool and int integers,
    float a double, str text (8-bit where it fits), bytes an 8-bit string, and Oref, Raw,
    UNDEFINED themselves."""
    if hasattr(value, "item"):
        return value.item()
    if value is None:
        return codec.NULL_ITEM
    if isinstance(value, bool):
        return int_item(int(value))
    if isinstance(value, int):
        return int_item(value)
    if isinstance(value, float):
        return double_item(value)
    if isinstance(value, str):
        return text_item(value, locale)
    if isinstance(value, (bytes, bytearray)):
        return bytes_item(value)
    raise TypeError("no item for %r" % (value,))


def encode_all(values, locale=codec.LOCALE_UNICODE):
    return b"".join(encode(v, locale) for v in values)


def counted(values, locale=codec.LOCALE_UNICODE):
    """A count, then the items."""
    values = list(values)
    return int_item(len(values)) + encode_all(values, locale)


# ---------------------------------------------------------------------------
# Request bodies, one builder per message.

def connect_body(protocol=69, unicode=True, charset="Unicode", job="1000", namespace="USER",
                 modules=(), no_redirect=False, server_dir=None, host_text=None, compact=None,
                 locale=codec.LOCALE_UNICODE):
    body = (int_item(0) + int_item(1 if unicode else 0)
            + bytes_item(charset.encode("ascii"))
            + text_item(job, locale) + text_item(namespace, locale)
            + counted(modules, locale)
            + int_item(1 if no_redirect else 0) + int_item(0)
            + int_item(protocol))
    optional = [server_dir, host_text, compact]
    while optional and optional[-1] is None:
        optional.pop()
    for i, value in enumerate(optional):
        if i == 2:
            body += int_item(1 if value else 0)
        else:
            body += text_item(value or "", locale)
    return body


def closed_list(orefs):
    orefs = list(orefs)
    return int_item(len(orefs)) + b"".join(int_item(o) for o in orefs)


def construct_body(oref, class_name, args=(), closed=(), locale=codec.LOCALE_UNICODE):
    return (closed_list(closed) + int_item(oref) + encode(class_name, locale)
            + counted(args, locale))


def method_body(target, name, args=(), closed=(), locale=codec.LOCALE_UNICODE):
    return closed_list(closed) + encode(target, locale) + encode(name, locale) + counted(args, locale)


def get_body(target, name, closed=(), locale=codec.LOCALE_UNICODE):
    return closed_list(closed) + encode(target, locale) + encode(name, locale)


def set_body(target, name, value, closed=(), locale=codec.LOCALE_UNICODE):
    return closed_list(closed) + encode(target, locale) + encode(name, locale) + encode(value, locale)


def passphrase_header(passphrase):
    """The 14-byte header that opens a session with a passphrase: length 0, the 8 bytes
    where the sequence number and statement id stand, type 0."""
    data = bytes.fromhex(passphrase) if isinstance(passphrase, str) else bytes(passphrase)
    if len(data) != 8:
        raise ValueError("a passphrase is 8 bytes")
    return struct.pack("<I", 0) + data + b"\x00\x00"


# ---------------------------------------------------------------------------
# Messages and replies.

class Message(session.Message):
    """A message with its items."""

    def items(self):
        return codec.split_items(self.body)


class Reply(Message):
    def __repr__(self):
        return "Reply(%s seq=%d %s)" % (self.letters or self.header.type, self.sequence, self.body.hex(" "))

    @property
    def failed(self):
        return self.letters == EXCEPTION

    @property
    def error(self):
        """The text of a "Y5" reply (None for any other)."""
        if not self.failed:
            return None
        items = self.items()
        return items[0].as_text() if items else ""

    def result(self, locale=codec.LOCALE_UNICODE):
        """The return value of an object reply: ("value", item), ("object", oref text) or a
        collection (tag, [items])."""
        items = self.items()
        if not items:
            raise GatewayError("empty reply %r" % self)
        tag = items[0].as_text(locale)
        if tag == "value":
            return tag, items[1]
        if tag == "object":
            return tag, items[1].as_text(locale)
        if tag in ("bstream", "vlist", "olist", "mlist"):
            return tag, items[1:]
        raise GatewayError("unknown result tag %r in %r" % (tag, self))


# ---------------------------------------------------------------------------
# Transports.

class SocketTransport:
    """A TCP (or TLS) connection to a standalone gateway server."""

    def __init__(self, host, port, timeout=10.0, tls_context=None, server_hostname=None):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls_context is not None:
            self.sock = tls_context.wrap_socket(self.sock, server_hostname=server_hostname or host)

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            except (ConnectionResetError, ssl.SSLError, socket.timeout):
                chunk = b""
            if not chunk:
                raise PeerClosed("the gateway closed the connection" + (" inside a message" if buf else ""))
            buf += chunk
        return bytes(buf)

    def closed_by_peer(self, timeout=5.0):
        """True when the gateway closes the connection within the time-out (what it may
        still send first is read and dropped)."""
        old = self.sock.gettimeout()
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except socket.timeout:
            return False
        except (OSError, ssl.SSLError):
            return True
        finally:
            try:
                self.sock.settimeout(old)
            except OSError:
                pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------
# The built-in server: what a standalone gateway's own requests get.

class BuiltinServer:
    """Answers the gateway's requests of its own: "Y9" (a new OREF for a host object),
    "YG" and "YH" (from `lists` and `streams`, keyed by reference text), "GI", and the
    native calls %ReleaseObjects and %WriteOutput of %Net.Remote.Gateway and Echo of
    %Test.Gateway."""

    def __init__(self, first_oref=1000):
        self.next_oref = first_oref
        self.made = []          # OREFs handed out by "Y9"
        self.released = []      # OREFs listed by %ReleaseObjects, in order
        self.lists = {}         # reference text -> list of values
        self.streams = {}       # reference text -> bytes (binary) or str (character)
        self.asked = []         # letters (or "native N") of every request served
        self.freed_answer = ""  # what %ReleaseObjects answers (OREFs of freed host proxies)
        self.inner = None       # called (driver) for %Test.Gateway.Inner
        self.output = []        # texts of %WriteOutput (the host's redirected output)

    def __call__(self, driver, msg):
        self.asked.append(msg.letters or "native %s" % msg.native_code)
        loc = driver.locale
        if msg.letters == CREATE_OBJECT:
            oref = self.next_oref
            self.next_oref += 1
            self.made.append(oref)
            return 0, text_item(str(oref), loc)
        if msg.letters in (GET_LIST, GET_STREAM):
            ref = msg.items()[0].as_text(loc)
            source = self.lists if msg.letters == GET_LIST else self.streams
            if ref not in source:
                return 0, text_item("error", loc) + text_item("<INVALID OREF> %s" % ref, loc)
            value = source[ref]
            body = text_item("ok", loc)
            if msg.letters == GET_LIST:
                return 0, body + counted(value, loc)
            chunks = value if isinstance(value, list) else [value]
            total = sum(len(c) for c in chunks)
            return 0, body + int_item(total) + b"".join(encode(c, loc) for c in chunks)
        if msg.letters == "GI":
            return 0, (text_item("VORN Server for Debian (x86-64) Version 2024.1.0 (Build 100)|", loc)
                       + int_item(1) + int_item(0) + text_item("1000", loc)
                       + bytes_item(b"") + int_item(32))
        if msg.native_code is not None:
            items = msg.items()
            cls, method = items[0].as_text(loc), items[1].as_text(loc)
            if (cls, method) == ("%Net.Remote.Gateway", "%WriteOutput"):
                self.output.append(items[3].as_text(loc))
                return codec.sysio_status_type(0), b""
            if (cls, method) == ("%Net.Remote.Gateway", "%ReleaseObjects"):
                listed = items[3].as_text(loc)
                self.released += [int(p) for p in listed.split(",") if p]
                return codec.sysio_status_type(0), text_item(self.freed_answer, loc)
            if (cls, method) == ("%Test.Gateway", "Inner") and self.inner is not None:
                return codec.sysio_status_type(0), text_item(self.inner(driver, items[3].as_text(loc)), loc)
            if (cls, method) == ("%Test.Gateway", "Echo"):
                return codec.sysio_status_type(0), msg.body[items[3].offset:items[3].end]
            return codec.sysio_status_type(5003), text_item(
                "<METHOD DOES NOT EXIST> *%s,%s" % (method, cls), loc)
        raise GatewayError("unexpected request %r from the gateway" % (msg.letters or msg.header.type))


# ---------------------------------------------------------------------------
# The driver.

class GatewayDriver:
    """Sends the server's gateway requests and reads the replies.

        drv = GatewayDriver(SocketTransport(host, port))
        drv.connect()                          # "Y0"
        r = drv.method("Echo", "echo", [5])   # "YU"; r.body, r.result()
        drv.disconnect()

    `serve(driver, msg)` answers the gateway's own requests met while a reply is awaited:
    it returns (type, body) to send back with the request's number, or None when it sent
    the answer itself."""

    def __init__(self, transport, locale=codec.LOCALE_UNICODE, serve=None, next_sequence=None):
        self.transport = transport
        self.locale = locale
        self.serve = serve if serve is not None else BuiltinServer()
        self._sequence = 0
        self._next_sequence = next_sequence
        self.served = []   # the gateway's requests that were answered, in order

    # --- sequence numbers ---------------------------------------------------------

    def next_sequence(self):
        if self._next_sequence is not None:
            return self._next_sequence()
        self._sequence = (self._sequence + 2) & 0xFFFFFFFF or 2
        return self._sequence

    # --- raw messages ---------------------------------------------------------------

    def send(self, letters_or_type, body=b"", sequence=None, statement=0):
        """Sends one message; returns its sequence number."""
        seq = self.next_sequence() if sequence is None else sequence
        t = codec.type_code(letters_or_type) if isinstance(letters_or_type, str) else letters_or_type
        self.transport.send(codec.pack_header(len(body), seq, statement, t) + body)
        return seq

    def send_raw(self, data):
        self.transport.send(data)

    def read_message(self):
        first = None
        body = bytearray()
        while True:
            header = codec.unpack_header(self.transport.recv_exact(codec.HEADER_SIZE))
            if first is None:
                first = header
            elif header.sequence != first.sequence:
                raise GatewayError("message part with another sequence number")
            body += self.transport.recv_exact(header.length) if header.length else b""
            if not header.more_parts:
                break
        first.length = len(body)
        return Message(first, bytes(body))

    def await_reply(self, sequence):
        """Reads until the reply with this number; the gateway's own requests that come
        first are served."""
        while True:
            msg = self.read_message()
            if msg.sequence == sequence and msg.sequence % 2 == 0:
                return Reply(msg.header, msg.body)
            if msg.letters == "DC":
                raise PeerClosed("the gateway ended the connection (DC) while a reply was awaited")
            if msg.sequence % 2 == 1:
                self.served.append(msg)
                answer = self.serve(self, msg)
                if answer is not None:
                    t, body = answer
                    self.transport.send(codec.pack_header(len(body), msg.sequence, msg.header.statement_id, t) + body)
                continue
            raise GatewayError("reply with sequence number %d while %d was awaited: %r"
                               % (msg.sequence, sequence, Reply(msg.header, msg.body)))

    def request(self, letters, body=b""):
        return self.await_reply(self.send(letters, body))

    def passphrase(self, passphrase):
        self.transport.send(passphrase_header(passphrase))

    # --- session messages --------------------------------------------------------------

    def connect(self, **kw):
        kw.setdefault("locale", self.locale)
        return self.request(CONNECT, connect_body(**kw))

    def disconnect(self):
        return self.request(DISCONNECT)

    def ping(self):
        return self.request(PING)

    def echo(self):
        return self.request(ECHO)

    def shutdown(self, stop=None):
        body = b"" if stop is None else int_item(1 if stop else 0)
        if stop:
            return self.request(SHUTDOWN, body)
        self.send(SHUTDOWN, body)
        return None

    def load_modules(self, count_text, names):
        return self.request(LOAD_PACKAGES, text_item(count_text, self.locale)
                            + encode_all(names, self.locale))

    # --- object messages -------------------------------------------------------------------

    def construct(self, oref, class_name, args=(), closed=()):
        return self.request(CONSTRUCT, construct_body(oref, class_name, args, closed, self.locale))

    def method(self, target, name, args=(), closed=()):
        return self.request(METHOD, method_body(target, name, args, closed, self.locale))

    def get(self, target, name, closed=()):
        return self.request(GET, get_body(target, name, closed, self.locale))

    def set(self, target, name, value, closed=()):
        return self.request(SET, set_body(target, name, value, closed, self.locale))
