"""No leaks: loops of each method leave the arguments' reference counts, the interpreter's
allocated blocks and (outside the sanitized build) the C heap where they were."""

import ctypes
import datetime
import gc
import os
import sys
import uuid
from decimal import Decimal

import pytest

import vorn
import vornsdk
from vorn import VORNList

LOOPS = 3000
SANITIZED = os.environ.get("VORN_SANITIZED") == "1"


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def c_heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def steady(call, *watched):
    """Runs call LOOPS times (after a warm-up) and checks what it may not leak."""
    for _ in range(200):
        call()
    gc.collect()
    counts = [sys.getrefcount(w) for w in watched]
    blocks = sys.getallocatedblocks()
    heap = c_heap_in_use()
    for _ in range(LOOPS):
        call()
    gc.collect()
    assert [sys.getrefcount(w) for w in watched] == counts
    # A leak of one object per call would be LOOPS blocks; caches warming up are far fewer.
    assert sys.getallocatedblocks() - blocks < LOOPS // 10
    if not SANITIZED:  # the sanitizer's allocator does not report through mallinfo
        assert c_heap_in_use() - heap < 64 * 1024


ARGUMENTS = [None, True, 5, 2 ** 70, 1.5, Decimal("1.5"), Decimal(10 ** 40), "text", "\U0001F600", b"bytes",
             bytearray(b"ba"), datetime.date(2024, 1, 1), datetime.time(1, 2), datetime.datetime(2024, 1, 1),
             uuid.UUID(int=3)]


@pytest.mark.parametrize("value", ARGUMENTS, ids=[type(a).__name__ for a in ARGUMENTS])
def test_add_set_and_read_back_do_not_leak(value):
    lst = VORNList().add(0)

    def call():
        lst.add(value)
        lst.set(1, value)
        lst.get(1)
        lst.getString(1)
        lst.remove(2)

    steady(call, value, lst)


def test_every_other_method_does_not_leak():
    inner = VORNList().add(1)
    lst = VORNList().add(inner).add(2).add("s").add(b"b").add(1.5)
    data = lst.getBuffer()

    def call():
        for getter in ("getBoolean", "getBytes", "getInteger", "getFloat", "getDecimal", "getString"):
            getattr(lst, getter)(3)
        lst.getVORNList(1)
        lst.count(), lst.size(), lst.getBuffer(), str(lst), lst.equals(inner)
        VORNList(), VORNList(data), VORNList(lst), VORNList(locale="latin1", is_unicode=False, compact_double=True)
        lst.add(inner).remove(6)
        lst.clear().add(inner).add(2).add("s").add(b"b").add(1.5)

    steady(call, inner, lst, data)


def test_failures_do_not_leak():
    lst = VORNList().add(1)
    host = object()
    unbound = vornsdk.VORNList.__new__(vornsdk.VORNList)

    def call():
        for failing in (lambda: lst.get(0), lambda: lst.add(host), lambda: VORNList(b"\x05\x01"),
                        lambda: lst.remove(9), lambda: unbound.count(), lambda: lst.add(unbound),
                        lambda: vornsdk.initialize(5), lambda: VORNList(is_unicode=1)):
            try:
                failing()
            except (IndexError, ValueError, TypeError):
                pass

    steady(call, lst, host, unbound)


def test_module_functions_and_the_dispatcher_do_not_leak():
    dispatch = vorn._dispatcher.dispatch

    def call():
        vornsdk.initialize(dispatch)
        try:
            vornsdk.startGatewayServer("1", 7)
        except TypeError:
            pass

    steady(call, dispatch)
