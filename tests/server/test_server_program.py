"""The program's contract (LISTENING line, options, SIGTERM) and the same
protocol over TLS."""

import decimal
import os
import signal
import ssl
import subprocess
import time

import pytest

from vornsrv import codec
from vornsrv.rawclient import RawClient
from vornsrv.testing import PYTHON, SERVER_SCRIPT, ServerProcess


def client_context(certs, with_client_cert=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs["ca.pem"])
    if with_client_cert:
        ctx.load_cert_chain(certs["client.pem"], certs["client.key"])
    return ctx


def test_listening_line_options_and_sigterm(vorn_server_process_factory):
    srv = vorn_server_process_factory("--account", "tester:s3cret", "--namespace", "APP",
                                      "--job", "77", "--server-dir", "/srv/vorn")
    assert srv.host == "127.0.0.1" and srv.port > 0
    with RawClient(srv.host, srv.port) as c:
        c.handshake()
        r = c.login("APP", "tester", "s3cret")
        assert r.ok and r.items[4].as_text() == "77"
        assert r.items[0].as_text().endswith("|/srv/vorn")
        c.set("v", "g", 1)
        assert c.get("g", 1).value == b"v"
    t0 = time.monotonic()
    assert srv.stop() == 0
    assert time.monotonic() - t0 < 5
    assert not any("s3cret" in line for line in srv.stderr_lines)


def test_the_record_ends_with_a_summary_that_the_fixture_checks(vorn_server_process_factory):
    srv = vorn_server_process_factory("--varied-encodings", "3")
    with RawClient(srv.host, srv.port) as c:
        c.connect()
        c.sequence += 2                       # one request number skipped
        c.send(codec.sysio_type(21))
        assert c.sock.recv(1) == b""          # refused: the server ends the connection
    assert srv.stop() == 0
    assert srv.stderr_lines[-1].strip() == "vornserver: SUMMARY violations=1 unusual=0"
    assert any("replies in varied encodings, seed 3" in line for line in srv.stderr_lines)
    assert "more than the test expected" in srv.unexpected_violations()[0]
    assert "sequence number 7, expected 5" in srv.take_violations()[0]
    assert srv.unexpected_violations() == []


def test_a_server_killed_has_no_summary():
    srv = ServerProcess([]).start()
    srv.proc.kill()
    srv.stop()
    assert "without its summary" in srv.unexpected_violations()[0]


def test_varied_encodings_keep_every_value(vorn_server_process_factory):
    srv = vorn_server_process_factory("--varied-encodings", "11", "--compact-double")
    with RawClient(srv.host, srv.port) as c:
        c.connect()
        forms = set()
        for i in range(40):
            v = [12345, -7, 2.5, "text", decimal.Decimal("1.25")][i % 5]
            c.set(v, "g")
            r = c.get("g")
            forms.add(r.body)
            assert r.value == (v.encode() if isinstance(v, str) else v) or \
                decimal.Decimal(r.value.mantissa).scaleb(r.value.exponent) == v
    assert len(forms) > 10


def test_stop_with_a_connection_open(vorn_server_process_factory):
    srv = vorn_server_process_factory()
    c = RawClient(srv.host, srv.port)
    c.connect()
    assert srv.stop() == 0
    c.close()


def test_command_line_fault_and_character_set(vorn_server_process_factory):
    srv = vorn_server_process_factory("--fault", "low-protocol", "--locale", "24")
    with RawClient(srv.host, srv.port) as c:
        assert c.handshake() == (60, 0, "Latin1")


@pytest.mark.parametrize("args", [["--locale", "2"], ["--fault", "explode"], ["--account", "nocolon"],
                                  ["--tls-cert", "/nonexistent.pem"], ["--fault", "stall@rows#0"],
                                  ["--sql-param-type", "0=DATE"], ["--sql-param-type", "1=NOPE"],
                                  ["--sql-param-type", "DATE"], ["--sql-forget", "sometimes"],
                                  ["--sql-rows-per-buffer", "-1"]])
def test_bad_options_exit_2_without_listening(args):
    p = subprocess.run([PYTHON, SERVER_SCRIPT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=20)
    assert p.returncode == 2 and b"LISTENING" not in p.stdout and p.stderr


def test_server_stops_when_its_parent_closes_stdin():
    p = subprocess.Popen([PYTHON, SERVER_SCRIPT, "--stdin-watch"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert p.stdout.readline().startswith(b"LISTENING 127.0.0.1 ")
        p.stdin.close()
        assert p.wait(10) == 0
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
        p.stdout.close()


def test_lifetime_ends_the_server():
    p = subprocess.run([PYTHON, SERVER_SCRIPT, "--lifetime", "0.5"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=20)
    assert p.returncode == 0 and p.stdout.startswith(b"LISTENING ")


# --- TLS -----------------------------------------------------------------------------------

def test_tls_in_process(vorn_server_factory, vorn_tls_certs):
    srv = vorn_server_factory(tls_cert=vorn_tls_certs["server.pem"], tls_key=vorn_tls_certs["server.key"])
    with RawClient("127.0.0.1", srv.port, ssl_context=client_context(vorn_tls_certs)) as c:
        c.connect()
        assert c.sock.version() in ("TLSv1.2", "TLSv1.3")
        assert c.class_method("%Test.Server", "Echo", "over tls").value == b"over tls"
        c.disconnect()


def test_plain_client_against_tls_server_gets_nowhere(vorn_server_factory, vorn_tls_certs):
    srv = vorn_server_factory(tls_cert=vorn_tls_certs["server.pem"], tls_key=vorn_tls_certs["server.key"])
    with RawClient("127.0.0.1", srv.port, timeout=3) as c:
        with pytest.raises((ConnectionError, OSError)):
            c.handshake()


def test_tls_with_client_certificates(vorn_server_factory, vorn_tls_certs):
    srv = vorn_server_factory(tls_cert=vorn_tls_certs["server.pem"], tls_key=vorn_tls_certs["server.key"],
                              tls_client_ca=vorn_tls_certs["ca.pem"])
    with RawClient("127.0.0.1", srv.port, ssl_context=client_context(vorn_tls_certs, True)) as c:
        c.connect()
    with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
        with RawClient("127.0.0.1", srv.port, ssl_context=client_context(vorn_tls_certs)) as c:
            c.connect()


def test_tls_program(vorn_tls_certs):
    args = ["--tls-cert", vorn_tls_certs["server.pem"], "--tls-key", vorn_tls_certs["server.key"],
            "--tls-min-version", "1.3"]
    with ServerProcess(args) as srv:
        with RawClient("127.0.0.1", srv.port, ssl_context=client_context(vorn_tls_certs)) as c:
            c.connect()
            assert c.sock.version() == "TLSv1.3"


def test_with_server_runs_a_command_against_a_fresh_server():
    script = os.path.join(os.path.dirname(SERVER_SCRIPT), "with_server.py")
    probe = ("import os,socket,sys; s=socket.create_connection((os.environ['VORN_SERVER_HOST'],"
             "int(os.environ['VORN_SERVER_PORT'])),timeout=5); s.close(); sys.exit(7)")
    p = subprocess.run([PYTHON, script, "--job", "5", "--", PYTHON, "-c", probe], timeout=30)
    assert p.returncode == 7
    p = subprocess.run([PYTHON, script, "--locale", "2", "--", "true"], timeout=30,
                       stderr=subprocess.DEVNULL)
    assert p.returncode == 125
    # A command that succeeds against a server that recorded a violation fails.
    bad = ("import os,socket,struct; s=socket.create_connection((os.environ['VORN_SERVER_HOST'],"
           "int(os.environ['VORN_SERVER_PORT'])),timeout=5); s.sendall(struct.pack('<IIIH',0,6,0,0x5348));"
           "s.recv(1); s.close()")
    p = subprocess.run([PYTHON, script, "--", PYTHON, "-c", bad], timeout=30, stderr=subprocess.PIPE)
    assert p.returncode == 3 and b"recorded more than the test expected" in p.stderr
