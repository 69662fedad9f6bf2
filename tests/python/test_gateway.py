"""The server driving Python objects: the standalone gateway server started from Python,
played against by the gateway test driver, and requests on a client connection."""

import decimal
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import vorn
import vorn.gateway
from vornsrv import codec
from test_native_lifetime import run_threads
from vornsrv.gateway_driver import GatewayDriver, Oref, SocketTransport


# ---- host classes the tests register ----

class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text for this one")


class Counter:
    def __init__(self, start: int = 0):
        self.value = start
        self.label = ""

    def add(self, n: int) -> int:
        self.value += n
        return self.value

    def name(self):
        return "Zähler %d" % self.value

    def typed(self, a: int, b: str, c: float, d: decimal.Decimal, e: bool, f: bytes):
        return ",".join(type(x).__name__ for x in (a, b, c, d, e, f))

    def kinds(self, *args):
        return ",".join(type(a).__name__ for a in args)

    def same(self, other):
        return other is self

    def itself(self):
        return self

    def fail(self, text):
        raise ValueError(text)

    def fail_badly(self):
        raise BadStr()

    last_blob = None

    def blob(self, n):
        Counter.last_blob = bytearray(i % 251 for i in range(n))
        return Counter.last_blob

    def call_server(self, text):
        native = vorn.GatewayContext.getVORN()
        return native.classMethodString("%Test.Gateway", "Echo", text + " and back")

    def shout(self, text):
        print(text)
        return "printed"

    @classmethod
    def make(cls, start):
        return cls(start)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def allowed():
    vorn.gateway.register_class(Counter)
    yield vorn.gateway
    vorn.gateway.disallow_all()


class GatewayServer:
    """vorn.startGatewayServer on a thread of this process; stopped at tear-down."""

    def __init__(self, **keywords):
        self.port = free_port()
        self.result = None
        self.sessions = []
        self.thread = threading.Thread(target=self._run, kwargs=keywords, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or not self.thread.is_alive():
                    raise
                time.sleep(0.02)

    def _run(self, **keywords):
        try:
            vorn.startGatewayServer(self.port, **keywords)
            self.result = "stopped"
        except BaseException as e:  # noqa: BLE001
            self.result = e

    def session(self, connect=True, passphrase=None, **connect_keywords):
        d = GatewayDriver(SocketTransport("127.0.0.1", self.port, timeout=30))
        self.sessions.append(d)
        if passphrase:
            d.passphrase(passphrase)
        if connect:
            connect_keywords.setdefault("no_redirect", True)
            assert d.connect(**connect_keywords).letters == "Y0"
        return d

    def stop(self):
        # The listener waits for every session to end.
        for d in self.sessions:
            d.transport.close()
        if self.thread.is_alive():
            d = self.session(connect=False)
            assert d.shutdown(stop=True).letters == "Y6"
            d.disconnect()
            self.thread.join(30)
        assert not self.thread.is_alive()


@pytest.fixture
def gateway(allowed, monkeypatch):
    monkeypatch.delenv("VORN_GATEWAY_PASSPHRASE", raising=False)
    server = GatewayServer(insecure=True)
    yield server
    server.stop()
    assert server.result == "stopped"


def value(reply):
    """The Python value of a "YU" or "YV" reply's result, or ("error", text) for "Y5"."""
    if reply.failed:
        return ("error", reply.error)
    tag, item = reply.result()
    if tag == "object":
        return ("object", item)
    if tag != "value":
        return (tag, item)
    t = item.base_type
    if item.is_null:
        return None
    if t in (codec.ITEM_POSINT, codec.ITEM_NEGINT):
        return item.as_int()
    if t in (codec.ITEM_DOUBLE, codec.ITEM_COMPACT_DOUBLE):
        return item.as_double()
    if t in (codec.ITEM_POSDECIMAL, codec.ITEM_NEGDECIMAL):
        m, e = item.as_decimal()
        return decimal.Decimal(m).scaleb(e)
    return item.as_text()


# ---- objects, methods, properties, type hints ----

def test_the_server_constructs_objects_and_calls_their_methods(gateway):
    d = gateway.session()
    assert d.construct(11, "Counter", [5]).letters == "YA"
    cases = [
        (("11", "add", [3]), 8),
        (("11@Counter", "add", ["2"]), 10),             # the hint int turns the text into a number
        (("11", "name", []), "Zähler 10"),
        (("11", "typed", ["7", 8, "2.5", "1.25", 1, "xy"]), "int,str,float,Decimal,bool,bytes"),
        (("11", "kinds", [1, "a", 2.5, None]), "int,str,float,NoneType"),
        (("11", "same", [Oref("11@Counter")]), 1),      # an OREF of a host object arrives as it
        (("11", "fail", ["kaputt ✗"]), ("error", "ValueError: kaputt ✗")),
        (("11", "nope", []), ("error", "AttributeError: Method not found: nope")),
        (("Counter", "make", [4]), ("object", "1000")),  # a class-level call; a new object's OREF
        (("1000", "add", [1]), 5),
    ]
    for (target, name, args), want in cases:
        assert value(d.method(target, name, args)) == want, (target, name, args)
    # A returned host object goes as an OREF of the server's that reaches the same object.
    tag, again = value(d.method("11", "itself", []))
    assert tag == "object" and value(d.method(again, "add", [0])) == 10
    assert value(d.get("11", "value")) == 10
    assert d.set("11", "label", "hi").letters == "YB"
    assert value(d.get("11", "label")) == "hi"
    assert value(d.get("11", "colour"))[0] == "error"
    assert d.construct(12, "Nowhere", []).error.startswith("AttributeError: Class 'Nowhere' is not registered")
    assert d.disconnect().letters == "Y4"


def test_type_hints_become_markers():
    hints = vorn.gateway.type_hints
    vorn.gateway.register_class(Counter)
    try:
        assert hints("Counter", None, "__init__", 1) == [3]
        assert hints("Counter", Counter(), "typed", 6) == [3, 6, 4, 5, 1, 2]
        assert hints("Counter", Counter(), "kinds", 2) == []
        assert hints("Counter", Counter(), "__class__", 0) is None
        assert hints("Nowhere", None, "__init__", 0) is None
    finally:
        vorn.gateway.disallow_all()


def test_collections_and_the_literal_classes(gateway):
    d = gateway.session()
    assert d.construct(20, "[]", [1, "two", 3.5]).letters == "YA"
    assert value(d.method("20", "%len", [])) == 3
    assert value(d.method("20", "%get", [1])) == "two"
    assert value(d.method("20", "%set", [0, 5])) == 1
    r = d.method("20", "%getall", [])
    assert [i.as_text() if i.base_type in (codec.ITEM_ASCII, codec.ITEM_UNICODE) else None
            for i in r.items()[:1]] == ["mlist"]
    d.construct(21, "()", [1, 2])
    assert value(d.method("21", "%len", [])) == 2
    d.construct(22, "{}", [7, 7])
    assert value(d.method("22", "%len", [])) == 0   # a set is no collection of the gateway
    # Positions from the server stay inside the object: no reading from the end.
    for args in ([-1], [3]):
        assert value(d.method("20", "%get", args))[0] == "error"
    assert "IndexError" in value(d.method("20", "%set", [-1, 9]))[1]
    assert value(d.method("20", "%get", [2])) == 3.5


def test_streams_both_ways(gateway):
    d = gateway.session()
    d.construct(11, "Counter", [0])
    tag, oref = value(d.method("11", "blob", [7000001]))
    assert tag == "object"
    r = d.method(oref, "%getall", [])
    items = r.items()
    assert items[0].as_text() == "bstream" and items[1].as_int() == 7000001
    assert [len(i.data) for i in items[2:5]] == [3000000, 3000000, 1000001]
    assert b"".join(i.data for i in items[2:5]) == bytes(i % 251 for i in range(7000001))
    # Into a bytearray: binary chunks, and character chunks of characters up to U+00FF.
    tag, small = value(d.method("11", "blob", [8]))
    d.serve.streams["7@%Library.GlobalBinaryStream"] = [b"abc", b"\x00\xffd"]
    assert value(d.method(small, "%setall", [Oref("7@%Library.GlobalBinaryStream")])) is None
    assert value(d.method(small, "%get", [5])) == "d"
    d.serve.streams["8@%Library.GlobalCharacterStream"] = ["héllo!"]
    assert value(d.method(small, "%setall", [Oref("8@%Library.GlobalCharacterStream")])) is None
    assert value(d.method(small, "%get", [1])) == "é"
    d.serve.streams["9@%Library.GlobalCharacterStream"] = ["ok ✓"]
    refused = value(d.method(small, "%setall", [Oref("9@%Library.GlobalCharacterStream")]))
    assert refused[0] == "error" and "TypeError" in refused[1] and "U+2713" in refused[1]
    assert value(d.method(small, "%get", [0])) == "h"   # the refused chunk changed nothing
    # A byte is set from the first character of a text; an empty text has none.
    assert value(d.method(small, "%set", [0, "é"])) == "h"
    assert value(d.method(small, "%get", [0])) == "é"
    refused = value(d.method(small, "%set", [0, ""]))
    assert refused[0] == "error" and ("ValueError" in refused[1] or "TypeError" in refused[1])


def test_a_bytearray_resized_by_another_thread_during_a_stream(gateway):
    d = gateway.session()
    d.construct(11, "Counter", [0])
    tag, oref = value(d.method("11", "blob", [1]))
    target = Counter.last_blob
    big, small = b"\xaa" * 7000000, b"\x55" * 4000000
    stop = threading.Event()

    def resize():
        while not stop.is_set():
            target[:] = big
            target[:] = small

    t = threading.Thread(target=resize)
    t.start()
    try:
        for _ in range(10):
            r = d.method(oref, "%getall", [])
            if r.failed:
                assert "outside" in r.error
                continue
            for chunk in r.items()[2:-3]:
                assert len(set(chunk.data)) <= 1, "a chunk read while the bytearray changed"
    finally:
        stop.set()
        t.join()


# ---- what the host did not allow ----

@pytest.fixture
def probe_module(tmp_path, monkeypatch):
    (tmp_path / "vorn_probe_mod.py").write_text("class Thing:\n    pass\nIMPORTED = True\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "vorn_probe_mod"
    sys.modules.pop("vorn_probe_mod", None)


def test_modules_and_classes_the_host_did_not_allow(gateway, probe_module):
    d = gateway.session(connect=False)
    r = d.connect(no_redirect=True, modules=[probe_module])
    assert r.failed and probe_module in r.error and "not allowed" in r.error
    d = gateway.session()
    r = d.load_modules("1", [probe_module])
    assert r.failed and probe_module in r.error
    for name in (probe_module + ".Thing", "os.system", "builtins.eval", "subprocess.Popen"):
        r = d.construct(30, name, [])
        assert r.failed and "not registered" in r.error, name
        assert value(d.method(name, "anything", []))[0] == "error"
    assert probe_module not in sys.modules
    vorn.gateway.allow_module(probe_module)
    assert d.load_modules("1:system", [probe_module]).letters == "YP"
    assert sys.modules[probe_module].IMPORTED
    assert d.construct(31, probe_module + ".Thing", []).letters == "YA"


def test_dunder_members_are_not_reachable(gateway):
    d = gateway.session()
    d.construct(11, "Counter", [1])
    for name in ("__class__", "__dict__", "__init__", "__reduce_ex__"):
        assert value(d.method("11", name, [])) == ("error", "AttributeError: Method not found: " + name)
        assert value(d.get("11", name)) == ("error", "AttributeError: Method not found: " + name)
        assert d.set("11", name, 1).error == "AttributeError: Method not found: " + name
    assert value(d.method("Counter", "__subclasses__", []))[0] == "error"
    assert value(d.method("11", "add", [1])) == 2


def test_a_failing_str_leaves_nothing_pending(gateway):
    seen = []
    old, sys.unraisablehook = sys.unraisablehook, lambda u: seen.append(u)
    try:
        d = gateway.session()
        d.construct(11, "Counter", [1])
        assert value(d.method("11", "fail_badly", [])) == ("error", "Unknown Extension Error")
        assert value(d.method("11", "add", [1])) == 2
    finally:
        sys.unraisablehook = old
    assert any(isinstance(u.exc_value, RuntimeError) and "no text" in str(u.exc_value) for u in seen)


def test_the_passphrase_rule(monkeypatch):
    monkeypatch.delenv("VORN_GATEWAY_PASSPHRASE", raising=False)
    with pytest.raises(RuntimeError, match="VORN_GATEWAY_PASSPHRASE"):
        vorn.startGatewayServer(free_port())
    with pytest.raises(RuntimeError, match="loopback"):
        vorn.startGatewayServer(free_port(), host="0.0.0.0", insecure=True)
    secret = "00112233445566ZZ"
    monkeypatch.setenv("VORN_GATEWAY_PASSPHRASE", secret)
    with pytest.raises(RuntimeError) as refused:
        vorn.startGatewayServer(free_port())
    assert "Invalid passphrase" in str(refused.value) and secret not in str(refused.value)
    assert secret not in repr(refused.value)


def test_a_session_with_the_passphrase(allowed, monkeypatch):
    monkeypatch.setenv("VORN_GATEWAY_PASSPHRASE", "0011223344556677")
    server = GatewayServer()
    try:
        d = server.session(passphrase="0011223344556677")
        d.construct(11, "Counter", [1])
        assert value(d.method("11", "add", [1])) == 2
        d.disconnect()
        wrong = server.session(connect=False, passphrase="0011223344556678")
        assert wrong.transport.closed_by_peer()
    finally:
        for s in server.sessions:
            s.transport.close()
        d = server.session(connect=False, passphrase="0011223344556677")
        assert d.shutdown(stop=True).letters == "Y6"
        d.disconnect()
        server.thread.join(30)
    assert server.result == "stopped"


# ---- sessions, the host calling back, output ----

def test_two_sessions_at_once_and_the_host_calling_the_server(gateway):
    failures = []

    def work(i):
        try:
            d = gateway.session()
            d.construct(11, "Counter", [i])
            for k in range(30):
                assert value(d.method("11", "add", [1])) == i + k + 1
                assert value(d.method("11", "call_server", ["s%d" % i])) == "s%d and back" % i
            assert d.disconnect().letters == "Y4"
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    run_threads(work, 2)
    assert failures == []


def test_output_of_the_session_thread_goes_to_the_server(gateway, capsys):
    d = gateway.session(no_redirect=False)
    d.construct(11, "Counter", [1])
    stop = threading.Event()

    def other():
        while not stop.is_set():
            print("another thread's line")
            time.sleep(0.001)

    t = threading.Thread(target=other)
    t.start()
    try:
        assert value(d.method("11", "shout", ["for the server"])) == "printed"
    finally:
        stop.set()
        t.join()
    assert "".join(d.serve.output) == "for the server\n"
    d.disconnect()
    out = capsys.readouterr().out
    assert "another thread's line" in out and "for the server" not in out
    # The session's end, after the disconnect reply, puts the streams back.
    deadline = time.monotonic() + 10
    while isinstance(sys.stdout, vorn._PrintStream._Redirect) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not isinstance(sys.stdout, vorn._PrintStream._Redirect)


def test_gateway_context_outside_a_request():
    with pytest.raises(RuntimeError, match="Gateway Context does not exist"):
        vorn.GatewayContext.getConnection()
    with pytest.raises(RuntimeError, match="Gateway Context does not exist"):
        vorn.GatewayContext.getVORN()
    with pytest.raises(TypeError):
        vorn.GatewayContext()


# ---- the server in a process of its own: Ctrl-C and the shutdown that ends it ----

CHILD = textwrap.dedent("""
    import sys, vorn, vorn.gateway
    vorn.gateway.on_process_exit(lambda: print("exit handler ran"))
    print("printed before the server started")
    try:
        vorn.startGatewayServer(int(sys.argv[1]), insecure=True)
        print("returned")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


def child_server(tmp_path):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VORN_GATEWAY_PASSPHRASE")}
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(port)], cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return child, port
        except OSError:
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.05)


def test_ctrl_c_stops_the_server_with_keyboard_interrupt(tmp_path):
    child, port = child_server(tmp_path)
    time.sleep(0.5)  # the probe's session has ended: sessions must end before the interpreter does
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, (out, err)
    assert out.splitlines()[-1] == "KeyboardInterrupt"


def test_a_shutdown_request_ends_the_process_with_its_output_flushed(tmp_path):
    child, port = child_server(tmp_path)
    d = GatewayDriver(SocketTransport("127.0.0.1", port, timeout=30))
    d.connect(no_redirect=True)
    d.shutdown()
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    lines = [line for line in out.splitlines() if not line.startswith("Gateway Server:")]
    assert lines == ["printed before the server started", "exit handler ran"]


# ---- requests on a client connection, while the client waits ----

class Nester:
    @staticmethod
    def down(n: int) -> str:
        if n == 0:
            return "bottom"
        native = vorn.GatewayContext.getVORN()
        return native.classMethodString("%Test.Gateway", "Run", "python_nested", str(n - 1))


@pytest.fixture
def nester():
    vorn.gateway.register_class(Nester)
    yield
    vorn.gateway.disallow_all()


def test_reentrant_calls_three_levels_deep(native, nester):
    assert native.classMethodString("%Test.Gateway", "Run", "python_nested", "3") == "ok"
    assert native.classMethodString("%Test.Gateway", "Echo", "after") == "after"


def test_two_threads_call_back_and_forth_at_once(server, open_connection, nester):
    natives = [vorn.VORN(open_connection(server)) for _ in range(2)]
    results, failures = [], []

    def work(i):
        try:
            for _ in range(10):
                results.append(natives[i].classMethodString("%Test.Gateway", "Run", "python_nested", "3"))
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    run_threads(work, 2)
    assert failures == [] and results == ["ok"] * 20
