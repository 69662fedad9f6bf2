"""Writes the seed corpus of the fuzz target: well-formed messages, header and body.

Run with /usr/bin/python3 from this folder; the files in corpus/ are what it wrote.
"""
import os
import struct


def item(type_byte, data=b""):
    n = len(data)
    if n + 1 <= 254:
        if n == 0 and type_byte == 0:
            return b"\x01"
        return bytes([n + 2, type_byte]) + data
    if n + 1 <= 65535:
        return b"\x00" + struct.pack("<H", n + 1) + bytes([type_byte]) + data
    return b"\x00\x00\x00" + struct.pack("<I", n + 1) + bytes([type_byte]) + data


def integer(v):
    if v == 0:
        return item(4)
    if v > 0:
        k = (v.bit_length() + 8) // 8
        return item(4, v.to_bytes(k, "little"))
    if v == -1:
        return item(5)
    k = 1
    while v < -(1 << (8 * k)):
        k += 1
    return item(5, (v & ((1 << (8 * k)) - 1)).to_bytes(k, "little"))


def decimal(mantissa, exponent):
    k = (abs(mantissa).bit_length() + 8) // 8
    t = 6 if mantissa > 0 else 7
    return item(t, struct.pack("<b", exponent) + (mantissa & ((1 << (8 * k)) - 1)).to_bytes(k, "little"))


def double(v):
    return item(8, struct.pack("<d", v))


def text(s):
    return item(1, s.encode("latin-1"))


def utf16(s):
    return item(2, s.encode("utf-16-le"))


def message(body, seq=1, statement=0, kind=b"\x00\x00"):
    return struct.pack("<iiI", len(body), seq, statement) + kind + body


NULL = b"\x02\x01"
UNDEFINED = b"\x01"
SQL_EMPTY = b"\x03\x01\x00"

inner = integer(1) + text("a") + utf16("\u20ac")
rows = b"".join([
    integer(0), integer(-1), integer(127), integer(-300), integer(2**62), decimal(125, -2), decimal(-5, 3),
    double(2.5), b"\x04\x08\xc0\x3f", b"\x06\x09\x9a\x99\x99\x3f", text("row text"), utf16("wide \U0001f600"),
    item(25, b"12"), item(26, "7".encode("utf-16-le")), NULL, UNDEFINED, SQL_EMPTY, item(1, inner),
    text("x" * 300), b"\x00\x00\x00\x03\x00\x00\x00\x01AB", b"\x00\x02\x00\x04\x07",
])

seeds = {
    "handshake.bin": message(b"\x45\x00", seq=0, kind=b"HS"),
    "handshake-reply.bin": message(b"\x45\x00\x07\x00" + utf16("Unicode") + integer(1)),
    "login-reply.bin": message(text("VORN 2026.1 (Build 7)|x") + integer(1) + integer(32) + text("/srv/vorn") +
                               text("4711") + integer(0), seq=3),
    "rows.bin": message(rows, seq=5, statement=9),
    "two-parts.bin": message(integer(1) + integer(2), seq=7, statement=0x80000004) +
                     message(integer(3) + text("end"), seq=7, statement=4),
    "sysio-reply.bin": message(integer(0) + utf16("done"), seq=9, kind=b"\x00\xca"),
    "error-reply.bin": message(text("SQLCODE <-30> Table not found"), seq=11, kind=struct.pack("<H", 404)),
    "gateway-greeting.bin": struct.pack("<i", 0) + b"pass-123" + b"\x00\x00",
    "ping.bin": message(b"", seq=0, kind=b"YQ"),
    "cyrillic.bin": message(item(1, b"\xe9\xf0") + integer(5), seq=13, kind=b"\x00\x03"),
    "nested.bin": message(item(1, item(1, item(1, inner))) + NULL, seq=15, kind=b"\x0e\x00"),
}

os.makedirs("corpus", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus", name), "wb") as f:
        f.write(data)
