"""The login credential scramble (keyless obfuscation, not protection).

Units are ints: a UTF-16 code unit for a Unicode server, a code-page byte for
an 8-bit server. Bits 8-15 of a unit pass through; only the low byte is mixed.
"""


def _rotl3(s):
    return ((s << 3) | (s >> 5)) & 0xFF


def _rotr3(s):
    return ((s >> 3) | (s << 5)) & 0xFF


def scramble(units):
    n = len(units)
    out = [0] * n
    for i, u in enumerate(units):
        u &= 0xFFFF
        s = ((u & 0xFF) ^ 0x5A)
        s = (s + 31 * i + 17 * n) & 0xFF
        out[n - 1 - i] = (u & 0xFF00) | _rotl3(s)
    return out


def unscramble(units):
    n = len(units)
    out = [0] * n
    for j, u in enumerate(units):
        i = n - 1 - j
        s = _rotr3(u & 0xFF)
        b = ((s - 31 * i - 17 * n) & 0xFF) ^ 0x5A
        out[i] = (u & 0xFF00) | b
    return out
