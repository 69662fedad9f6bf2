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


def steady(call, *watched, loops=LOOPS, warmup=200, slack=10):
    """Runs call loops times (after a warm-up) and checks what it may not leak."""
    for _ in range(warmup):
        call()
    gc.collect()
    counts = [sys.getrefcount(w) for w in watched]
    blocks = sys.getallocatedblocks()
    heap = c_heap_in_use()
    for _ in range(loops):
        call()
    gc.collect()
    assert [sys.getrefcount(w) for w in watched] == counts
    # A leak of one object per call would be loops blocks; caches warming up are far fewer.
    assert sys.getallocatedblocks() - blocks < loops // slack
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


# ---- the native API and connections, against the test server ----

NATIVE_LOOPS = 400
NATIVE_ARGUMENTS = [None, 5, 2 ** 70, 1.5, Decimal("1.5"), "\U0001F600", b"bytes", bytearray(b"ba"),
                    datetime.date(2024, 1, 1)]


# The server runs as a child process here, so that its own allocations stay out of the count.
@pytest.fixture
def remote(vorn_server_process_factory):
    return vorn_server_process_factory()


@pytest.fixture
def remote_native(remote):
    connection = vorn.connect(remote.host, remote.port, "USER", "_SYSTEM", "SYS")
    yield vorn.VORN(connection)
    connection.close()


def steady_calls(call, *watched):
    """As steady, with fewer loops: every call is a round trip to the server, and free lists
    settle over the many objects of a call."""
    steady(call, *watched, loops=NATIVE_LOOPS, warmup=150, slack=4)


@pytest.mark.parametrize("value", NATIVE_ARGUMENTS, ids=[type(a).__name__ for a in NATIVE_ARGUMENTS])
def test_global_methods_do_not_leak(remote_native, value):
    native = remote_native
    subscript = "sub"

    def call():
        native.set(value, "^leak", subscript, 1)
        native.get("^leak", subscript, 1)
        native.getString("^leak", subscript, 1)
        native.getBytes("^leak", subscript, 1)
        native.isDefined("^leak", subscript)
        native.nextSubscript(False, "^leak", subscript, "")
        native._nextNode(True, "^leak", subscript, "")
        native._nextNodeWithStop(False, 2, "^leak", subscript, "")
        native.kill("^leak", subscript, 1)

    steady_calls(call, value, subscript, native)


def test_every_other_vorn_method_does_not_leak(remote_native):
    native = remote_native
    holder = vorn.VORNReference(1)
    listed = VORNList().add(1).add("a")
    host = {"a": "host object"}

    def call():
        native.increment(1, "^leakn")
        native.increment(Decimal("0.5"), "^leakn")
        native.getInteger("^leakn"), native.getFloat("^leakn"), native.getDecimal("^leakn")
        native.getBoolean("^leakn"), native.getVORNList("^nothing")
        native.lock("E", 0, "^leakl")
        native.unlock("E", "^leakl")
        native.releaseAllLocks()
        native.tStart(), native.getTLevel(), native.tCommit()
        native.tStart(), native.tRollbackOne(), native.tStart(), native.tRollback()
        native.function("Add", "vornTest", 1, 2.5)
        native.functionString("Concat", "vornTest", "a", b"b")
        native.functionVORNList("Echo", "vornTest", listed)
        native.procedure("Ping", "vornTest")
        native.procedure("Double", "vornTest", holder)
        holder.setValue(1)
        native.classMethodValue("%Test.Server", "Echo", "\U0001F600")
        native.classMethodVoid("%Test.Server", "Echo", host)  # the first call enters it in the registry
        native.classMethodValue("%Test.Server", "Echo", host)
        native._sortOrder2("^g", 1, "a")
        native.getServerVersion(), native.getProductVersion(), native._is_unicode, native._locale
        list(native.node("^leak")), list(native.node("^leak")[0:"z"].items()), list(native.iterator("^leak").items())

    steady_calls(call, native, holder, listed, host)


def test_native_failures_do_not_leak(remote_native):
    native = remote_native
    bare = vorn.VORN.__new__(vorn.VORN)

    def call():
        for failing in (lambda: native.get(), lambda: native.get("^bad("), lambda: native.nextSubscript(1, "^x"),
                        lambda: native.classMethodValue("No.Such", "M"), lambda: native.set(object(), "^x"),
                        lambda: native.classMethodValue("Sample.Person", "%New", "a", 1),
                        lambda: bare.get("^x"), lambda: native.lock("E", 0, "^x", "")):
            try:
                failing()
            except (RuntimeError, TypeError, ValueError):
                pass

    steady_calls(call, native, bare)


def test_connections_and_their_properties_do_not_leak(remote):
    server = remote
    def call():
        c = vorn.connect(server.host, server.port, "USER", "_SYSTEM", "SYS", timeout=3)
        c.hostname, c.port, c.namespace, c.timeout, c.sharedmemory, c.logfile, c.compact_double, c.autocommit
        c.isClosed(), c.isUsingSharedMemory(), c._protocol_version(), c._dump_proxy_maps()
        c.setAutoCommit(False)
        c.autocommit = True
        c.commit(), c.rollback()
        native = vorn.VORN(c)
        native.set(1, "^conn")
        with c:
            pass
        try:
            vorn.connect(server.host, server.port, "USER", "_SYSTEM", "wrong")
        except RuntimeError:
            pass

    for _ in range(20):
        call()
    gc.collect()
    blocks = sys.getallocatedblocks()
    heap = c_heap_in_use()
    for _ in range(200):
        call()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 20
    if not SANITIZED:
        assert c_heap_in_use() - heap < 256 * 1024


class _Nester:
    @staticmethod
    def down(n: int) -> str:
        if n == 0:
            return "bottom"
        inner = vorn.GatewayContext.getVORN()
        return inner.classMethodString("%Test.Gateway", "Run", "python_nested", str(n - 1))


def test_callbacks_from_the_server_do_not_leak(remote_native):
    vorn.gateway.register_class(_Nester, "Nester")
    try:
        depth = "2"

        def call():
            assert remote_native.classMethodString("%Test.Gateway", "Run", "python_nested", depth) == "ok"

        steady_calls(call, depth, _Nester)
    finally:
        vorn.gateway.disallow_all()


def test_proxy_calls_do_not_leak(remote_native):
    name, greeting = "Ada", "Hi"

    def call():
        person = remote_native.classMethodObject("Sample.Person", "%New", name, 36)
        assert person.getString("Name") == name
        assert person.invokeString("Greet", greeting) == "Hi, Ada"
        person.set("Age", 37)
        ref = vorn.VORNReference("x", str)
        person.invokeVoid("Rename", ref)
        assert ref.getValue() == name

    steady_calls(call, name, greeting)
