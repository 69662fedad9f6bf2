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


# --- SQL ------------------------------------------------------------------------------

DEFAULT = Raw(codec.UNDEFINED_ITEM)     # a DEFAULT or OUT parameter: the undefined item


def sql_value(v, locale=0, compact=False):
    """A parameter item as the client writes it: '' and b'' are the SQL empty string."""
    if isinstance(v, (str, bytes)) and not v:
        return codec.SQL_EMPTY_ITEM
    return encode_arg(v, locale, compact)


def parameter_info(kinds=()):
    """The preparser's parameter information: kinds are ("c" | "?", type code) pairs."""
    enc = Encoder()
    return enc.integer(len(kinds)) + b"".join(enc.bytes8(k.encode()) + enc.integer(code)
                                              for k, code in kinds)


def parameter_block(rows, width=None):
    """[R, P, R rows of P items]; rows are lists of values (or Raw items)."""
    enc = Encoder()
    width = len(rows[0]) if width is None else width
    return enc.integer(len(rows)) + enc.integer(width) + b"".join(
        sql_value(v) for row in rows for v in row)


def procedure_block(values, count=None):
    """[1, count, items]: one item per parameter other than the return value."""
    enc = Encoder()
    return enc.integer(1) + enc.integer(len(values) if count is None else count) + b"".join(
        sql_value(v) for v in values)


def placeholder_kinds(n):
    return [("?", 0)] * n


@dataclass
class ColumnInfo:
    name: str
    type: int
    precision: int
    scale: object           # None: the null item
    nullable: int
    texts: list
    flags: str
    ordinal: int = None


@dataclass
class ParamInfo:
    type: int
    precision: int
    scale: object
    nullable: int
    ordinal: int = None
    name: str = None


def _scale(it):
    return None if it.is_null else it.as_int()


def read_columns(r, feature=0):
    n = r.next().as_int()
    cols = []
    for _ in range(n):
        name = r.next().as_text()
        t, p = r.next().as_int(), r.next().as_int()
        s = _scale(r.next())
        nullable = r.next().as_int()
        texts = [r.next().as_text() for _ in range(4)]
        flags = r.next().as_text()
        cols.append(ColumnInfo(name, t, p, s, nullable, texts, flags,
                               r.next().as_int() if feature == 1 else None))
    return cols


def read_parameters(r, feature=0):
    """The parameter description and the flags."""
    n = r.next().as_int()
    params = []
    prefix = None
    for i in range(n):
        t, p = r.next().as_int(), r.next().as_int()
        s = _scale(r.next())
        info = ParamInfo(t, p, s, r.next().as_int())
        if feature == 2:
            info.ordinal = r.next().as_int()
            r.next()
            if i == 0:
                prefix = r.next().as_text()
            info.name = prefix + "." + r.next().as_text()
        params.append(info)
    return params, r.next().as_int()


def read_features(r):
    feature = r.next().as_int()
    return feature, (r.next().as_int() if feature in (1, 2) else None)


def item_python(it):
    """A row or output item as a plain value: None, int, float, Decimal, str, bytes
    (8-bit text stays bytes; the SQL empty string is '')."""
    if it.is_undefined:
        return UNDEFINED_VALUE
    if it.is_null:
        return None
    t = it.base_type
    if t in (codec.ITEM_ASCII, codec.ITEM_OREF_ASCII):
        return "" if it.data == b"\x00" else it.data
    if t in (codec.ITEM_UNICODE, codec.ITEM_OREF_UNICODE):
        return it.as_text()
    if t in (codec.ITEM_POSINT, codec.ITEM_NEGINT):
        return it.as_int()
    if t in (codec.ITEM_POSDECIMAL, codec.ITEM_NEGDECIMAL):
        m, e = it.as_decimal()
        return decimal.Decimal(m).scaleb(e)
    return it.as_double()


UNDEFINED_VALUE = "<undefined>"


def read_rows(r, width, fast_fields=None):
    """The rows from the reader's position to the end of the body; a fast-select row
    is one embedded list of fields."""
    if width < 1 and fast_fields is None:
        raise ProtocolFailure("rows of no columns")
    rows = []
    while not r.at_end():
        if fast_fields is not None:
            rows.append([item_python(f) for f in codec.split_items(r.next().data)])
        else:
            rows.append([item_python(r.next()) for _ in range(width)])
    return rows


class SqlConversation:
    """SQL requests over a logged-in RawClient, with the client's statement ids."""

    def __init__(self, client, features=32):
        self.c = client
        self.features = features      # the login's feature options
        self.last_id = 0

    def new_id(self):
        self.last_id += 1
        return self.last_id

    def send(self, letters, body=b"", statement=0):
        return self.c.send(letters, body, statement=statement)

    def reply(self, seq):
        return self.c.recv_reply(seq)

    def request(self, letters, body=b"", statement=0):
        return self.reply(self.send(letters, body, statement))

    def error_text(self, code, statement=0):
        m = self.request("OE", Encoder().integer(code), statement)
        return m.items()[0].as_text() if m.body else ""

    # Bodies of the requests, as the client writes them.
    @staticmethod
    def pp_body(sql, kinds=()):
        enc = Encoder()
        return enc.integer(1) + enc.text(sql) + parameter_info(kinds)

    @staticmethod
    def pq_body(params=(), timeout=0, rows=None):
        enc = Encoder()
        return parameter_block(rows or [list(params)], len(params) if rows is None else None) + \
            enc.integer(timeout) + enc.integer(0)

    @staticmethod
    def pu_body(rows):
        enc = Encoder()
        return enc.null() + enc.integer(0) + parameter_block(rows)

    def prepare(self, sql, kinds=()):
        sid = self.new_id()
        return sid, self.request("PP", self.pp_body(sql, kinds), sid)

    def execute_query(self, sid, params=()):
        return self.request("PQ", self.pq_body(params), sid)

    def direct_query(self, sql, params=(), kinds=None):
        """DQ: (id, metadata reply, rows reply or None)."""
        sid = self.new_id()
        kinds = placeholder_kinds(len(params)) if kinds is None else kinds
        seq = self.send("DQ", self.pp_body(sql, kinds) + self.pq_body(params), sid)
        first = self.reply(seq)
        return sid, first, (self.reply(seq) if first.type == 0 else None)

    def execute_update(self, sid, rows):
        return self.request("PU", self.pu_body(rows), sid)

    def direct_update(self, sql, rows=((),), kinds=None):
        sid = self.new_id()
        rows = [list(r) for r in rows]
        kinds = placeholder_kinds(len(rows[0])) if kinds is None else kinds
        return sid, self.request("DU", self.pp_body(sql, kinds) + self.pu_body(rows), sid)

    def run(self, sql, *params):
        """A statement on the update road (PP then PU); its update count."""
        sid, m = self.prepare(sql, placeholder_kinds(len(params)))
        assert m.type == 0, self.error_text(m.type)
        m = self.execute_update(sid, [list(params)])
        assert m.type == 0, self.error_text(m.type)
        return m.items()[-1].as_int()

    def query(self, sql, *params):
        """All rows of a query (PP, PQ, then FD while the code is 0)."""
        sid, m = self.prepare(sql, placeholder_kinds(len(params)))
        assert m.type == 0, self.error_text(m.type)
        r = codec.ListReader(m.body)
        feature, fields = read_features(r) if self.features & 3 else (0, None)
        cols = read_columns(r, feature)
        m = self.execute_query(sid, params)
        rows = []
        while True:
            assert m.type in (0, 100), self.error_text(m.type)
            rows += [[row[c.ordinal - 1] for c in cols] if feature == 1 else row
                     for row in read_rows(codec.ListReader(m.body), len(cols), fields)]
            if m.type == 100:
                return rows
            m = self.request("FD", b"", sid)

    def procedure(self, name):
        sid = self.new_id()
        return sid, self.request("SP", Encoder().text(name), sid)
