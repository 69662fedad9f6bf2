"""SQL types of the test server: declared column types to SQL type codes, row and
output values as items, parameter items as SQLite values, and the server's date and
time forms (day numbers, seconds of the day, encoded timestamps).

SQLite keeps a column's declared type as written; the first word decides the code,
"(p)" or "(p,s)" the precision and scale. A declared type the map does not know, and
an expression column (no declared type), fall back to VARCHAR with every value sent in
its own form (integers as integers, texts as texts), which the client reads as decoded.
"""

import datetime
import decimal
import re
from dataclasses import dataclass

from . import codec
from .values import Dec

# SQL type codes.
BIT, TINYINT, BIGINT, LONGVARBINARY, VARBINARY, BINARY, LONGVARCHAR = -7, -6, -5, -4, -3, -2, -1
CHAR, NUMERIC, DECIMAL, INTEGER, SMALLINT, FLOAT, DOUBLE, VARCHAR = 1, 2, 3, 4, 5, 6, 8, 12
TIMESTAMP, TIME_92, GUID, RESULT_SET = 11, 92, -11, -51
DATE, TIME, POSIXTIME = 1091, 1092, 1093

LONG_TYPES = (LONGVARCHAR, LONGVARBINARY)
BINARY_TYPES = (BINARY, VARBINARY, LONGVARBINARY)
INTEGER_TYPES = (TINYINT, BIGINT, INTEGER, SMALLINT)
DATE_TIME_TYPES = (DATE, TIME, POSIXTIME)

NULLABLE = 1
NULLABLE_UNKNOWN = 2

# First word of a declared type -> (code, default precision, default scale).
_WORDS = {
    "INTEGER": (INTEGER, 10, 0), "INT": (INTEGER, 10, 0), "MEDIUMINT": (INTEGER, 10, 0),
    "BIGINT": (BIGINT, 19, 0), "SMALLINT": (SMALLINT, 5, 0), "TINYINT": (TINYINT, 3, 0),
    "BIT": (BIT, 1, 0), "BOOLEAN": (BIT, 1, 0), "BOOL": (BIT, 1, 0),
    "DOUBLE": (DOUBLE, 15, 0), "REAL": (DOUBLE, 15, 0), "FLOAT": (FLOAT, 15, 0),
    "NUMERIC": (NUMERIC, 18, 0), "DECIMAL": (DECIMAL, 18, 0), "DEC": (DECIMAL, 18, 0),
    "MONEY": (DECIMAL, 19, 4),
    "CHAR": (CHAR, 1, 0), "CHARACTER": (CHAR, 1, 0), "NCHAR": (CHAR, 1, 0),
    "VARCHAR": (VARCHAR, 255, 0), "VARCHAR2": (VARCHAR, 255, 0), "NVARCHAR": (VARCHAR, 255, 0),
    "TEXT": (VARCHAR, 32767, 0), "STRING": (VARCHAR, 32767, 0),
    "LONGVARCHAR": (LONGVARCHAR, 2147483647, 0), "CLOB": (LONGVARCHAR, 2147483647, 0),
    "LONGTEXT": (LONGVARCHAR, 2147483647, 0),
    "VARBINARY": (VARBINARY, 255, 0), "BINARY": (BINARY, 1, 0),
    "LONGVARBINARY": (LONGVARBINARY, 2147483647, 0), "BLOB": (LONGVARBINARY, 2147483647, 0),
    "IMAGE": (LONGVARBINARY, 2147483647, 0),
    "DATE": (DATE, 10, 0), "TIME": (TIME, 8, None), "TIMESTAMP": (TIMESTAMP, 26, 6),
    "DATETIME": (TIMESTAMP, 26, 6), "POSIXTIME": (POSIXTIME, 26, 6),
    "GUID": (GUID, 36, 0), "UUID": (GUID, 36, 0), "UNIQUEIDENTIFIER": (GUID, 36, 0),
    "RESULTSET": (RESULT_SET, 0, 0),
}

# Names a knob may use for a parameter type.
TYPE_NAMES = {name: code for name, (code, _, _) in _WORDS.items()}
TYPE_NAMES.update({"LONGVARCHAR": LONGVARCHAR, "LONGVARBINARY": LONGVARBINARY})


@dataclass(frozen=True)
class SqlType:
    code: int
    precision: int = 0
    scale: int = 0            # None: unknown (a TIME column without precision)
    nullable: int = NULLABLE
    flag11: bool = False      # the column is described as type -12
    name: str = ""            # the declared type as written
    natural: bool = False     # the fallback: values go in their own form

    @property
    def is_long(self):
        return self.code in LONG_TYPES


FALLBACK = SqlType(VARCHAR, 0, 0, NULLABLE_UNKNOWN, natural=True)

_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_SIZE = re.compile(r"\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\)")


def type_of_declared(decl):
    """The SQL type of a column declared as `decl` (SQLite's declared type text: words,
    then an optional "(p)" or "(p,s)")."""
    if not decl:
        return FALLBACK
    words = [w.upper() for w in _WORD.findall(decl.split("(")[0])]
    if not words:
        return FALLBACK
    word = words[0]
    second = words[1] if len(words) > 1 else ""
    if word == "LONG" and second in ("VARCHAR", "VARBINARY"):
        word = "LONG" + second
    elif word in ("CHARACTER", "CHAR") and second == "VARYING":
        word = "VARCHAR"
    entry = _WORDS.get(word)
    if entry is None:
        return FALLBACK
    code, precision, scale = entry
    size = _SIZE.search(decl)
    if size is not None:
        if code == TIME:
            precision, scale = 9 + int(size.group(1)), int(size.group(1))
        elif code in (TIMESTAMP, POSIXTIME):
            scale = int(size.group(1))
        else:
            precision = int(size.group(1))
            if size.group(2) is not None:
                scale = int(size.group(2))
    return SqlType(code, precision, scale, NULLABLE, "FLAG11" in words, decl.strip())


def type_of_code(code):
    """The SQL type a knob or a procedure declares by its code alone."""
    for word, (c, precision, scale) in _WORDS.items():
        if c == code:
            return SqlType(code, precision, scale, NULLABLE, name=word)
    return SqlType(code, 0, 0, NULLABLE)


def parse_type(text):
    """A knob's type: a code ("1091") or a name ("DATE", "LONGVARCHAR")."""
    text = str(text).strip()
    try:
        return int(text)
    except ValueError:
        pass
    code = TYPE_NAMES.get(text.upper())
    if code is None:
        raise ValueError("unknown SQL type %r" % text)
    return code


# ---------------------------------------------------------------------------
# The server's dates and times.

DAY_ZERO = datetime.date(1840, 12, 31)      # day 1 is 1841-01-01
DATE_MIN_DAY, DATE_MAX_DAY = -672045, 2980013
EPOCH = datetime.datetime(1970, 1, 1)
POSIX_BASE = 1 << 60                         # 1970-01-01 00:00:00
POSIX_EARLY_OFFSET = 0x6000000000000000      # earlier instants: micros - this
POSIX_MIN = -6979664624441081856             # 0001-01-01 00:00:00
POSIX_MAX = 1406323805406846975              # 9999-12-31 23:59:59.999999
SECONDS_PER_DAY = 86400


def day_number(d):
    return (d - DAY_ZERO).days


def date_of_day(n):
    if not DATE_MIN_DAY <= n <= DATE_MAX_DAY:
        raise ValueError("day number %d out of range" % n)
    return DAY_ZERO + datetime.timedelta(days=n)


def posix_encode(dt):
    micros = (dt - EPOCH) // datetime.timedelta(microseconds=1)
    return POSIX_BASE + micros if micros >= 0 else micros - POSIX_EARLY_OFFSET


def posix_decode(v):
    if v >= POSIX_BASE:
        micros = v - POSIX_BASE
    elif v < -POSIX_EARLY_OFFSET:
        micros = v + POSIX_EARLY_OFFSET
    else:
        raise ValueError("%d stands for no instant" % v)
    if not POSIX_MIN <= v <= POSIX_MAX:
        raise ValueError("timestamp %d out of range" % v)
    return EPOCH + datetime.timedelta(microseconds=micros)


# ASCII digits only: a server reads no other digits in a date (Python's \d would take
# any decimal digit of Unicode, and int() would read them).
_DATE_TEXT = re.compile(r"(\d{4})-(\d{2})-(\d{2})\Z", re.ASCII)
_TIME_TEXT = re.compile(r"(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?\Z", re.ASCII)
_STAMP_TEXT = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?\Z",
                         re.ASCII)


def parse_date(text):
    m = _DATE_TEXT.match(text.strip())
    if not m:
        raise ValueError("not a date: %r" % text)
    return datetime.date(*map(int, m.groups()))


def parse_time_seconds(text):
    """Seconds since midnight of "HH:MM[:SS[.fff]]", a Decimal."""
    m = _TIME_TEXT.match(text.strip())
    if not m:
        raise ValueError("not a time: %r" % text)
    h, mi, s = int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)
    if h > 23 or mi > 59 or s > 59:
        raise ValueError("not a time: %r" % text)
    seconds = decimal.Decimal(h * 3600 + mi * 60 + s)
    if m.group(4):
        seconds += decimal.Decimal("0." + m.group(4))
    return seconds


def parse_timestamp(text):
    m = _STAMP_TEXT.match(text.strip())
    if not m:
        raise ValueError("not a timestamp: %r" % text)
    y, mo, d, h, mi, s, frac = m.groups()
    micro = int((frac or "").ljust(6, "0")[:6]) if frac else 0
    return datetime.datetime(int(y), int(mo), int(d), int(h or 0), int(mi or 0), int(s or 0), micro)


def time_text(seconds):
    """"HH:MM:SS[.fff]" of seconds since midnight (an int or a Decimal)."""
    seconds = decimal.Decimal(seconds)
    whole = int(seconds)
    frac = seconds - whole
    text = "%02d:%02d:%02d" % (whole // 3600, whole // 60 % 60, whole % 60)
    if frac:
        text += str(frac.normalize())[1:]
    return text


def stamp_text(dt):
    return dt.isoformat(sep=" ")


# ---------------------------------------------------------------------------
# Row and output values as items.

def _to_decimal(v, scale):
    if isinstance(v, float):
        d = decimal.Decimal(repr(v))
    elif isinstance(v, (int, str)):
        d = decimal.Decimal(v)
    else:
        raise TypeError
    if scale and d.is_finite():
        try:
            d = d.quantize(decimal.Decimal(1).scaleb(-scale))
        except decimal.InvalidOperation:
            pass
    return d


def natural_item(enc, v):
    """A value in its own form: what an expression column sends."""
    if v is None:
        return enc.null()
    if isinstance(v, bool):
        return enc.integer(int(v))
    if isinstance(v, int):
        return enc.integer(v) if -(1 << 63) <= v < (1 << 63) else enc.text(str(v))
    if isinstance(v, float):
        return enc.double(v)
    if isinstance(v, decimal.Decimal):
        return enc.decimal(v)
    if isinstance(v, (bytes, bytearray)):
        return enc.bytes8(v) if v else enc.sql_empty()
    s = str(v)
    return enc.text(s) if s else enc.sql_empty()


def value_item(enc, sqltype, v, stream_handle=None):
    """The item of a stored value for a column (or output) of this SQL type. Long
    values become stream handles through stream_handle(value, binary)."""
    if v is None:
        return enc.null()
    code = sqltype.code
    if sqltype.natural:
        return natural_item(enc, v)
    try:
        if code in LONG_TYPES:
            if stream_handle is None:
                raise TypeError
            binary = code == LONGVARBINARY
            if binary and isinstance(v, str):
                v = v.encode("utf-8")
            elif not binary and isinstance(v, (bytes, bytearray)):
                v = bytes(v).decode("utf-8", errors="replace")
            elif not isinstance(v, (str, bytes, bytearray)):
                v = str(v).encode("ascii") if binary else str(v)
            return enc.bytes8(stream_handle(v, binary).encode("ascii"))
        if code == BIT:
            if isinstance(v, (int, float)):
                return enc.integer(1 if v else 0)
            if isinstance(v, str) and v.strip().lower() in ("0", "1", "true", "false"):
                return enc.integer(1 if v.strip().lower() in ("1", "true") else 0)
        elif code in INTEGER_TYPES:
            if isinstance(v, float) and v.is_integer():
                return enc.integer(int(v))
        elif code in (FLOAT, DOUBLE):
            if isinstance(v, (int, float)):
                return enc.double(float(v))
        elif code in (NUMERIC, DECIMAL):
            if isinstance(v, (int, float, str)):
                return enc.decimal(_to_decimal(v, sqltype.scale))
        elif code in BINARY_TYPES:
            if isinstance(v, str):
                v = v.encode("utf-8")
            if isinstance(v, (bytes, bytearray)):
                return enc.bytes8(v) if v else enc.sql_empty()
        elif code == DATE:
            if isinstance(v, str):
                return enc.integer(day_number(parse_date(v[:10])))
        elif code == TIME:
            if isinstance(v, str):
                seconds = parse_time_seconds(v)
                return enc.integer(int(seconds)) if seconds == int(seconds) else enc.decimal(seconds)
        elif code == POSIXTIME:
            if isinstance(v, str):
                return enc.integer(posix_encode(parse_timestamp(v)))
        elif code in (TIMESTAMP, GUID):
            if isinstance(v, str):
                # The client reads these from 8-bit text only.
                return enc.bytes8(v.encode("latin-1", errors="replace")) if v else enc.sql_empty()
    except (ValueError, TypeError, OverflowError, decimal.InvalidOperation):
        pass
    return natural_item(enc, v)


# ---------------------------------------------------------------------------
# Parameter items as SQLite values.

class ParamError(ValueError):
    """A parameter value the server refuses, with its SQL code."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


SQLCODE_DATE, SQLCODE_TIME, SQLCODE_TIMESTAMP = 146, 147, 148


def item_value(it, locale, binary=False):
    """The plain value of a parameter item: None, int, float, Decimal, str or bytes.
    8-bit text is text unless the parameter is binary."""
    if it.is_undefined or it.is_null:
        return None
    t = it.base_type
    if t in (codec.ITEM_ASCII, codec.ITEM_OREF_ASCII):
        if it.data == b"\x00":
            return b"" if binary else ""
        return bytes(it.data) if binary else codec.decode_8bit(it.data, locale)
    if t in (codec.ITEM_UNICODE, codec.ITEM_OREF_UNICODE):
        return it.as_text(locale)
    if t in (codec.ITEM_POSINT, codec.ITEM_NEGINT):
        return it.as_int()
    if t in (codec.ITEM_POSDECIMAL, codec.ITEM_NEGDECIMAL):
        m, e = it.as_decimal()
        return decimal.Decimal(m).scaleb(e)
    if t in (codec.ITEM_DOUBLE, codec.ITEM_COMPACT_DOUBLE):
        return it.as_double()
    raise codec.CodecError("item of type %d is no parameter value" % t)


def sqlite_value(v):
    """What SQLite can bind: decimals exactly where a float would lose digits."""
    if isinstance(v, decimal.Decimal):
        if not v.is_finite():
            return float(v)
        if v == v.to_integral_value():
            i = int(v)
            return i if -(1 << 63) <= i < (1 << 63) else str(v)
        f = float(v)
        return f if decimal.Decimal(repr(f)) == v else str(v)
    if isinstance(v, Dec):
        return sqlite_value(decimal.Decimal(v.mantissa).scaleb(v.exponent))
    if isinstance(v, int) and not -(1 << 63) <= v < (1 << 63):
        return str(v)
    return v


def date_time_value(code, v):
    """A DATE, TIME or POSIXTIME parameter as the text SQLite stores. The client
    converts what it can; a value it could not convert (a text in another form, a
    number out of range) is refused as a real server would."""
    if v is None:
        return None
    try:
        if code == DATE:
            if isinstance(v, int):
                return date_of_day(v).isoformat()
            if isinstance(v, str):
                return parse_date(v).isoformat()
        elif code == TIME:
            if isinstance(v, (int, float, decimal.Decimal)):
                seconds = decimal.Decimal(repr(v)) if isinstance(v, float) else decimal.Decimal(v)
                if not 0 <= seconds < SECONDS_PER_DAY:
                    raise ValueError("seconds out of range")
                return time_text(seconds)
            if isinstance(v, str):
                return time_text(parse_time_seconds(v))
        elif code == POSIXTIME:
            if isinstance(v, int):
                return stamp_text(posix_decode(v))
            if isinstance(v, str):
                return stamp_text(parse_timestamp(v))
    except (ValueError, OverflowError, decimal.InvalidOperation):
        pass
    what = {DATE: (SQLCODE_DATE, "DATE"), TIME: (SQLCODE_TIME, "TIME"),
            POSIXTIME: (SQLCODE_TIMESTAMP, "POSIXTIME")}[code]
    raise ParamError(what[0], "Invalid %s value: %s" % (what[1], _shown(v)))


def _shown(v):
    if isinstance(v, str):
        return "'%s'" % v[:60]
    return str(v)


def convert_literal(kind_code, v):
    """A literal of the statement text ("c"), sent as text: 10 an integer, 11 a number
    with a point or exponent; quoted literals (4) and the rest stay as they are."""
    if not isinstance(v, str):
        return v
    try:
        if kind_code == 10:
            i = int(v)
            return i if -(1 << 63) <= i < (1 << 63) else v
        if kind_code == 11:
            return float(v)
    except ValueError:
        pass
    return v
