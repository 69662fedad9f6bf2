"""Values both ways: Python objects into lists and the core's values back, byte for byte against
the lists the C++ side builds."""

import datetime
import math
import sys
import uuid
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vorn
from vorn import VORNList

EDGE = 2 ** 63


def scalar_values():
    # The same values, in the same order, as list_fixture's "scalars" case.
    return [None, True, False, 0, -1, EDGE - 1, -EDGE, EDGE, -EDGE - 1, 1.5, -0.1, math.inf, -math.inf, math.nan,
            Decimal("1.23"), Decimal("-0.005"), Decimal("1234567890123456789012345678901234567890"),
            Decimal("-1234567890123456789012345678901234567890E-45"), Decimal("100000000000000000049999999995"),
            Decimal("Infinity"), "abc", "caf\u00e9 \u20ac", "a\U0001F600", "", b"a\x00b", b"",
            datetime.date(2024, 2, 29), datetime.time(10, 0, 0, 5), datetime.datetime(2024, 1, 2, 3, 4, 5),
            uuid.UUID("12345678-1234-5678-1234-567812345678")]


def nested_list():
    inner = VORNList().add(7).add("x").add(VORNList().add(2.25))
    return VORNList().add("outer").add(inner).add(None)


def built(values):
    lst = VORNList()
    for v in values:
        lst.add(v)
    return lst


@pytest.fixture(scope="module")
def cpp_lists(list_fixture):
    return dict(line.split(" ", 1) if " " in line else (line, "") for line in list_fixture("build"))


def test_lists_built_in_python_are_byte_for_byte_those_of_the_cpp_writer(cpp_lists):
    assert built(scalar_values()).getBuffer().hex() == cpp_lists["scalars"]
    assert nested_list().getBuffer().hex() == cpp_lists["nested"]
    assert VORNList().getBuffer().hex() == cpp_lists["empty"] == ""


CORE_READS_SCALARS = [
    "0 void", "2 1", "2 0", "2 0", "2 -1", "2 9223372036854775807", "2 -9223372036854775808",
    "25 9223372036854775808", "25 -9223372036854775809", "4 1.5", "4 -0.1", "4 inf", "4 -inf", "4 nan",
    "5 decimal(123E-2)", "5 decimal(-5E-3)", "5 decimal(1234567890123456789E21)",
    "5 decimal(-1234567890123456789E-24)", "5 decimal(1000000000000000000E11)", "4 inf", "25 abc",
    "10 caf\\u{e9} \\u{20ac}", "10 a\\u{d83d}\\u{de00}", "0 void", "25 a\\u{0}b", "0 void", "25 2024-02-29",
    "25 10:00:00.000005", "25 2024-01-02 03:04:05", "25 12345678-1234-5678-1234-567812345678",
]


def test_the_core_reads_back_a_list_built_in_python(list_fixture):
    assert list_fixture("read", built(scalar_values()).getBuffer().hex()) == CORE_READS_SCALARS
    assert list_fixture("read", nested_list().getBuffer().hex())[::2] == ["25 outer", "0 void"]


def test_python_reads_back_a_list_built_by_the_cpp_writer(cpp_lists):
    lst = VORNList(bytes.fromhex(cpp_lists["scalars"]))
    got = [lst.get(i) for i in range(1, lst.count() + 1)]
    assert got[:9] == [None, 1, 0, 0, -1, EDGE - 1, -EDGE, str(EDGE), str(-EDGE - 1)]
    assert got[9:13] == [1.5, -0.1, math.inf, -math.inf] and math.isnan(got[13])
    assert got[14:19] == [Decimal("1.23"), Decimal("-0.005"), Decimal("1234567890123456789E21"),
                          Decimal("-1234567890123456789E-24"), Decimal("1000000000000000000E11")]
    assert [type(g) for g in got[14:19]] == [Decimal] * 5
    # None is written as the undefined item, empty texts as the null item, which get converts.
    assert got[19:] == [math.inf, "abc", "caf\u00e9 \u20ac", "a\U0001F600", "", "a\x00b", "", "2024-02-29",
                        "10:00:00.000005", "2024-01-02 03:04:05", "12345678-1234-5678-1234-567812345678"]
    assert lst.getBytes(25) == b"a\x00b" and lst.getBoolean(2) is True and lst.getInteger(8) == EDGE
    nested = VORNList(bytes.fromhex(cpp_lists["nested"]))
    inner = nested.getVORNList(2)
    assert isinstance(inner, vorn.VORNList)
    assert [inner.get(1), inner.get(2), inner.getVORNList(3).get(1)] == [7, "x", 2.25]


# (value, getter, what comes back) through one list item.
ROUND_TRIPS = [
    (None, "get", None),
    (True, "getBoolean", True),
    (False, "getBoolean", False),
    (True, "get", 1),
    (EDGE - 1, "getInteger", EDGE - 1),
    (-EDGE, "getInteger", -EDGE),
    (EDGE, "getInteger", EDGE),
    (-EDGE - 1, "getInteger", -EDGE - 1),
    (10 ** 40, "getInteger", 10 ** 40),
    (10 ** 40, "get", str(10 ** 40)),
    (0.1, "getFloat", 0.1),
    (-0.0, "getFloat", -0.0),
    (math.inf, "getFloat", math.inf),
    (Decimal("-0.005"), "getDecimal", Decimal("-0.005")),
    (Decimal("1E-100"), "getDecimal", Decimal("1E-100")),
    (Decimal("0.000000000000000000000000001234567890123456789012"), "getDecimal",
     Decimal("1234567890123456789E-45")),
    # 40 digits: every one reaches the list writer, which keeps 19 and rounds on the 20th.
    (Decimal("1234567890123456789512345678901234567890"), "getDecimal", Decimal("1234567890123456790E21")),
    (Decimal("-1234567890123456789412345678901234567890"), "getDecimal", Decimal("-1234567890123456789E21")),
    # Rounded to 28 digits first, this one would round up again at the 19th.
    (Decimal("100000000000000000049999999995"), "getDecimal", Decimal("1000000000000000000E11")),
    ("abc", "getString", "abc"),
    ("", "getString", ""),
    ("\x00\x7f\xff", "getString", "\x00\x7f\xff"),
    ("\u0100\u20ac\uffff", "getString", "\u0100\u20ac\uffff"),
    ("\U0001F600\U0010FFFF", "getString", "\U0001F600\U0010FFFF"),
    (b"\x00\xff", "getBytes", b"\x00\xff"),
    (b"", "getBytes", b""),
    (bytearray(b"ab"), "getBytes", b"ab"),
    (datetime.date(2024, 2, 29), "get", "2024-02-29"),
    (datetime.time(23, 59, 59, 999999), "get", "23:59:59.999999"),
    (datetime.datetime(1841, 1, 1, 0, 0), "get", "1841-01-01 00:00:00"),
    (uuid.UUID(int=1), "getString", "00000000-0000-0000-0000-000000000001"),
]


@pytest.mark.parametrize("value, getter, expected", ROUND_TRIPS, ids=[repr(r[0])[:40] for r in ROUND_TRIPS])
def test_values_through_a_list_item(value, getter, expected):
    got = getattr(VORNList().add(value), getter)(1)
    assert type(got) is type(expected) and got == expected
    if isinstance(expected, float):
        assert math.copysign(1, got) == math.copysign(1, expected)
    if isinstance(expected, Decimal):
        assert got.as_tuple() == expected.as_tuple()


def test_nan_and_special_decimals_through_a_list_item():
    assert math.isnan(VORNList().add(math.nan).getFloat(1))
    assert math.isnan(VORNList().add(Decimal("NaN")).getFloat(1))
    assert VORNList().add(Decimal("-Infinity")).getFloat(1) == -math.inf


def test_an_exponent_the_item_cannot_hold_fails_with_the_core_overflow():
    with pytest.raises(OverflowError, match="^<DATA ERROR>"):
        VORNList().add(Decimal("1234567890123456789E200"))
    with pytest.raises(OverflowError):
        VORNList().add(Decimal("1E+9999999999"))


def test_nested_lists_come_back_as_the_companions_lists():
    inner = VORNList().add(1).add(VORNList().add("deep"))
    outer = VORNList().add(inner)
    back = outer.getVORNList(1)
    assert type(back) is vorn.VORNList and back is not inner and back.equals(inner)
    assert back.getVORNList(2).getString(1) == "deep"


def test_host_objects_are_refused_by_a_list_and_let_go():
    # A list holds data only; an object without a value form cannot be stored in it.
    for value in (object(), (1, 2), [1], {"a": 1}):
        before = sys.getrefcount(value)
        with pytest.raises(ValueError, match="Cannot write argument in list"):
            VORNList().add(value)
        assert sys.getrefcount(value) == before


def written_by_the_list(d):
    """What the list writer keeps of a finite decimal: 19 characters (20 with a sign), rounded
    half up on the first one dropped, one fewer when that leaves 64 bits."""
    sign, digits, exponent = d.as_tuple()
    text = ("-" if sign else "") + ("".join(map(str, digits)).lstrip("0") or "0")
    negative = text.startswith("-")
    limit = 20 if negative else 19

    def keep(kept):
        m = int(text[:kept])
        if len(text) > kept and text[kept] >= "5":
            m += -1 if negative else 1
        return m, exponent + len(text) - kept

    m, e = keep(min(len(text), limit))
    if not -EDGE <= m < EDGE:
        m, e = keep(min(len(text), limit) - 1)
    return m, e


@settings(max_examples=300, deadline=None)
@given(st.booleans(), st.text("0123456789", min_size=1, max_size=45), st.integers(-60, 60))
def test_decimals_are_rounded_once_by_the_list_writer(negative, digits, exponent):
    d = Decimal((int(negative), tuple(int(c) for c in digits), exponent))
    m, e = written_by_the_list(d)
    got = VORNList().add(d).getDecimal(1)
    if m == 0:
        assert got == 0
    else:
        assert got.as_tuple() == Decimal(f"{m}E{e}").as_tuple()


@settings(max_examples=200, deadline=None)
@given(st.integers())
def test_integers_of_any_size_come_back(n):
    assert VORNList().add(n).getInteger(1) == n


@settings(max_examples=200, deadline=None)
@given(st.text())
def test_text_comes_back(text):
    assert VORNList().add(text).getString(1) == text


@settings(max_examples=200, deadline=None)
@given(st.binary())
def test_bytes_come_back(data):
    assert VORNList().add(data).getBytes(1) == data


@settings(max_examples=200, deadline=None)
@given(st.floats(allow_nan=False))
def test_floats_come_back(x):
    got = VORNList().add(x).getFloat(1)
    assert got == x and math.copysign(1, got) == math.copysign(1, x)
