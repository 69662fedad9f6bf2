"""The server's own list reader and header codec against the byte forms the
protocol fixes, and the checks it makes of what a client sends."""

import struct

import pytest

from vornsrv import codec
from vornsrv.encoder import Encoder, mark_by_reference
from vornsrv.scramble import scramble, unscramble
from vornsrv.values import Dec, decode_value

E = Encoder()

H = bytes.fromhex


def read1(data):
    it = codec.read_item(data, 0, len(data))
    assert it.end == len(data)
    return it


# --- integers ---------------------------------------------------------------------

def test_integer_item_without_data_reads_as_zero_or_minus_one():
    assert read1(H("0204")).as_int() == 0
    assert read1(H("0205")).as_int() == -1
    assert read1(H("0304ff")).as_int() == 255   # zero-extended


# --- framing ------------------------------------------------------------------------

@pytest.mark.parametrize("length", [0, 1, 253, 254, 65534, 65535, 70000])
def test_text_items_of_every_length_form_read_back(length):
    data = bytes(i % 251 for i in range(length))
    it = read1(E.bytes8(data))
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


# --- decimals and doubles ----------------------------------------------------------------

@pytest.mark.parametrize("wire,mantissa,exponent", [
    ("030705", -1, 5), ("0307fd", -1, -3), ("0406ff0f", 15, -1),
])
def test_decimal_items_read(wire, mantissa, exponent):
    assert read1(H(wire)).as_decimal() == (mantissa, exponent)


def test_float_forms_read_as_doubles():
    assert read1(H("0408803f")).as_double() == 1.0        # float high bytes
    assert read1(H("060800004040")).as_double() == 3.0    # a whole float
    assert read1(H("0208")).as_double() == 0.0
    assert read1(H("0a099a9999999999b93f")).as_double() == 0.1


# --- text ----------------------------------------------------------------------------------

def test_utf16_item_reads_as_code_units_and_as_text():
    it = read1(H("06023dd800de"))
    assert it.text_units() == [0xD83D, 0xDE00]
    assert it.as_text() == "\U0001F600"
    assert read1(E.utf16("x", oref=True)).type == codec.ITEM_OREF_UNICODE


def test_8bit_text_decodes_through_the_character_set():
    assert read1(H("0301e9")).as_text(0) == "\u00e9"
    assert read1(H("030180")).as_text(38) == "\u20ac"
    assert read1(H("030180")).text_units() == [0x80]     # the byte itself


# --- values and embedded lists ------------------------------------------------------------

def test_values_round_trip_through_items():
    for v in (0, -257, 2.5, Dec(15, -1), b"raw\x80", "\u20ac", b""):
        assert decode_value(read1(E.value(v)), 0) == v
    assert E.values(1, b"a") == H("030401030161")


def test_a_list_of_int_null_and_undefined():
    items = codec.split_items(H("030401020101"))
    assert [(i.type, i.is_null) for i in items] == [(4, False), (1, True), (0xFF, True)]
    assert items[0].as_int() == 1


def test_embedded_list_is_an_8bit_item_holding_items():
    inner = E.integer(5) + E.text("x")
    outer = E.embedded(inner)
    assert [i.as_int() for i in codec.split_items(read1(outer).data)[:1]] == [5]


# --- by-reference marking --------------------------------------------------------------------

@pytest.mark.parametrize("item,at", [
    (E.integer(5), 1),
    (E.bytes8(b"x" * 300), 3),
    (E.bytes8(b"x" * 70000), 7),
])
def test_by_reference_mark(item, at):
    marked = mark_by_reference(item)
    assert marked[at] == item[at] + 0x20
    it = read1(marked)
    assert it.by_reference and it.base_type == item[at]
    assert mark_by_reference(codec.UNDEFINED_ITEM) == codec.UNDEFINED_ITEM


def test_by_reference_null_stays_null():
    it = read1(mark_by_reference(codec.NULL_ITEM))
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


# --- what a strict server refuses and what it only counts -------------------------------------

@pytest.fixture
def recorded():
    """The current thread's policy, recording into lists; restored afterwards."""
    saved = (codec.policy.strict, codec.policy.record, codec.policy.record_unusual)
    seen = {"violation": [], "unusual": []}
    codec.policy.record = seen["violation"].append
    codec.policy.record_unusual = seen["unusual"].append
    yield seen
    codec.policy.strict, codec.policy.record, codec.policy.record_unusual = saved


@pytest.mark.parametrize("wire,read,kind,lenient_result", [
    ("0502410042", lambda it: it.as_text(), "unusual", "A"),            # odd last byte, ignored
    ("040200dc", lambda it: it.as_text(), "unusual", "\udc00"),          # a lone low surrogate
    ("060200d84100", lambda it: it.as_text(), "violation", "\ud800A"),   # a high one without its low
    ("040200d8", lambda it: it.text_units(), "violation", [0xD800]),
    ("030181", lambda it: it.as_text(38), "violation", "\ufffd"),        # CP1252 has no 0x81
    ("0201", lambda it: it.as_int(), "violation", 0),                    # null for an integer
], ids=["odd-utf16", "lone-low", "lone-high", "lone-high-units", "undecodable", "null-int"])
@pytest.mark.parametrize("strict", [True, False])
def test_forms_a_strict_server_refuses_or_counts(recorded, wire, read, kind, lenient_result, strict):
    codec.policy.strict = strict
    it = read1(H(wire))
    if strict and kind == "violation":
        with pytest.raises(codec.ProtocolViolation):
            read(it)
    else:
        assert read(it) == lenient_result
    assert len(recorded[kind]) == 1 and not recorded["unusual" if kind == "violation" else "violation"]


def test_surrogate_pairs_and_scrambled_units_pass_unchecked(recorded):
    assert read1(H("06023dd800de")).as_text() == "\U0001F600"
    assert read1(H("060200de3dd8")).text_units(checked=False) == [0xDE00, 0xD83D]
    assert recorded == {"violation": [], "unusual": []}
