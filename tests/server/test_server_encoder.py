"""The server's reply encoder: the canonical forms a writer chooses, exact decimals,
and the varied forms, each of which the reader takes back as the same value."""

import decimal
import math
import struct

import pytest

from vornsrv import codec
from vornsrv.encoder import EncodeError, Encoder, fit_decimal
from vornsrv.values import Dec, decode_value

H = bytes.fromhex
D = decimal.Decimal
E = Encoder()
EC = Encoder(compact_double=True)


def read1(data):
    it = codec.read_item(data, 0, len(data))
    assert it.end == len(data)
    return it


# --- canonical forms -------------------------------------------------------------------

@pytest.mark.parametrize("value,wire", [
    (0, "0204"), (-1, "0205"), (127, "03047f"), (128, "04048000"),
    (-256, "030500"), (-257, "0405fffe"), (1, "030401"), (True, "030401"), (False, "0204"),
    (2 ** 31 - 1, "0604ffffff7f"), (-2 ** 63, "0a050000000000000080"),
    (2 ** 63 - 1, "0a04ffffffffffffff7f"),
])
def test_integers(value, wire):
    assert E.value(value) == H(wire)
    assert read1(H(wire)).as_int() == value


@pytest.mark.parametrize("length,head", [
    (253, "ff01"),                  # one-byte form, L = 255
    (254, "00ff0001"),              # three-byte form, M = 255
    (65534, "00ffff01"),
    (65535, "0000000000010001"),    # seven-byte form, N = 65536
    (1 << 24, "0000000100000101"),  # the full four length bytes
])
def test_length_prefix_forms(length, head):
    assert E.bytes8(b"x" * length)[:len(H(head))] == H(head)


def test_special_items():
    assert (E.null(), E.undefined(), E.sql_empty()) == (H("0201"), H("01"), H("030100"))
    assert E.item(codec.ITEM_NONE) == H("01") and E.bytes8(b"") == H("0201")
    assert E.value(None) == H("0201") and E.embedded(E.values(1, b"a")) == H("08" "01" "030401030161")


@pytest.mark.parametrize("value,compact,wire", [
    (0.0, True, "0208"), (-0.0, True, "030880"), (1.0, True, "0408803f"),
    (0.1, True, "0a099a9999999999b93f"), (float("nan"), True, "0409f87f"),
    (1e300, True, "0a09" + struct.pack("<d", 1e300).hex()),
    (1.0, False, "0a08000000000000f03f"),
])
def test_doubles(value, compact, wire):
    assert (EC if compact else E).double(value) == H(wire)
    back = read1(H(wire)).as_double()
    assert (math.isnan(back) if math.isnan(value) else struct.pack("<d", back) == struct.pack("<d", value))


@pytest.mark.parametrize("text,locale,oref,wire", [
    ("\u00e9", 0, False, "0301e9"),
    ("\u00e9", 0, True, "0319e9"),
    ("\u20ac", 0, False, "0402ac20"),
    ("\u20ac", 1, False, "03013f"),          # narrowed; a character the set lacks becomes '?'
    ("\u20ac", 38, False, "030180"),         # CP1252 holds it
    ("\U0001F600", 0, False, "06023dd800de"),
    ("", 0, False, "0201"),
    ("", 0, True, "0219"),
    ("abc", 24, False, "0501616263"),
])
def test_text(text, locale, oref, wire):
    assert Encoder(locale).text(text, oref) == H(wire)


# --- decimals: exact, rounded only where the item cannot hold the digits -------------------

@pytest.mark.parametrize("value,wire", [
    (D("123.45"), "0506fe3930"), ((-5, 0), "040700fb"), (D("-1E3"), "030703"),
    (D(0), "0204"), (D("0E+9"), "0204"), (D("-0.000"), "0204"),
    (D("NaN"), "0a08000000000000f87f"), (D("-NaN"), "0a08000000000000f8ff"),
    (D("Infinity"), "0a08000000000000f07f"), (D("-Infinity"), "0a08000000000000f0ff"),
])
def test_decimal_bytes(value, wire):
    assert E.decimal(value) == H(wire)


@pytest.mark.parametrize("value,mantissa,exponent", [
    (D("0000000000000000000012345"), 12345, 0),           # leading zeros are no digits
    (D("123.4500"), 1234500, -4),                          # kept as given: no rounding needed
    (D("1" + "0" * 24), 10 ** 18, 6),                      # trailing zeros go into the exponent
    (D("12345678901234567895"), 1234567890123456790, 1),   # half away from zero
    (D("-12345678901234567895"), -1234567890123456790, 1),
    (D("9223372036854775808"), 922337203685477581, 1),     # one above the largest mantissa
    (D("-9223372036854775808"), -9223372036854775808, 0),  # the smallest fits
    (D("9" * 20), 10 ** 18, 2),
    (D("5E130"), 5000, 127),                               # large exponents: mantissa scaled
    (D("9E145"), 9 * 10 ** 18, 127),
    (D("123456E-130"), 1235, -128),                        # small ones: rounded to 10^-128
    (D("-123456E-130"), -1235, -128),
    (D("12E-140"), 0, 0),
    ((12345, -2), 12345, -2),
])
def test_decimals_are_exact_where_the_item_can_hold_them(value, mantissa, exponent):
    it = read1(E.decimal(value))
    if mantissa == 0:
        assert it.type == codec.ITEM_POSINT and it.as_int() == 0
    else:
        assert it.as_decimal() == (mantissa, exponent)


def _reference(d):
    """The decimal item's value for d, by Python's decimal: one rounding half away
    from zero to the most digits whose mantissa fits 64 bits, at an exponent of at
    least -128."""
    for prec in (19, 18):
        target = max(d.adjusted() - prec + 1, -128)
        q = d.quantize(D(1).scaleb(target), rounding=decimal.ROUND_HALF_UP,
                       context=decimal.Context(prec=100, Emin=-999, Emax=999))
        if abs(int(q.scaleb(-target))) <= (1 << 63) - (0 if q < 0 else 1):
            return q
    raise AssertionError(d)


def test_decimals_match_one_correct_rounding():
    import random
    rng = random.Random(5)
    for _ in range(3000):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 30)))
        d = D(rng.choice(["", "-"]) + digits).scaleb(rng.randint(-170, 110))
        it = read1(E.decimal(d))
        if it.type == codec.ITEM_POSINT:
            got = D(it.as_int())
        else:
            m, e = it.as_decimal()
            got = D(m).scaleb(e)
        assert got == _reference(d), d


def test_decimals_beyond_the_item_are_refused():
    for d in (D("1E146"), D("1111111111111111111E200"), (10 ** 19 + 1, 127)):
        with pytest.raises(EncodeError):
            E.decimal(d)
    assert fit_decimal(10 ** 19, 127 - 1) == (10 ** 18, 127)


def test_computed_numbers_are_integers_when_whole():
    assert E.number(D("12.000")) == E.integer(12)
    assert E.number(2 ** 70) == E.decimal(2 ** 70)
    assert read1(E.number(D("2.5"))).as_decimal() == (25, -1)
    assert E.number(1.5) == E.double(1.5)


# --- varied forms ------------------------------------------------------------------------

def _decoded(data, locale=0):
    it = read1(data)
    v = decode_value(it, locale)
    if isinstance(v, Dec):
        return ("number", D(v.mantissa).scaleb(v.exponent))
    if isinstance(v, int):
        return ("number", D(v))
    if isinstance(v, float):
        return ("double", struct.pack("<d", v) if not math.isnan(v) else "nan")
    if isinstance(v, bytes):
        return ("text", v.decode("latin-1"), it.is_null)
    return ("text", str(v), it.is_null)


VALUES = [0, -1, 1, 127, 128, -256, -257, 2 ** 63 - 1, -2 ** 63, D("123.45"), D("-1E3"), D("5E130"),
          D("123456E-130"), D("0.000001"), Dec(15, -1), 0.0, -0.0, 1.0, 0.1, 1e300, float("nan"),
          "", "a", "caf\u00e9", "\u20ac", "\U0001F600", "x" * 300, b"", b"raw\x80", b"z" * 70000, None]


@pytest.mark.parametrize("compact", [False, True])
def test_every_varied_form_reads_back_as_the_same_value(compact):
    canonical = Encoder(compact_double=compact)
    for seed in range(40):
        varied = Encoder(compact_double=compact, seed=seed)
        for v in VALUES:
            assert _decoded(varied.value(v)) == _decoded(canonical.value(v)), (seed, v)


def test_varied_forms_cover_what_readers_must_accept():
    seen = set()
    enc = Encoder(compact_double=True, seed=1)
    for _ in range(200):
        for v in (5, -5, D("1.5"), "abc", 1.5, 0.1, b"xy"):
            data = enc.value(v)
            it = read1(data)
            head = 1 if data[0] >= 2 else (3 if data[1] or data[2] else 7)
            seen.add(("prefix", head))
            if it.type in (codec.ITEM_POSINT, codec.ITEM_NEGINT):
                seen.add(("int bytes", len(it.data)))
            if it.type in (codec.ITEM_POSDECIMAL, codec.ITEM_NEGDECIMAL):
                seen.add(("mantissa", it.as_decimal()))
            if v == "abc":
                seen.add(("text", it.type))
            if v == 1.5:
                seen.add(("double", it.type, len(it.data)))
    assert {("prefix", 1), ("prefix", 3), ("prefix", 7)} <= seen
    assert {("int bytes", 1), ("int bytes", 8)} <= seen                      # 5 in one byte or in eight
    assert {("mantissa", (15, -1)), ("mantissa", (150, -2))} <= seen          # redundant digits
    assert {("text", codec.ITEM_ASCII), ("text", codec.ITEM_UNICODE)} <= seen  # Latin-1 text as UTF-16
    assert {("double", codec.ITEM_DOUBLE, 2), ("double", codec.ITEM_DOUBLE, 4),
            ("double", codec.ITEM_DOUBLE, 8), ("double", codec.ITEM_COMPACT_DOUBLE, 2)} <= seen


def test_varied_forms_keep_null_and_the_sql_empty_string_apart():
    for seed in range(50):
        enc = Encoder(seed=seed)
        assert enc.null() == H("0201") and enc.text("") == H("0201") and enc.bytes8(b"") == H("0201")
        assert enc.item(codec.ITEM_NONE, b"x") == H("030078")     # null in the one-byte form only
        it = read1(enc.sql_empty())
        assert not it.is_null and it.data == b"\x00"


def test_varied_forms_are_reproducible_from_the_seed():
    one, two = Encoder(seed="7:1000"), Encoder(seed="7:1000")
    assert [one.value(v) for v in VALUES] == [two.value(v) for v in VALUES]
    assert Encoder(seed=7).varied and not E.varied


def test_8bit_server_text_stays_8bit_when_varied():
    for seed in range(20):
        it = read1(Encoder(38, seed=seed).text("caf\u00e9\u20ac"))
        assert it.type == codec.ITEM_ASCII and it.data == "caf\u00e9\u20ac".encode("cp1252")
