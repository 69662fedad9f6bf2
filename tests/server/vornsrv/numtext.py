"""Numbers as the server sees them: decimal arithmetic, canonical number text
and the numeric reading of strings."""

import decimal
import math
import re

CONTEXT = decimal.Context(prec=60, Emax=10 ** 6, Emin=-10 ** 6,
                          traps=[decimal.InvalidOperation, decimal.DivisionByZero])

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1


def canonical_numeric(text):
    """The leading number of a text in canonical form: optional '-', digits
    with at most one '.', optional 'E' exponent; special words kept."""
    if not text:
        return ""
    t = text.upper()
    if t[:3] in ("INF", "NAN"):
        return t[:3]
    if t[:4] in ("-INF", "-NAN", "SNAN"):
        return t[:4]
    if t[:5] == "-SNAN":
        return t[:5]
    sign_ok = point_ok = True
    negative = False
    mant = []
    i = 0
    while i < len(t):
        c = t[i]
        if c == "+" and sign_ok:
            pass
        elif c == "-" and sign_ok:
            negative = not negative
        elif c == "." and point_ok:
            mant.append(c)
            sign_ok = point_ok = False
        elif "0" <= c <= "9":
            mant.append(c)
            sign_ok = False
        else:
            break
        i += 1
    exp = ""
    if i < len(t) - 1 and t[i] == "E":
        j = i + 1
        if t[j] in "+-":
            exp = t[j]
            j += 1
        while j < len(t) and "0" <= t[j] <= "9":
            exp += t[j]
            j += 1
    out = ("-" if negative else "") + "".join(mant)
    if exp and exp not in ("+", "-"):
        out += "E" + exp
    return out


def text_to_number(text):
    """The numeric value of a text (its leading number, 0 when none)."""
    c = canonical_numeric(text)
    if not c or c.lstrip("-").startswith(("INF", "NAN", "SNAN")):
        return decimal.Decimal(0)
    mant, _, exp = c.partition("E")
    neg = mant.startswith("-")
    mant = mant.lstrip("-")
    if mant in ("", "."):
        return decimal.Decimal(0)
    try:
        d = CONTEXT.create_decimal(mant + ("E" + exp if exp else ""))
    except (decimal.InvalidOperation, ValueError):
        return decimal.Decimal(0)
    return -d if neg else d


def plain_text(d):
    """Canonical number text: no exponent, no trailing zeros, no zero before
    the point of a number below one (.5, -.005, 1500, 0)."""
    if isinstance(d, int):
        return str(d)
    if isinstance(d, float):
        d = float_to_decimal(d)
    if d.is_zero():
        return "0"
    d = d.normalize(CONTEXT)
    sign, digits, exp = d.as_tuple()
    ds = "".join(map(str, digits))
    if exp >= 0:
        s = ds + "0" * exp
    else:
        k = -exp
        if len(ds) <= k:
            s = "." + "0" * (k - len(ds)) + ds
        else:
            s = ds[:-k] + "." + ds[-k:]
    return ("-" if sign else "") + s


def float_to_decimal(f):
    if math.isnan(f) or math.isinf(f):
        raise ValueError("not a finite number")
    return CONTEXT.create_decimal(repr(f))


_CANON = re.compile(r"-?(?:[1-9][0-9]*|0)?(?:\.[0-9]*[1-9])?\Z")


def is_canonical_number(text):
    """True when text is exactly the canonical form of a number (such text
    is a numeric subscript)."""
    if not text or len(text) > 80 or not _CANON.match(text):
        return False
    if text in ("-", ".", "-.", "-0"):
        return False
    try:
        return plain_text(CONTEXT.create_decimal(text)) == text
    except decimal.InvalidOperation:
        return False


def normalize_number(d):
    """An exact int when the value is integral and fits 64 bits, else the Decimal."""
    if d.adjusted() < 19 and d == d.to_integral_value():
        i = int(d)
        if INT64_MIN <= i <= INT64_MAX:
            return i
    return d
