"""A scripted client that speaks the wire protocol over a raw socket, built
on the server's own codec. Tests use it to drive the server step by step."""

import decimal
import getpass
import socket
import struct
from dataclasses import dataclass, field

from . import codec
from .encoder import Encoder, mark_by_reference
from .scramble import scramble
from .values import decode_value


class ProtocolFailure(Exception):
    pass


@dataclass
class Oref:
    """An object reference argument (sent as its decimal text)."""
    number: int


@dataclass
class ByRef:
    """An argument passed by reference."""
    value: object


@dataclass
class Raw:
    """Bytes sent as they are, already encoded as items."""
    data: bytes


@dataclass
class Received:
    header: codec.Header
    body: bytes
    parts: int = 1

    @property
    def type(self):
        return self.header.type

    @property
    def sequence(self):
        return self.header.sequence

    def items(self):
        return codec.split_items(self.body)


@dataclass
class NativeReply:
    status: int
    body: bytes
    locale: int = 0

    @property
    def items(self):
        return codec.split_items(self.body)

    @property
    def values(self):
        return [decode_value(it, self.locale) for it in self.items]

    @property
    def value(self):
        vals = self.values
        return vals[0] if vals else None

    @property
    def text(self):
        """The text of the first item (the error text of a failed call)."""
        its = self.items
        return its[0].as_text(self.locale) if its else ""

    @property
    def error(self):
        return self.text if self.status else None


@dataclass
class LoginResult:
    code: int
    items: list = field(default_factory=list)
    locale: int = 0

    @property
    def ok(self):
        return self.code == 0

    @property
    def reason(self):
        return self.items[0].as_text(self.locale) if self.items else ""


def encode_arg(v, locale=0, compact=False):
    """An argument item in the forms the client's writers choose."""
    enc = Encoder(locale, compact)
    if isinstance(v, Raw):
        return v.data
    if isinstance(v, ByRef):
        return mark_by_reference(encode_arg(v.value, locale, compact))
    if isinstance(v, Oref):
        return enc.text(str(v.number), oref=True)
    if isinstance(v, decimal.Decimal):
        return enc.decimal(v)        # the client sends a Decimal as a decimal, whole or not
    if v is not None and not isinstance(v, (bool, int, float, bytes, bytearray, str)):
        raise TypeError("cannot send %r" % (v,))
    return enc.value(v)


class RawClient:
    def __init__(self, host, port, timeout=5.0, ssl_context=None, server_hostname=None,
                 answer_pings=True):
        sock = socket.create_connection((host, port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ssl_context is not None:
            sock = ssl_context.wrap_socket(sock, server_hostname=server_hostname or host)
        self.sock = sock
        self.sock.settimeout(timeout)
        self.sequence = -1
        self.locale = 0
        self.compact = False
        self.protocol = None
        self.answer_pings = answer_pings
        self.pings = []          # sequence numbers of server pings answered

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- bytes -------------------------------------------------------------------

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg_type, body=b"", sequence=None, statement=0):
        if isinstance(msg_type, str):
            msg_type = codec.type_code(msg_type)
        if sequence is None:
            self.sequence = (self.sequence + 2) & 0xFFFFFFFF
            sequence = self.sequence
        self.sock.sendall(codec.pack_header(len(body), sequence, statement, msg_type) + body)
        return sequence

    def _recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("server closed the connection")
            buf += chunk
        return bytes(buf)

    def recv_message(self):
        """One message, its parts joined."""
        body = bytearray()
        parts = 0
        first = None
        while True:
            h = codec.unpack_header(self._recv_exact(codec.HEADER_SIZE))
            first = first or h
            body += self._recv_exact(h.length) if h.length else b""
            parts += 1
            if not h.more_parts:
                last = h
                break
        header = codec.Header(len(body), last.sequence, last.statement, last.type)
        return Received(header, bytes(body), parts)

    def recv_reply(self, sequence):
        """The reply to `sequence`; server pings meanwhile are answered."""
        while True:
            m = self.recv_message()
            if m.sequence == sequence:
                return m
            if m.sequence % 2 == 0 and self.answer_pings and m.header.letters == "YQ":
                self.pings.append(m.sequence)
                self.send("YQ", Encoder().text("rawclient"), sequence=m.sequence)
                continue
            raise ProtocolFailure("expected sequence %d, got %d" % (sequence, m.sequence))

    def request(self, msg_type, body=b""):
        return self.recv_reply(self.send(msg_type, body))

    # --- handshake and login -------------------------------------------------------------

    def handshake(self, version=69):
        m = self.request("HS", struct.pack("<H", version))
        r = codec.ListReader(m.body)
        protocol, flags = struct.unpack("<HH", r.raw(4))
        name = r.next().as_text()
        self.protocol = protocol
        self.locale = 0 if flags & 1 else codec.CHARSET_NAMES.get(name, 0)
        self.compact = bool(flags & 2) and protocol > 64
        return protocol, flags, name

    def credential_item(self, text):
        """A scrambled credential: UTF-16 units for a Unicode server (8-bit when every
        unit fits a byte), the scrambled bytes of the narrowed text for an 8-bit one."""
        enc = Encoder(self.locale)
        if self.locale == codec.LOCALE_UNICODE:
            return enc.text(codec.units_to_str(scramble(codec.utf16_units(text))))
        return enc.bytes8(bytes(scramble(list(codec.narrow(text, self.locale, missing=ord("#"))))))

    def login_body(self, namespace, user, password, autocommit=True, isolation=0, features=32,
                   shm_text=b"tcp"):
        enc = Encoder(self.locale)
        return b"".join([
            enc.text(namespace), self.credential_item(user), self.credential_item(password),
            enc.text(getpass.getuser()), enc.text(socket.gethostname()), enc.text("rawclient"),
            enc.bytes8(b"\x00" * 12), enc.bytes8(shm_text), enc.bytes8(b""),
            enc.integer(1 if autocommit else 2), enc.integer(isolation), enc.integer(features)])

    def login(self, namespace="USER", user="_SYSTEM", password="SYS", **kw):
        m = self.request("CN", self.login_body(namespace, user, password, **kw))
        return LoginResult(m.type, m.items(), self.locale)

    def connect(self, namespace="USER", user="_SYSTEM", password="SYS", **kw):
        self.handshake()
        result = self.login(namespace, user, password, **kw)
        if not result.ok:
            raise ProtocolFailure("login refused (%d): %s" % (result.code, result.reason))
        return result

    def disconnect(self):
        self.send("DC", sequence=0)
        self.close()

    # --- native calls ------------------------------------------------------------------------

    def native_body(self, target=None, method=None, args=None, extra=None):
        out = bytearray()
        enc = lambda v: encode_arg(v, self.locale, self.compact)  # noqa: E731
        if target is not None:
            out += enc(target)
        if method is not None:
            out += enc(method)
        if args is not None:
            out += encode_arg(len(args))
            for a in args:
                out += enc(a)
        if extra is not None:
            for e in (extra if isinstance(extra, (list, tuple)) else [extra]):
                out += enc(e)
        return bytes(out)

    def native(self, code, target=None, method=None, args=None, extra=None):
        m = self.request(codec.sysio_type(code), self.native_body(target, method, args, extra))
        status = (m.type - codec.SYSIO_STATUS_BASE) & 0xFFFF
        return NativeReply(status, m.body, self.locale)

    def get(self, name, *subs):
        return self.native(1, name, args=list(subs))

    def set(self, value, name, *subs):
        return self.native(2, name, args=list(subs), extra=[value])

    def kill(self, name, *subs):
        return self.native(3, name, args=list(subs))

    def increment(self, value, name, *subs):
        return self.native(6, name, args=list(subs), extra=[value])

    def is_defined(self, name, *subs):
        return self.native(9, name, args=list(subs), extra=[0])

    def order(self, name, *subs, reverse=False, node=False, stop=None):
        flags = 2 | (1 if node else 0) | (4 if reverse else 0) | (8 if stop is not None else 0)
        extra = [flags] + ([stop] if stop is not None else [])
        return self.native(5, name, args=list(subs), extra=extra)

    def class_method(self, cls, method, *args):
        return self.native(11, cls, method, list(args))

    def class_method_void(self, cls, method, *args):
        return self.native(12, cls, method, list(args))

    def function(self, label, routine, *args):
        return self.native(8, label, routine, list(args))

    def procedure(self, label, routine, *args):
        return self.native(26 if args else 13, label, routine, list(args))

    def invoke(self, oref, method, *args):
        return self.native(27, Oref(oref), method, list(args))

    def invoke_void(self, oref, method, *args):
        return self.native(28, Oref(oref), method, list(args))

    def get_property(self, oref, name):
        return self.native(29, Oref(oref), name)

    def set_property(self, oref, name, value):
        return self.native(30, Oref(oref), name, extra=[value])

    def release_objects(self, *orefs):
        return self.class_method("%Net.Remote.Gateway", "%ReleaseObjects",
                                 "".join("," + str(o) for o in orefs))
