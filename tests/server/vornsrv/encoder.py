"""The items the server writes, from the item forms of the wire protocol.

    enc = Encoder(locale=0, compact_double=False)          # canonical forms
    enc = Encoder(locale=0, compact_double=True, seed=7)    # varied forms, reproducible

A canonical encoder writes every item the way a writer must: the shortest length
prefix, integers and mantissas in the fewest bytes the integer rule allows, 8-bit text
when every character fits, compact doubles as short as they go. A varied encoder
(given a seed) picks, item by item, any of the forms a reader must accept for the
same value, so a peer's readers meet more than one writer's choices:

- one-, three- or seven-byte length prefixes (never on an item whose one-byte form
  is null, type 0 or the empty 8-bit text: the longer forms are never null);
- integers and decimal mantissas in more bytes than they need (up to 8);
- decimals with redundant mantissa digits (mantissa times 10^k, exponent minus k);
- text of code points up to U+00FF as UTF-16 on a Unicode server;
- with compact doubles: a float-sized double as a float or as a double, with fewer
  low zero bytes dropped than possible.

Numbers are exact: a decimal goes as mantissa and exponent unchanged when both fit
the item (a signed 64-bit mantissa, an exponent from -128 to 127); otherwise trailing
zeros move into the exponent, and only a value that still does not fit is rounded
(half away from zero) to the digits the item can hold. A value beyond the largest
decimal item raises EncodeError.

Every method returns the bytes of one item (`value` of an array-like server value is
not supported: a caller writes the elements one after the other).
"""

import decimal
import math
import random
import struct

from . import codec
from .numtext import INT64_MAX, INT64_MIN

_MASK64 = (1 << 64) - 1

NULL = b"\x02\x01"          # the null item, also the empty 8-bit text
UNDEFINED = b"\x01"         # no value at all
SQL_EMPTY = b"\x03\x01\x00"  # the SQL empty string: 8-bit text of one zero byte


class EncodeError(ValueError):
    """A value that no item can carry."""


def _fits(v):
    return INT64_MIN <= v <= INT64_MAX


def int_length(v):
    """Bytes of an integer item (or a decimal's mantissa): 0 for 0 and -1, else the
    fewest that keep the sign rule (a positive value's top stored bit is clear)."""
    if v == 0 or v == -1:
        return 0
    if v > 0:
        k = 1
        while k < 8 and v >= 1 << (8 * k - 1):
            k += 1
        return k
    k = 1
    while k < 8 and v < -(1 << (8 * k)):
        k += 1
    return k


def _round_drop(m, k):
    """m / 10^k rounded half away from zero (k >= 0)."""
    if k == 0:
        return m
    q = (abs(m) + 5 * 10 ** (k - 1)) // 10 ** k
    return -q if m < 0 else q


def fit_decimal(mantissa, exponent):
    """(mantissa, exponent) that a decimal item can carry for the same value:
    exact when it can be, else rounded to the digits that fit. (0, 0) for zero."""
    m, e = int(mantissa), int(exponent)
    if m == 0:
        return 0, 0
    while not _fits(m) and m % 10 == 0:
        m //= 10
        e += 1
    drop = max(0, -128 - e)
    while not _fits(_round_drop(m, drop)):
        drop += 1
    m, e = _round_drop(m, drop), e + drop
    if m == 0:
        return 0, 0
    if e > 127:
        m *= 10 ** (e - 127)
        if not _fits(m):
            raise EncodeError("number beyond the decimal item's range")
        e = 127
    return m, e


def _decimal_parts(value):
    """(mantissa, exponent) of a Decimal, int or pair; None for NaN and infinities."""
    if isinstance(value, tuple):
        return int(value[0]), int(value[1])
    if isinstance(value, int):
        return value, 0
    if not isinstance(value, decimal.Decimal):
        value = decimal.Decimal(value)
    if not value.is_finite():
        return None
    sign, digits, exp = value.as_tuple()
    m = int("".join(map(str, digits)) or "0")
    return (-m if sign else m), exp


def mark_by_reference(item):
    """The same item with 0x20 added to its type byte (the undefined item has none)."""
    b = bytearray(item)
    if not b or b[0] == 1:
        return bytes(b)
    if b[0] >= 2:
        at = 1
    elif b[1] == 0 and b[2] == 0:
        at = 7
    else:
        at = 3
    b[at] = (b[at] + codec.ITEM_PASS_BY_REFERENCE) & 0xFF
    return bytes(b)


class Encoder:
    def __init__(self, locale=codec.LOCALE_UNICODE, compact_double=False, seed=None):
        self.locale = locale
        self.compact_double = compact_double
        self.seed = seed
        self.rng = None if seed is None else random.Random(seed)

    @property
    def varied(self):
        return self.rng is not None

    def _vary(self):
        """True when a varied encoder takes another legal form this time."""
        return self.rng is not None and self.rng.random() < 0.5

    # --- framing ------------------------------------------------------------------

    def item(self, item_type, data=b""):
        """One item of this type byte and data, with the prefix a writer chooses
        (or, varied, any prefix that reads back as the same item)."""
        n = len(data)
        if n + 1 > 0xFFFFFFFF:
            raise EncodeError("item too long")
        if n == 0 and item_type == codec.ITEM_NONE:
            return UNDEFINED
        forms = [f for f, limit in ((1, 253), (3, 65534), (7, 0xFFFFFFFE)) if n <= limit]
        form = forms[0]
        null_in_short_form = item_type == codec.ITEM_NONE or (n == 0 and item_type == codec.ITEM_ASCII)
        if self.rng is not None and not null_in_short_form:
            form = self.rng.choice(forms)
        if form == 1:
            head = bytes((n + 2, item_type))
        elif form == 3:
            head = b"\x00" + struct.pack("<H", n + 1) + bytes((item_type,))
        else:
            head = b"\x00\x00\x00" + struct.pack("<I", n + 1) + bytes((item_type,))
        return head + bytes(data)

    def null(self):
        return NULL

    def undefined(self):
        return UNDEFINED

    def sql_empty(self):
        return self.item(codec.ITEM_ASCII, b"\x00")

    # --- numbers --------------------------------------------------------------------

    def _length(self, v):
        k = int_length(v)
        if self._vary():
            k = self.rng.randint(k, 8)
        return k

    def integer(self, v):
        v = int(v)
        if not _fits(v):
            raise EncodeError("integer outside 64 bits")
        k = self._length(v)
        t = codec.ITEM_POSINT if v >= 0 else codec.ITEM_NEGINT
        return self.item(t, (v & _MASK64).to_bytes(8, "little")[:k])

    def decimal(self, value):
        """A decimal item of a Decimal, an int or a (mantissa, exponent) pair; zero is
        the integer 0, NaN and the infinities are double items."""
        parts = _decimal_parts(value)
        if parts is None:
            bits = 0x7FF0000000000000 if value.is_infinite() else 0x7FF8000000000000
            if value.is_signed():
                bits |= 1 << 63
            return self.item(codec.ITEM_DOUBLE, bits.to_bytes(8, "little"))
        m, e = fit_decimal(*parts)
        if m == 0:
            return self.integer(0)
        if self._vary():
            extra = 0
            while extra < 18 and e - extra - 1 >= -128 and _fits(m * 10 ** (extra + 1)):
                extra += 1
            k = self.rng.randint(0, extra)
            m, e = m * 10 ** k, e - k
        k = self._length(m)
        t = codec.ITEM_POSDECIMAL if m > 0 else codec.ITEM_NEGDECIMAL
        return self.item(t, bytes((e & 0xFF,)) + (m & _MASK64).to_bytes(8, "little")[:k])

    def number(self, value):
        """A computed number: an integer item when it is whole and fits 64 bits, else a
        decimal item (floats stay doubles)."""
        if isinstance(value, float):
            return self.double(value)
        if isinstance(value, int):
            return self.integer(value) if _fits(value) else self.decimal(value)
        if not isinstance(value, decimal.Decimal):
            value = decimal.Decimal(value)
        if value.is_finite() and value == value.to_integral_value() and value.adjusted() < 19:
            i = int(value)
            if _fits(i):
                return self.integer(i)
        return self.decimal(value)

    def double(self, d):
        d = float(d)
        whole = struct.pack("<d", d)
        if not self.compact_double:
            return self.item(codec.ITEM_DOUBLE, whole)
        single = None
        if not math.isnan(d):
            try:
                packed = struct.pack("<f", d)
                if struct.unpack("<f", packed)[0] == d:
                    single = packed
            except OverflowError:
                pass
        # (type, payload) pairs; the low zero bytes of a payload may go.
        forms = [(codec.ITEM_DOUBLE, single)] if single is not None else []
        forms.append((codec.ITEM_COMPACT_DOUBLE, whole))
        if self.rng is None:
            t, payload = forms[0]
            return self.item(t, payload.lstrip(b"\x00"))
        t, payload = self.rng.choice(forms)
        if t == codec.ITEM_DOUBLE and self._vary():
            return self.item(t, whole)            # a float-sized value as a whole double
        droppable = len(payload) - len(payload.lstrip(b"\x00"))
        return self.item(t, payload[self.rng.randint(0, droppable):])

    # --- text -----------------------------------------------------------------------

    def text(self, s, oref=False):
        """A str: 8-bit when the server's character set holds every character (a Unicode
        server: up to U+00FF), else UTF-16 on a Unicode server, else narrowed into the
        code page with '?' for what it lacks."""
        t8 = codec.ITEM_OREF_ASCII if oref else codec.ITEM_ASCII
        if not s:
            return self.item(t8)
        if self.locale == codec.LOCALE_UNICODE:
            if max(map(ord, s)) <= 0xFF and not self._vary():
                return self.item(t8, s.encode("latin-1"))
            return self.utf16(s, oref)
        return self.item(t8, codec.narrow(s, self.locale, missing=ord("?")))

    def utf16(self, s, oref=False):
        t16 = codec.ITEM_OREF_UNICODE if oref else codec.ITEM_UNICODE
        return self.item(t16, s.encode("utf-16-le", errors="surrogatepass"))

    def bytes8(self, data, oref=False):
        """8-bit text or raw bytes as they are (type 1, or 25 for an object reference)."""
        return self.item(codec.ITEM_OREF_ASCII if oref else codec.ITEM_ASCII, bytes(data))

    def embedded(self, items):
        """An embedded list: an 8-bit item whose data are the encoded items."""
        return self.item(codec.ITEM_ASCII, bytes(items))

    # --- server values ------------------------------------------------------------------

    def value(self, v, oref_text=None):
        """The item of a server value (see values.py); oref_text(obj) gives the
        object-reference text of a server object."""
        from .values import UNDEF, Dec, OrefText
        if v is UNDEF:
            return UNDEFINED
        if v is None:
            return NULL
        if isinstance(v, bool):
            return self.integer(int(v))
        if isinstance(v, int):
            return self.number(v)
        if isinstance(v, float):
            return self.double(v)
        if isinstance(v, Dec):
            return self.decimal((v.mantissa, v.exponent))
        if isinstance(v, decimal.Decimal):
            return self.number(v)
        if isinstance(v, (bytes, bytearray)):
            return self.bytes8(v)
        if isinstance(v, str):
            return self.text(v, oref=isinstance(v, OrefText))
        if oref_text is not None:
            return self.text(oref_text(v), oref=True)
        raise TypeError("no item for %r" % (v,))

    def values(self, *vs):
        return b"".join(self.value(v) for v in vs)
