"""Server-side values and their list items.

A value is one of: int (64-bit), float (a double), Dec (a decimal exactly as
received), decimal.Decimal (a computed number), bytes (8-bit text as sent),
str (UTF-16 text), a server object, or UNDEF (an argument that was not given).
Keeping 8-bit text as bytes makes a value round-trip byte for byte.
"""

import decimal
import math
from collections import namedtuple

from . import codec
from .numtext import (CONTEXT, float_to_decimal, is_canonical_number, normalize_number,
                      plain_text, text_to_number)


class _Undefined:
    __slots__ = ()

    def __repr__(self):
        return "UNDEF"

    def __bool__(self):
        return False


UNDEF = _Undefined()

Dec = namedtuple("Dec", "mantissa exponent")


class ServerError(Exception):
    """A failure that goes back to the client as an error status and text."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


# Native-call error statuses (the reply's type field is 0xCA00 plus the status).
ST_UNDEFINED = 1009
ST_SUBSCRIPT = 5001
ST_CLASS = 5002
ST_METHOD = 5003
ST_PROPERTY = 5004
ST_OREF = 5005
ST_NOROUTINE = 5006
ST_NOLINE = 5007
ST_TIMEOUT = 5008
ST_COMMAND = 5009
ST_PARAMETER = 5010
ST_GLOBALREF = 5011
ST_FUNCTION = 5012
ST_PROTOCOL = 5013
ST_THROW = 5014
ST_ILLEGAL = 5015
ST_MAXNUMBER = 5016
ST_INTERNAL = 5099


class OrefText(str):
    """An object-reference item's text before it is resolved to an object."""


def decode_value(it, locale):
    """The value of one item; object references come back as OrefText."""
    if it.is_undefined:
        return UNDEF
    if it.is_null:
        return b""
    t = it.base_type
    if t == codec.ITEM_ASCII:
        return it.data
    if t == codec.ITEM_UNICODE:
        return it.as_text(locale)
    if t in (codec.ITEM_POSINT, codec.ITEM_NEGINT):
        return it.as_int()
    if t in (codec.ITEM_POSDECIMAL, codec.ITEM_NEGDECIMAL):
        return Dec(*it.as_decimal())
    if t in (codec.ITEM_DOUBLE, codec.ITEM_COMPACT_DOUBLE):
        return it.as_double()
    if t in (codec.ITEM_OREF_ASCII, codec.ITEM_OREF_UNICODE):
        return OrefText(it.as_text(locale))
    raise codec.CodecError("item type %d" % t)


def to_number(v, locale=0):
    """Numeric value: a float stays a float, everything else a Decimal."""
    if v is UNDEF or v is None:
        return decimal.Decimal(0)
    if isinstance(v, bool):
        return decimal.Decimal(int(v))
    if isinstance(v, int):
        return decimal.Decimal(v)
    if isinstance(v, float):
        return v
    if isinstance(v, Dec):
        return CONTEXT.scaleb(decimal.Decimal(v.mantissa), v.exponent)
    if isinstance(v, decimal.Decimal):
        return v
    if isinstance(v, (bytes, bytearray, str)):
        d = text_to_number(v if isinstance(v, str) else codec.decode_8bit(v, locale))
        if d.adjusted() > MAX_MAGNITUDE:
            raise ServerError(ST_MAXNUMBER, "<MAXNUMBER>")
        return d if d.adjusted() >= -MAX_MAGNITUDE else decimal.Decimal(0)
    raise ServerError(ST_ILLEGAL, "<ILLEGAL VALUE> object used as a number")


MAX_MAGNITUDE = 400   # decimal digits; beyond it a number from text is refused


def add_numbers(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return float(a) + float(b)
    return normalize_number(CONTEXT.add(a, b))


def to_text(v, locale=0):
    if v is UNDEF or v is None:
        return ""
    if isinstance(v, bool):
        return str(int(v))
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "NAN"
        if math.isinf(v):
            return "INF" if v > 0 else "-INF"
        return plain_text(float_to_decimal(v))
    if isinstance(v, Dec):
        return plain_text(to_number(v))
    if isinstance(v, decimal.Decimal):
        return plain_text(v)
    if isinstance(v, (bytes, bytearray)):
        return codec.decode_8bit(v, locale)
    if isinstance(v, str):
        return str(v)
    oref = getattr(v, "oref_text", None)
    if oref is not None:
        return oref
    raise ServerError(ST_ILLEGAL, "<ILLEGAL VALUE>")


# ---------------------------------------------------------------------------
# Subscripts: numbers sort before strings, numbers by value, strings by code point.

NUMBER, STRING = 0, 1


def subscript_key(v, locale=0, allow_empty=False):
    if isinstance(v, (bool, int)):
        return (NUMBER, decimal.Decimal(int(v)))
    if isinstance(v, float):
        if math.isnan(v) or math.isinf(v):
            raise ServerError(ST_SUBSCRIPT, "<SUBSCRIPT> %s" % to_text(v))
        return (NUMBER, float_to_decimal(v).normalize(CONTEXT))
    if isinstance(v, (Dec, decimal.Decimal)):
        return (NUMBER, to_number(v).normalize(CONTEXT))
    if isinstance(v, (bytes, bytearray, str)) and not isinstance(v, OrefText):
        text = to_text(v, locale)
        if is_canonical_number(text):
            return (NUMBER, CONTEXT.create_decimal(text).normalize(CONTEXT))
        if not text and not allow_empty:
            raise ServerError(ST_SUBSCRIPT, "<SUBSCRIPT> null subscript")
        # str compares by code point; UTF-16 pairs were joined when decoded.
        return (STRING, text)
    if v is UNDEF:
        raise ServerError(ST_SUBSCRIPT, "<SUBSCRIPT> undefined subscript")
    raise ServerError(ST_SUBSCRIPT, "<SUBSCRIPT> object as subscript")


def key_text(key):
    kind, val = key
    return plain_text(val) if kind == NUMBER else val


def format_reference(name, keys):
    ref = "^" + name
    if keys:
        parts = []
        for kind, val in keys:
            if kind == NUMBER:
                parts.append(plain_text(val))
            else:
                parts.append('"' + val.replace('"', '""') + '"')
        ref += "(" + ",".join(parts) + ")"
    return ref
