"""List items and message headers of the VORN wire protocol, written from the
server's side.

Every decoder checks offsets against the end of the list it walks and raises
CodecError for bytes it cannot read; nothing here trusts a peer's lengths.
"""

import struct
import threading
from dataclasses import dataclass

# Item type bytes.
ITEM_NONE = 0
ITEM_ASCII = 1
ITEM_UNICODE = 2
ITEM_POSINT = 4
ITEM_NEGINT = 5
ITEM_POSDECIMAL = 6
ITEM_NEGDECIMAL = 7
ITEM_DOUBLE = 8
ITEM_COMPACT_DOUBLE = 9
ITEM_OREF_ASCII = 25
ITEM_OREF_UNICODE = 26
ITEM_UNDEFINED = 0xFF          # what the reader reports for the one-byte item 01
ITEM_PASS_BY_REFERENCE = 0x20  # added to the type byte of a by-reference argument

WIRE_TYPES = frozenset({0, 1, 2, 4, 5, 6, 7, 8, 9, 25, 26})

HEADER_SIZE = 14
SYSIO_OP_BASE = 0xC240
SYSIO_STATUS_BASE = 0xCA00
MORE_PARTS_BIT = 0x80000000

NULL_ITEM = b"\x02\x01"
UNDEFINED_ITEM = b"\x01"
SQL_EMPTY_ITEM = b"\x03\x01\x00"


class CodecError(ValueError):
    """Bytes that are not a well-formed list item or header."""


class ProtocolViolation(CodecError):
    """Bytes a server refuses although it can read them (strict mode)."""


class _Policy(threading.local):
    """How the current thread's session treats forms a server would refuse: strict
    (refuse them) or lenient (read them as before); both record them. Forms the
    protocol allows but the client's writers never produce are only counted."""

    strict = True

    def record(self, text):
        pass

    def record_unusual(self, text):
        pass


policy = _Policy()


def violation(text):
    """A form a server refuses: recorded; raises ProtocolViolation unless lenient."""
    policy.record(text)
    if policy.strict:
        raise ProtocolViolation(text)


def unusual(text):
    """A form the protocol allows but no client writer produces: counted, accepted."""
    policy.record_unusual(text)


# ---------------------------------------------------------------------------
# Character sets: the handshake names and the code page of each locale.

LOCALE_UNICODE = 0

CHARSET_NAMES = {
    "UNICODE": 0, "ASCII": 1, "CP866": 34, "CP874": 35, "CP1250": 36,
    "CP1251": 37, "CP1252": 38, "CP1253": 39, "CP1255": 41, "CP1256": 42,
    "CP1257": 43, "Latin1": 24, "Latin2": 25, "Latin3": 26, "Latin7": 30,
    "Latin9": 32, "LatinA": 19, "LatinC": 20, "LatinG": 21, "LatinH": 22,
    "LatinT": 23,
}
LOCALE_NAMES = {v: k for k, v in CHARSET_NAMES.items()}

LOCALE_CODECS = {
    0: "latin-1", 1: "ascii", 34: "cp866", 35: "cp874", 36: "cp1250",
    37: "cp1251", 38: "cp1252", 39: "cp1253", 41: "cp1255", 42: "cp1256",
    43: "cp1257", 24: "latin-1", 25: "iso8859-2", 26: "iso8859-3",
    30: "iso8859-13", 32: "iso8859-15", 19: "iso8859-6", 20: "iso8859-5",
    21: "iso8859-7", 22: "iso8859-8", 23: "tis-620",
}


def locale_codec(locale):
    try:
        return LOCALE_CODECS[locale]
    except KeyError:
        raise CodecError("character set %d not supported" % locale) from None


def decode_8bit(data, locale):
    """8-bit server text as a str. A byte the code page lacks is a violation (a
    lenient server reads it as U+FFFD)."""
    try:
        return bytes(data).decode(locale_codec(locale))
    except UnicodeDecodeError as e:
        violation("8-bit text with byte %02X, which character set %d lacks" % (e.object[e.start], locale))
        return bytes(data).decode(locale_codec(locale), errors="replace")


def narrow(text, locale, missing=0):
    """str into the locale's code page, one byte per character, `missing` for
    a character the code page cannot hold."""
    codec = locale_codec(locale)
    out = bytearray()
    for ch in text:
        try:
            out += ch.encode(codec)
        except UnicodeEncodeError:
            out.append(missing)
    return bytes(out)


def utf16_units(text):
    data = text.encode("utf-16-le", errors="surrogatepass")
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


def units_to_str(units):
    data = struct.pack("<%dH" % len(units), *units)
    return data.decode("utf-16-le", errors="surrogatepass")


# ---------------------------------------------------------------------------
# Reading items.

@dataclass
class Item:
    type: int          # the type byte as sent (ITEM_UNDEFINED for 01)
    data: bytes
    is_null: bool
    offset: int        # where the item starts in the list
    end: int           # offset just past it

    @property
    def by_reference(self):
        t = self.type
        return (t != ITEM_UNDEFINED and t >= ITEM_PASS_BY_REFERENCE
                and (t - ITEM_PASS_BY_REFERENCE) in WIRE_TYPES)

    @property
    def base_type(self):
        return self.type - ITEM_PASS_BY_REFERENCE if self.by_reference else self.type

    @property
    def is_undefined(self):
        return self.type == ITEM_UNDEFINED

    # --- typed views --------------------------------------------------------

    def as_int(self):
        t = self.base_type
        if self.is_null:
            violation("null item where an integer belongs")
            return 0
        if t not in (ITEM_POSINT, ITEM_NEGINT):
            raise CodecError("item of type %d is not an integer" % t)
        return _le_signed(self.data, t == ITEM_NEGINT)

    def as_decimal(self):
        """(mantissa, exponent)."""
        t = self.base_type
        if t not in (ITEM_POSDECIMAL, ITEM_NEGDECIMAL):
            raise CodecError("item of type %d is not a decimal" % t)
        if not self.data:
            raise CodecError("decimal item without exponent byte")
        exponent = struct.unpack("<b", self.data[:1])[0]
        return _le_signed(self.data[1:], t == ITEM_NEGDECIMAL), exponent

    def as_double(self):
        t = self.base_type
        if t not in (ITEM_DOUBLE, ITEM_COMPACT_DOUBLE):
            raise CodecError("item of type %d is not a double" % t)
        n = len(self.data)
        if n == 0:
            return 0.0
        if n == 8:
            return struct.unpack("<d", self.data)[0]
        if n > 8:
            raise CodecError("double item longer than 8 bytes")
        word = int.from_bytes(self.data, "little") << (8 * (8 - n))
        if t == ITEM_COMPACT_DOUBLE:
            return struct.unpack("<d", word.to_bytes(8, "little"))[0]
        return struct.unpack("<f", (word >> 32).to_bytes(4, "little"))[0]

    def as_text(self, locale=LOCALE_UNICODE):
        t = self.base_type
        if self.is_null or self.is_undefined:
            return ""
        if t in (ITEM_ASCII, ITEM_OREF_ASCII):
            return decode_8bit(self.data, locale)
        if t in (ITEM_UNICODE, ITEM_OREF_UNICODE):
            return _checked_utf16(self.data).decode("utf-16-le", errors="surrogatepass")
        raise CodecError("item of type %d is not text" % t)

    def text_units(self, checked=True):
        """The code units of a text item: UTF-16 units, or the bytes of an 8-bit item.
        Unchecked, surrogates may stand anywhere (a scrambled credential)."""
        t = self.base_type
        if self.is_null or self.is_undefined:
            return []
        if t in (ITEM_UNICODE, ITEM_OREF_UNICODE):
            data = _checked_utf16(self.data) if checked else self.data[:len(self.data) & ~1]
            return list(struct.unpack("<%dH" % (len(data) // 2), data))
        if t in (ITEM_ASCII, ITEM_OREF_ASCII):
            return list(self.data)
        raise CodecError("item of type %d is not text" % t)


def _checked_utf16(data):
    """The whole UTF-16 units of an item's data. An odd last byte (which readers
    ignore) and a lone low surrogate are counted; a high surrogate without its low
    one is a violation."""
    if len(data) % 2:
        unusual("UTF-16 item of odd length %d" % len(data))
        data = data[:-1]
    try:
        data.decode("utf-16-le")
        return data
    except UnicodeDecodeError:
        pass
    units = struct.unpack("<%dH" % (len(data) // 2), data)
    for i, u in enumerate(units):
        if 0xD800 <= u <= 0xDBFF:
            if i + 1 == len(units) or not 0xDC00 <= units[i + 1] <= 0xDFFF:
                violation("UTF-16 text with a lone high surrogate at unit %d" % i)
        elif 0xDC00 <= u <= 0xDFFF and (i == 0 or not 0xD800 <= units[i - 1] <= 0xDBFF):
            unusual("UTF-16 text with a lone low surrogate at unit %d" % i)
    return data


def _le_signed(data, ones):
    if len(data) > 8:
        raise CodecError("number item longer than 8 bytes")
    pad = (b"\xff" if ones else b"\x00") * (8 - len(data))
    return int.from_bytes(bytes(data) + pad, "little", signed=True)


def read_item(buf, offset, end):
    """Decode the item at offset; every length is checked against end."""
    if offset >= end:
        raise CodecError("no item at offset %d" % offset)
    b = buf[offset]
    if b == 1:
        return Item(ITEM_UNDEFINED, b"", True, offset, offset + 1)
    if b >= 2:
        stop = offset + b
        if stop > end:
            raise CodecError("item at offset %d runs past the end of the list" % offset)
        t = buf[offset + 1]
        data = bytes(buf[offset + 2:stop])
        base = t - ITEM_PASS_BY_REFERENCE if (
            t >= ITEM_PASS_BY_REFERENCE and t - ITEM_PASS_BY_REFERENCE in WIRE_TYPES) else t
        is_null = base == ITEM_NONE or (base == ITEM_ASCII and b == 2)
        return Item(t, data, is_null, offset, stop)
    if offset + 3 > end:
        raise CodecError("truncated length at offset %d" % offset)
    m = buf[offset + 1] | (buf[offset + 2] << 8)
    if m != 0:
        head, length = 3, m
    else:
        if offset + 7 > end:
            raise CodecError("truncated length at offset %d" % offset)
        length = struct.unpack_from("<I", buf, offset + 3)[0]
        if length == 0:
            raise CodecError("seven-byte item of length 0 at offset %d" % offset)
        head = 7
    stop = offset + head + length
    if stop > end:
        raise CodecError("item at offset %d runs past the end of the list" % offset)
    t = buf[offset + head]
    return Item(t, bytes(buf[offset + head + 1:stop]), False, offset, stop)


class ListReader:
    """Walks the items of an encoded list in order."""

    def __init__(self, buf, start=0, end=None):
        self.buf = buf
        self.pos = start
        self.end = len(buf) if end is None else end
        if not 0 <= self.pos <= self.end <= len(buf):
            raise CodecError("list bounds outside the buffer")

    def at_end(self):
        return self.pos >= self.end

    def next(self):
        it = read_item(self.buf, self.pos, self.end)
        self.pos = it.end
        return it

    def next_or_none(self):
        return None if self.at_end() else self.next()

    def raw(self, n):
        """n bytes without item framing (the handshake reply's fixed fields)."""
        if n < 0 or self.pos + n > self.end:
            raise CodecError("fewer than %d bytes left" % n)
        data = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return data

    def items(self):
        while not self.at_end():
            yield self.next()


def split_items(buf):
    return list(ListReader(buf).items())


# ---------------------------------------------------------------------------
# Message header.

@dataclass
class Header:
    length: int
    sequence: int
    statement: int   # all 32 bits as sent
    type: int        # 16-bit message type, sysio code or reply status

    @property
    def more_parts(self):
        return bool(self.statement & MORE_PARTS_BIT)

    @property
    def statement_id(self):
        return self.statement & 0x7FFFFFFF

    @property
    def letters(self):
        return type_letters(self.type)

    def pack(self):
        return pack_header(self.length, self.sequence, self.statement, self.type)


def pack_header(length, sequence, statement, msg_type):
    return struct.pack("<IIIH", length & 0xFFFFFFFF, sequence & 0xFFFFFFFF,
                       statement & 0xFFFFFFFF, msg_type & 0xFFFF)


def unpack_header(data):
    if len(data) != HEADER_SIZE:
        raise CodecError("a message header is %d bytes" % HEADER_SIZE)
    return Header(*struct.unpack("<IIIH", data))


def type_code(letters):
    """"HS" -> 0x5348: the first letter in the low byte."""
    b = letters.encode("ascii")
    if len(b) != 2:
        raise ValueError("a message type is two letters")
    return b[0] | (b[1] << 8)


def type_letters(code):
    lo, hi = code & 0xFF, code >> 8
    if 0x20 < lo < 0x7F and 0x20 < hi < 0x7F:
        return chr(lo) + chr(hi)
    return None


def sysio_type(native_code):
    return (native_code + SYSIO_OP_BASE) & 0xFFFF


def sysio_status_type(status):
    return (status + SYSIO_STATUS_BASE) & 0xFFFF


def signed32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v
