"""List items and message headers of the VORN wire protocol, written from the
server's side.

Every decoder checks offsets against the end of the list it walks and raises
CodecError for bytes it cannot read; nothing here trusts a peer's lengths.
"""

import math
import struct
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

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1

NULL_ITEM = b"\x02\x01"
UNDEFINED_ITEM = b"\x01"
SQL_EMPTY_ITEM = b"\x03\x01\x00"


class CodecError(ValueError):
    """Bytes that are not a well-formed list item or header."""


class DecimalError(CodecError):
    """A decimal that cannot be written; code is the client's error number for it."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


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
    """8-bit server text as a str; bytes the code page lacks become U+FFFD."""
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
# Writing items.

def prefix(data_length, item_type):
    """Length prefix and type byte for data_length bytes, shortest form."""
    if data_length < 0:
        raise CodecError("negative item length")
    if data_length + 1 <= 254:
        if data_length == 0 and item_type == ITEM_NONE:
            return UNDEFINED_ITEM
        return bytes((data_length + 2, item_type))
    if data_length + 1 <= 0xFFFF:
        return b"\x00" + struct.pack("<H", data_length + 1) + bytes((item_type,))
    if data_length + 1 > 0xFFFFFFFF:
        raise CodecError("item too long")
    return b"\x00\x00\x00" + struct.pack("<I", data_length + 1) + bytes((item_type,))


def item(item_type, data=b""):
    return prefix(len(data), item_type) + bytes(data)


def pos_int_length(v):
    for k, limit in enumerate((1 << 7, 1 << 15, 1 << 23, 1 << 31,
                               1 << 39, 1 << 47, 1 << 55), start=1):
        if v < limit:
            return k
    return 8


def neg_int_length(v):
    if v == -1:
        return 0
    for k, limit in enumerate((1 << 8, 1 << 16, 1 << 24, 1 << 32,
                               1 << 40, 1 << 48, 1 << 56), start=1):
        if v >= -limit:
            return k
    return 8


def int_item(v):
    v = int(v)
    if not INT64_MIN <= v <= INT64_MAX:
        raise CodecError("integer outside 64 bits")
    if v >= 0:
        k, t = pos_int_length(v), ITEM_POSINT
        if v == 0:
            k = 0
    else:
        k, t = neg_int_length(v), ITEM_NEGINT
    raw = (v & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")[:k]
    return bytes((k + 2, t)) + raw


def _parse_leading(text):
    """strtoll-like: (value, saw_digits); value is unbounded, the caller checks range."""
    i, n = 0, len(text)
    while i < n and text[i] in " \t\n\r\f\v":
        i += 1
    sign = 1
    if i < n and text[i] in "+-":
        sign = -1 if text[i] == "-" else 1
        i += 1
    start = i
    while i < n and "0" <= text[i] <= "9":
        i += 1
    if i == start:
        return 0, False
    return sign * int(text[start:i]), True


def _fits(v):
    return INT64_MIN <= v <= INT64_MAX


_SPECIAL_DOUBLES = {
    "NAN": b"\x00\x00\x00\x00\x00\x00\xf8\x7f",
    "-NAN": b"\x00\x00\x00\x00\x00\x00\xf8\xff",
    "INF": b"\x00\x00\x00\x00\x00\x00\xf0\x7f",
    "-INF": b"\x00\x00\x00\x00\x00\x00\xf0\xff",
}


def decimal_item(digits, exponent):
    """A decimal item from digit text (optional '-', digits, no point) and a
    power-of-ten exponent, rounded to 19 digits and an exponent byte."""
    negative = digits.startswith("-")
    away = -1 if negative else 1
    limit = 20 if negative else 19
    length = len(digits)
    kept = min(length, limit)
    e = exponent + (length - kept)
    mantissa, ok = _parse_leading(digits[:kept])
    if not ok:
        special = _SPECIAL_DOUBLES.get(digits)
        if special is not None:
            return b"\x0a\x08" + special
        raise DecimalError(1019, "Received non numeric value while converting to decimal")
    moved = mantissa
    if kept < length and digits[kept] >= "5":
        moved = mantissa + away
    if not _fits(mantissa) or not _fits(moved):
        kept -= 1
        mantissa, _ = _parse_leading(digits[:kept])
        if digits[kept] >= "5":
            mantissa += away
        e += 1
    else:
        mantissa = moved
    if e > 127:
        if kept == limit:
            raise DecimalError(1022, "")
        k = e - 127
        if k > limit - kept:
            raise DecimalError(1022, "")
        mantissa *= 10 ** k
        if not _fits(mantissa):
            raise DecimalError(1022, "")
        e = 127
    elif e < -128:
        x = -128 - e
        rest = digits[:kept - x] if kept - x > 0 else ""
        if rest in ("", "-"):
            mantissa = 0
        else:
            mantissa, _ = _parse_leading(rest)
        if x <= kept and digits[kept - x] >= "5":
            mantissa += away
        e = -128
    if mantissa == 0:
        return int_item(0)
    if mantissa > 0:
        k, t = pos_int_length(mantissa), ITEM_POSDECIMAL
    else:
        k, t = neg_int_length(mantissa), ITEM_NEGDECIMAL
    raw = (mantissa & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")[:k]
    return bytes((k + 3, t, e & 0xFF)) + raw


def double_item(d, compact=False):
    d = float(d)
    if not compact:
        return b"\x0a\x08" + struct.pack("<d", d)
    single = None
    if not math.isnan(d):
        try:
            packed = struct.pack("<f", d)
            if struct.unpack("<f", packed)[0] == d:
                single = packed
        except OverflowError:
            pass
    if single is not None:
        payload, t = single, ITEM_DOUBLE
    else:
        payload, t = struct.pack("<d", d), ITEM_COMPACT_DOUBLE
    payload = payload.lstrip(b"\x00")
    return item(t, payload)


def float_item(f, compact=False):
    packed = struct.pack("<f", f)
    if not compact:
        return b"\x06\x08" + packed
    if struct.unpack("<f", packed)[0] == 0.0:
        return b"\x02\x08"
    drop = 0
    while drop < 2 and packed[drop] == 0:
        drop += 1
    return item(ITEM_DOUBLE, packed[drop:])


def bytes_item(data, oref=False):
    return item(ITEM_OREF_ASCII if oref else ITEM_ASCII, bytes(data))


def text_item(text, locale=LOCALE_UNICODE, oref=False):
    """A str as the client's wide writer sends it: 8-bit when the server's
    character set allows, else UTF-16 (Unicode server) or narrowed."""
    t8 = ITEM_OREF_ASCII if oref else ITEM_ASCII
    if not text:
        return item(t8)
    if locale == LOCALE_UNICODE:
        if max(map(ord, text)) <= 0xFF:
            return item(t8, text.encode("latin-1"))
        t16 = ITEM_OREF_UNICODE if oref else ITEM_UNICODE
        return item(t16, text.encode("utf-16-le", errors="surrogatepass"))
    if max(map(ord, text)) <= 0x7F:
        return item(t8, text.encode("ascii"))
    return item(t8, narrow(text, locale))


def utf16_item(text, oref=False):
    t16 = ITEM_OREF_UNICODE if oref else ITEM_UNICODE
    return item(t16, text.encode("utf-16-le", errors="surrogatepass"))


def mark_by_reference(encoded):
    """The same item with ITEM_PASS_BY_REFERENCE added to its type byte."""
    b = bytearray(encoded)
    if not b or b[0] == 1:
        return bytes(b)
    if b[0] >= 2:
        at = 1
    elif b[1] == 0 and b[2] == 0:
        at = 7
    else:
        at = 3
    b[at] = (b[at] + ITEM_PASS_BY_REFERENCE) & 0xFF
    return bytes(b)


class ListWriter:
    """Appends items to a growing byte buffer."""

    def __init__(self, locale=LOCALE_UNICODE, compact_double=False):
        self.buffer = bytearray()
        self.locale = locale
        self.compact_double = compact_double

    def raw(self, data):
        self.buffer += data
        return self

    def null(self):
        return self.raw(NULL_ITEM)

    def undefined(self):
        return self.raw(UNDEFINED_ITEM)

    def integer(self, v):
        return self.raw(int_item(v))

    def decimal(self, digits, exponent):
        return self.raw(decimal_item(digits, exponent))

    def double(self, d):
        return self.raw(double_item(d, self.compact_double))

    def bytes8(self, data):
        return self.raw(bytes_item(data))

    def text(self, s, oref=False):
        return self.raw(text_item(s, self.locale, oref))

    def getvalue(self):
        return bytes(self.buffer)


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
            n = len(self.data) & ~1
            return self.data[:n].decode("utf-16-le", errors="surrogatepass")
        raise CodecError("item of type %d is not text" % t)

    def text_units(self, locale=LOCALE_UNICODE):
        """The code units of a text item as the client's wide writer produced
        them: UTF-16 units, or each byte mapped back through the code page."""
        t = self.base_type
        if self.is_null or self.is_undefined:
            return []
        if t in (ITEM_UNICODE, ITEM_OREF_UNICODE):
            n = len(self.data) // 2
            return list(struct.unpack("<%dH" % n, self.data[:2 * n]))
        if t in (ITEM_ASCII, ITEM_OREF_ASCII):
            if locale == LOCALE_UNICODE:
                return list(self.data)
            return [ord(c) for c in decode_8bit(self.data, locale)]
        raise CodecError("item of type %d is not text" % t)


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
