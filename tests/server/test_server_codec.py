"""The server's own list and header codec against the byte forms the
protocol fixes, both ways."""

import math
import struct

import pytest

from vornsrv import codec
from vornsrv.scramble import scramble, unscramble
from vornsrv.values import Dec, decode_value, encode_value

H = bytes.fromhex


def read1(data):
    it = codec.read_item(data, 0, len(data))
    assert it.end == len(data)
    return it


# --- integers ---------------------------------------------------------------------

@pytest.mark.parametrize("value,wire", [
    (0, "0204"), (-1, "0205"), (127, "03047f"), (128, "04048000"),
    (-256, "030500"), (-257, "0405fffe"), (1, "030401"),
    (2 ** 31 - 1, "0604ffffff7f"), (-2 ** 63, "0a050000000000000080"),
    (2 ** 63 - 1, "0a04ffffffffffffff7f"),
])
def test_integer_items(value, wire):
    assert codec.int_item(value) == H(wire)
    assert read1(H(wire)).as_int() == value


def test_integer_item_without_data_reads_as_zero_or_minus_one():
    assert read1(H("0204")).as_int() == 0
    assert read1(H("0205")).as_int() == -1
    assert read1(H("0304ff")).as_int() == 255   # zero-extended


# --- framing ------------------------------------------------------------------------

@pytest.mark.parametrize("length,head", [
    (253, "ff01"),                 # one-byte form, L = 255
    (254, "00ff0001"),             # three-byte form, M = 255
    (65534, "00ffff01"),
    (65535, "0000000000010001"),   # seven-byte form, N = 65536
    (1 << 24, "0000000100000101"),  # the full four length bytes
])
def test_length_prefix_forms(length, head):
    assert codec.prefix(length, codec.ITEM_ASCII) == H(head)


@pytest.mark.parametrize("length", [0, 1, 253, 254, 65534, 65535, 70000])
def test_text_items_of_every_length_form_read_back(length):
    data = bytes(i % 251 for i in range(length))
    enc = codec.bytes_item(data)
    it = read1(enc)
    assert it.data == data and it.type == codec.ITEM_ASCII


@pytest.mark.parametrize("wire,type_,null", [
    ("01", codec.ITEM_UNDEFINED, True),
    ("0201", codec.ITEM_ASCII, True),
    ("0200", codec.ITEM_NONE, True),
    ("030100", codec.ITEM_ASCII, False),       # the SQL empty string: one zero byte
    ("00010001", codec.ITEM_ASCII, False),     # three-byte form, no data: not null
    ("0000000100000001", codec.ITEM_ASCII, False),   # seven-byte form, no data
])
def test_null_and_undefined_items(wire, type_, null):
    it = read1(H(wire))
    assert (it.type, it.is_null) == (type_, null)
    assert it.data == b"" or wire == "030100"


def test_special_item_writers():
    assert codec.prefix(0, codec.ITEM_NONE) == H("01")
    assert codec.prefix(0, codec.ITEM_ASCII) == H("0201")
    assert codec.NULL_ITEM == H("0201") and codec.SQL_EMPTY_ITEM == H("030100")


@pytest.mark.parametrize("wire", [
    "05010102",                  # one-byte form runs past the end
    "00",                        # three-byte length cut
    "00ff",
    "000500016162",              # three-byte form runs past the end
    "000000",                    # seven-byte length cut
    "00000000000000",            # seven-byte form with length 0
    "000000ffffff7f0161",        # 2 GiB announced, 2 bytes present
])
def test_reader_refuses_items_outside_the_list(wire):
    with pytest.raises(codec.CodecError):
        codec.read_item(H(wire), 0, len(H(wire)))


def test_reader_respects_the_list_end_inside_a_larger_buffer():
    buf = H("0501616263" "0204")
    with pytest.raises(codec.CodecError):
        codec.read_item(buf, 0, 4)
    assert [it.as_int() for it in codec.ListReader(buf, 5).items()] == [0]


@pytest.mark.parametrize("wire", ["0b04" + "01" * 9, "0206", "0c07" + "00" * 10, "0b08" + "00" * 9])
def test_number_items_longer_than_their_form_are_refused(wire):
    it = read1(H(wire))
    with pytest.raises(codec.CodecError):
        decode_value(it, 0)


def test_unknown_item_type_is_refused():
    with pytest.raises(codec.CodecError):
        decode_value(read1(H("05030102ff")), 0)


# --- decimals -------------------------------------------------------------------------

@pytest.mark.parametrize("digits,exponent,mantissa,exp_byte", [
    ("12345", -2, 12345, -2),
    ("-5", 0, -5, 0),
    ("-1", 3, -1, 3),
    ("12345678901234567895", 0, 1234567890123456790, 1),
    ("9223372036854775808", 0, 922337203685477581, 1),
    ("9" * 20, 0, 10 ** 18, 2),
    ("5", 130, 5000, 127),
    ("123456", -130, 1235, -128),
    ("12ab", 0, 12, 0),
])
def test_decimal_items(digits, exponent, mantissa, exp_byte):
    it = read1(codec.decimal_item(digits, exponent))
    assert it.as_decimal() == (mantissa, exp_byte)


@pytest.mark.parametrize("digits,exponent,wire", [
    ("12345", -2, "0506fe3930"), ("-5", 0, "040700fb"), ("-1", 3, "030703"),
    ("0", 9, "0204"), ("12", -140, "0204"),
    ("NAN", 0, "0a08000000000000f87f"),
])
def test_decimal_item_bytes(digits, exponent, wire):
    assert codec.decimal_item(digits, exponent) == H(wire)


@pytest.mark.parametrize("digits,exponent,code", [
    ("", 0, 1019), ("abc", 0, 1019), ("-", 0, 1019), ("1" * 19, 200, 1022),
])
def test_decimals_that_cannot_be_written(digits, exponent, code):
    with pytest.raises(codec.DecimalError) as e:
        codec.decimal_item(digits, exponent)
    assert e.value.code == code


@pytest.mark.parametrize("wire,mantissa,exponent", [
    ("030705", -1, 5), ("0307fd", -1, -3), ("0406ff0f", 15, -1),
])
def test_decimal_items_read(wire, mantissa, exponent):
    assert read1(H(wire)).as_decimal() == (mantissa, exponent)


# --- doubles ------------------------------------------------------------------------------

@pytest.mark.parametrize("value,compact,wire", [
    (0.0, True, "0208"), (-0.0, True, "030880"), (1.0, True, "0408803f"),
    (0.1, True, "0a099a9999999999b93f"), (float("nan"), True, "0409f87f"),
    (1.0, False, "0a08000000000000f03f"),
])
def test_double_items(value, compact, wire):
    assert codec.double_item(value, compact) == H(wire)
    back = read1(H(wire)).as_double()
    if math.isnan(value):
        assert math.isnan(back)
    else:
        assert struct.pack("<d", back) == struct.pack("<d", value)


def test_float_forms_read_as_doubles():
    assert read1(H("0408803f")).as_double() == 1.0        # float high bytes
    assert read1(H("060800004040")).as_double() == 3.0    # a whole float
    assert read1(codec.float_item(1.5, False)).as_double() == 1.5
    assert codec.float_item(0.0, True) == H("0208")


# --- text ----------------------------------------------------------------------------------

@pytest.mark.parametrize("text,locale,oref,wire", [
    ("\u00e9", 0, False, "0301e9"),
    ("\u00e9", 0, True, "0319e9"),
    ("\u20ac", 0, False, "0402ac20"),
    ("\u20ac", 1, False, "030100"),          # narrowed; no such character: byte 0
    ("\u20ac", 38, False, "030180"),         # CP1252 holds it
    ("\U0001F600", 0, False, "06023dd800de"),
    ("", 0, False, "0201"),
    ("", 0, True, "0219"),
    ("abc", 24, False, "0501616263"),
])
def test_text_items(text, locale, oref, wire):
    assert codec.text_item(text, locale, oref) == H(wire)


def test_utf16_item_reads_as_code_units_and_as_text():
    it = read1(H("06023dd800de"))
    assert it.text_units() == [0xD83D, 0xDE00]
    assert it.as_text() == "\U0001F600"
    assert read1(H("0502410042")).as_text() == "A"    # an odd last byte is ignored
    assert read1(codec.utf16_item("x", oref=True)).type == codec.ITEM_OREF_UNICODE


def test_8bit_text_decodes_through_the_character_set():
    assert read1(H("0301e9")).as_text(0) == "\u00e9"
    assert read1(H("030180")).as_text(38) == "\u20ac"
    assert read1(H("030180")).text_units(38) == [0x20AC]


# --- values and embedded lists ------------------------------------------------------------

def test_values_round_trip_through_items():
    for v in (0, -257, 2.5, Dec(15, -1), b"raw\x80", "\u20ac", b""):
        assert decode_value(read1(encode_value(v)), 0) == v
    assert encode_value(2 ** 70) == codec.decimal_item(str(2 ** 70), 0)


def test_an_array_is_written_as_its_items():
    out = b"".join(encode_value(v) for v in (1, b"a"))
    assert out == H("030401030161")


def test_a_list_of_int_null_and_undefined():
    items = codec.split_items(H("030401020101"))
    assert [(i.type, i.is_null) for i in items] == [(4, False), (1, True), (0xFF, True)]
    assert items[0].as_int() == 1


def test_embedded_list_is_an_8bit_item_holding_items():
    inner = codec.int_item(5) + codec.text_item("x")
    outer = codec.bytes_item(inner)
    assert [i.as_int() for i in codec.split_items(read1(outer).data)[:1]] == [5]


# --- by-reference marking --------------------------------------------------------------------

@pytest.mark.parametrize("item,at", [
    (codec.int_item(5), 1),
    (codec.bytes_item(b"x" * 300), 3),
    (codec.bytes_item(b"x" * 70000), 7),
])
def test_by_reference_mark(item, at):
    marked = codec.mark_by_reference(item)
    assert marked[at] == item[at] + 0x20
    it = read1(marked)
    assert it.by_reference and it.base_type == item[at]
    assert codec.mark_by_reference(codec.UNDEFINED_ITEM) == codec.UNDEFINED_ITEM


def test_by_reference_null_stays_null():
    it = read1(codec.mark_by_reference(codec.NULL_ITEM))
    assert it.by_reference and it.is_null


# --- header --------------------------------------------------------------------------------------

def test_header_fields():
    h = codec.pack_header(5, 7, 0xFFFFFFFF, codec.type_code("HS"))
    assert h[12:14] == b"HS" and codec.type_code("HS") == 0x5348
    back = codec.unpack_header(h)
    assert (back.length, back.sequence, back.statement_id, back.more_parts) == (5, 7, 0x7FFFFFFF, True)
    assert back.letters == "HS"


def test_sysio_codes_in_the_type_field():
    assert struct.pack("<H", codec.sysio_type(11)) == H("4bc2")
    assert codec.sysio_status_type(1009) == 0xCA00 + 1009
    assert codec.type_letters(codec.sysio_type(11)) is None


def test_header_must_be_fourteen_bytes():
    with pytest.raises(codec.CodecError):
        codec.unpack_header(b"\x00" * 13)


# --- credential scramble ----------------------------------------------------------------------------

def test_scramble_vector_and_inverse():
    assert scramble([ord(c) for c in "SYS"]) == [0xD3, 0xAA, 0xE1]
    assert scramble([0x20AC]) == [0x2038]           # bits 8-15 pass through
    for text in ("", "a", "SYS", "pässwörd", "\u20ac\U0001F600x" * 5):
        units = codec.utf16_units(text)
        assert unscramble(scramble(units)) == units
