"""vorn.connect and VORNConnection against the test server: both argument forms and every
keyword, each refusal with its class and text, the properties, the context manager,
commit, rollback and auto-commit, TLS and shared memory."""

import os
from pathlib import Path

import pytest

import vorn
import vorn.dbapi
import vornsdk
from vornsrv.server import Account


def login_facts(connection):
    """What the server saw at login (%Test.Server.Login), as a dict."""
    text = vorn.VORN(connection).classMethodString("%Test.Server", "Login")
    return dict(line.split("=", 1) for line in text.splitlines())


def job(connection):
    return vorn.VORN(connection).classMethodInteger("%Test.Server", "JobNumber")


FORMS = {
    "connection string": lambda s: ((f"{s.host}:{s.port}/USER", "_SYSTEM", "SYS"), {}),
    "connection string by keyword": lambda s: ((), dict(connectionstr=f"{s.host}:{s.port}/USER",
                                                        username="_SYSTEM", password="SYS")),
    "port digits then letters": lambda s: ((f"{s.host}:{s.port}abc/USER", "_SYSTEM", "SYS"), {}),
    "host, port, namespace": lambda s: ((s.host, s.port, "USER", "_SYSTEM", "SYS"), {}),
    "keywords": lambda s: ((), dict(hostname=s.host, port=s.port, namespace="USER", username="_SYSTEM",
                                    password="SYS")),
}


@pytest.mark.parametrize("form", FORMS, ids=list(FORMS))
def test_both_forms_connect_with_the_defaults(server, form):
    args, kwargs = FORMS[form](server)
    with vorn.connect(*args, **kwargs) as c:
        assert isinstance(c, vorn.VORNConnection)
        assert (c.hostname, c.port, c.namespace) == (server.host, server.port, "USER")
        assert (c.timeout, c.sharedmemory, c.logfile, c.compact_double, c.autocommit) == (5, True, "", False, True)
        assert c.isClosed() is False and c.isUsingSharedMemory() is False
        assert c._protocol_version() == 69 and c._handle != 0
        facts = login_facts(c)
        assert (facts["namespace"], facts["autocommit"], facts["isolation"], facts["features"]) == ("USER", "1", "0",
                                                                                                  "32")
    assert c.isClosed() is True


def test_create_connection_is_connect(server):
    c = vorn.createConnection(server.host, server.port, "USER", "_SYSTEM", "SYS")
    assert isinstance(c, vorn.VORNConnection) and not c.isClosed()
    c.close()


@pytest.mark.parametrize("keywords, facts, properties", [
    (dict(timeout=7), {}, dict(timeout=7)),
    (dict(autoCommit=False), dict(autocommit="2"), dict(autocommit=False)),
    (dict(isolationLevel=1), dict(isolation="1"), {}),
    (dict(featureOptions=1), dict(features="1"), {}),
    (dict(featureOptions="+1"), dict(features="33"), {}),
    (dict(featureOptions=""), dict(features="32"), {}),
    (dict(sharedmemory=False), dict(shm="/null"), dict(sharedmemory=False)),
    (dict(sslconfig=False), {}, {}),
    (dict(sslconfig=None), {}, {}),
    (dict(username=None, password=None, accessToken="the-token"), {}, {}),
    (dict(username="", password="", accessToken="the-token"), {}, {}),
], ids=["timeout", "autoCommit", "isolationLevel", "featureOptions int", "featureOptions text",
        "featureOptions empty", "sharedmemory off", "sslconfig False", "sslconfig None", "accessToken",
        "accessToken with empty texts"])
def test_keywords_reach_the_login(vorn_server_factory, open_connection, keywords, facts, properties):
    # An account without a name holds the token: a token login sends no user name.
    srv = vorn_server_factory(accounts=[Account("_SYSTEM", "SYS"), Account("", "the-token")])
    c = open_connection(srv, **keywords)
    seen = login_facts(c)
    for name, value in facts.items():
        assert seen[name] == value, name
    for name, value in properties.items():
        assert getattr(c, name) == value, name
    if "autoCommit" in keywords:
        assert vorn.VORN(c).classMethodInteger("%Test.Server", "AutoCommit") == 0


def test_the_access_token_goes_in_place_of_the_password(vorn_server_factory, open_connection):
    srv = vorn_server_factory(accounts=[Account("", "the-token")])
    with pytest.raises(RuntimeError, match="Access Denied") as refused:
        open_connection(srv, username="", password=None, accessToken="not-the-token")
    assert "not-the-token" not in str(refused.value)
    assert job(open_connection(srv, username=None, password=None, accessToken="the-token")) >= 1000


def test_a_log_file_traces_the_session_without_the_password(vorn_server_factory, open_connection, tmp_path):
    secret = "s3cr3t-Pass!"
    srv = vorn_server_factory(accounts=[Account("tracer", secret)])
    trace = tmp_path / "client.log"
    c = open_connection(srv, username="tracer", password=secret, logfile=str(trace))
    assert c.logfile == str(trace)
    vorn.VORN(c).set(1, "^traced")
    c.close()
    written = trace.read_bytes()
    assert b"traced" in written or "traced".encode("utf-16-le") in written
    for form in (secret.encode(), secret.encode("utf-16-le"), secret.encode("utf-32-le")):
        assert form not in written


def test_tls_with_a_named_configuration(vorn_server_factory, open_connection, vorn_tls_certs, tmp_path,
                                        monkeypatch):
    srv = vorn_server_factory(tls_cert=vorn_tls_certs["server.pem"], tls_key=vorn_tls_certs["server.key"])
    ini = tmp_path / "ssl.ini"
    ini.write_text(f"[Vorn Test]\nProtocols=48\nCAfile={vorn_tls_certs['ca.pem']}\nVerifyPeer=1\n")
    monkeypatch.setenv("TQR_SSLconfigurations", str(ini))
    c = open_connection(srv, sslconfig="Vorn Test")
    assert login_facts(c)["shm"] == "/null" and not c.isUsingSharedMemory()
    assert vorn.VORN(c).classMethodString("%Test.Server", "Echo", "over TLS") == "over TLS"
    # The same server refuses a plain client, and a client that does not trust it fails.
    with pytest.raises(RuntimeError):
        open_connection(srv, timeout=2)
    ini.write_text(f"[Vorn Test]\nProtocols=48\nCAfile={vorn_tls_certs['other-ca.pem']}\nVerifyPeer=1\n")
    with pytest.raises(RuntimeError, match="SSL"):
        open_connection(srv, sslconfig="Vorn Test")


SHARED_MEMORY = """
import os, shutil, sys
sys.path.insert(0, {server_tree!r})
from vornsrv.server import ServerConfig, VornServer
import vorn
server_dir = os.path.join(os.getcwd(), "server")
os.makedirs(os.path.join(server_dir, "bin"))
os.makedirs(os.path.join(server_dir, "shm"))
shutil.copy({library!r}, os.path.join(server_dir, "bin", "libtolvshm.so"))
srv = VornServer(ServerConfig(server_dir=server_dir)).start()
c = vorn.connect(srv.host, srv.port, "USER", "_SYSTEM", "SYS")
assert c.sharedmemory is True and c.isUsingSharedMemory() is True
native = vorn.VORN(c)
native.set("over the channel", "^shm", 1)
assert native.get("^shm", 1) == "over the channel"
plain = vorn.connect(srv.host, srv.port, "USER", "_SYSTEM", "SYS", sharedmemory=False)
assert plain.isUsingSharedMemory() is False and vorn.VORN(plain).get("^shm", 1) == "over the channel"
c.close()
assert c.isUsingSharedMemory() is False and c.sharedmemory is True
plain.close()
srv.stop()
assert not srv.take_violations(), srv.take_violations()
print("shared memory ok")
"""


def test_shared_memory_when_the_server_offers_it(python_run):
    # In a process of its own: the channel's library, once loaded, stays for the process, and
    # every later local connection of this one would try the channel of a server that has none.
    library = str(Path(os.environ["VORN_BUILD_DIR"]) / "lib" / "libtolvshm.so")
    server_tree = str(Path(__file__).resolve().parents[1] / "server")
    done = python_run(SHARED_MEMORY.format(server_tree=server_tree, library=library), check=False)
    assert done.returncode == 0 and done.stdout == "shared memory ok\n", done.stderr


def test_a_positional_ipv6_host_is_a_connection_string_and_keywords_connect(vorn_server_factory, open_connection):
    srv = vorn_server_factory(host="::1")
    with pytest.raises(ValueError, match="invalid connection string: format is hostname:port/namespace"):
        vorn.connect("::1", srv.port, "USER")
    with pytest.raises(TypeError):  # the fourth is the time-out of that form
        vorn.connect("::1", srv.port, "USER", "_SYSTEM", "SYS")
    assert open_connection(srv, hostname="::1").hostname == "::1"
    c = vorn.connect(f"::1:{srv.port}/USER", "_SYSTEM", "SYS")
    assert (c.hostname, c.port) == ("::1", srv.port)
    c.close()


REFUSED_STRINGS = [
    ("{h}:{p}", "invalid connection string: format is hostname:port/namespace"),
    ("{h}/USER:{p}", "invalid connection string: format is hostname:port/namespace"),
    ("hostonly", None),  # no ":": the second form, which needs a port
    (":{p}/USER", "invalid hostname in connectionstr"),
    ("{h}:/USER", "invalid port in connectionstr"),
    ("{h}:abc/USER", "invalid port in connectionstr"),
    ("{h}:99999999999/USER", "invalid port in connectionstr"),
    ("{h}:{p}/", "invalid namespace in connectionstr"),
]


@pytest.mark.parametrize("text, message", REFUSED_STRINGS, ids=[t for t, _ in REFUSED_STRINGS])
def test_bad_connection_strings(server, text, message):
    text = text.format(h=server.host, p=server.port)
    if message is None:
        with pytest.raises(TypeError):
            vorn.connect(text, "_SYSTEM", "SYS")
    else:
        with pytest.raises(ValueError) as refused:
            vorn.connect(text, "_SYSTEM", "SYS")
        assert str(refused.value) == message


BAD_ARGUMENTS = [
    ((), {}, TypeError, "invalid arguments: connectionstr or hostname, port and namespace are required. timeout, "
                        "sharedmemory, logfile, sslconfig, autoCommit, isolationLevel, featureOptions and accessToken "
                        "are optional."),
    ((5,), {}, TypeError, "connectionstr or hostname must be a string."),
    ((), dict(username=5), TypeError, "username must be a string or None"),
    ((), dict(password=b"SYS"), TypeError, "password must be a string or None"),
    ((), dict(logfile=3), TypeError, "logfile must be a string or None"),
    ((), dict(featureOptions=True), TypeError, "featureOptions must be a string or int"),
    ((), dict(featureOptions=1.0), TypeError, "featureOptions must be a string or int"),
    ((), dict(sslconfig=1), TypeError, "sslconfig must be a string or bool"),
    ((), dict(sslconfig=True), ValueError, 'This value (True) is not allowed on Unix machines. Please provide a '
                                           'configuration name or "False" (default)'),
    ((), dict(accessToken="t"), TypeError, "when accessToken is used, username and password must be None or empty "
                                           "strings"),
    ((), dict(username=None, password="SYS", accessToken=""), TypeError,
     "when accessToken is used, username and password must be None or empty strings"),
    ((), dict(featureOptions=7), ValueError, "Invalid Feature Option request: 7"),
]


@pytest.mark.parametrize("args, keywords, error, message", BAD_ARGUMENTS,
                         ids=[m[:40] for _, _, _, m in BAD_ARGUMENTS])
def test_bad_arguments(server, args, keywords, error, message):
    if not args and keywords:
        base = dict(hostname=server.host, port=server.port, namespace="USER", username="_SYSTEM", password="SYS")
        base.update(keywords)
        keywords = base
    with pytest.raises(error) as refused:
        vorn.connect(*args, **keywords)
    assert message in str(refused.value)
    assert "SYS" not in str(refused.value).replace("_SYSTEM", "")


def test_failed_logins_in_both_families(vorn_server_factory):
    secret = "not-the-password"
    srv = vorn_server_factory()
    with pytest.raises(RuntimeError) as wrong:
        vorn.connect(srv.host, srv.port, "USER", "_SYSTEM", secret)
    assert "Access Denied" in str(wrong.value) and secret not in str(wrong.value) and secret not in repr(wrong.value)
    with pytest.raises(RuntimeError, match="Namespace NOWHERE does not exist"):
        vorn.connect(srv.host, srv.port, "NOWHERE", "_SYSTEM", "SYS")
    c = vorn.VORNConnection()
    with pytest.raises(vorn.dbapi.OperationalError, match="Access Denied"):
        c._connect_dbapi(hostname=srv.host, port=srv.port, namespace="USER", username="_SYSTEM", password=secret)
    with pytest.raises(RuntimeError, match="Connection not established"):
        c.hostname  # a failed connect binds nothing
    c._connect_dbapi(hostname=srv.host, port=srv.port, namespace="USER", username="_SYSTEM", password="SYS")
    assert not c.isClosed()
    c.close()


def test_a_closed_port_refuses(server):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(RuntimeError) as refused:
        vorn.connect("127.0.0.1", port, "USER", "_SYSTEM", "SYS", timeout=2)
    assert "refused" in str(refused.value).lower()


def test_a_failed_reconnect_keeps_the_connection(server, open_connection):
    c = open_connection(server)
    before = job(c)
    with pytest.raises(RuntimeError, match="Access Denied"):
        c._connect(server.host, server.port, "USER", "_SYSTEM", "wrong")
    assert job(c) == before


def test_properties_before_connecting_and_after_closing(server, open_connection):
    never = vorn.VORNConnection("arguments are ignored")
    assert never._handle == 0 and never._output_redirect_handler is None
    for name in ("hostname", "port", "namespace", "timeout", "sharedmemory", "logfile", "compact_double",
                 "autocommit"):
        with pytest.raises(RuntimeError, match="^Connection not established$"):
            getattr(never, name)
    for method in ("isClosed", "isUsingSharedMemory", "close", "commit", "rollback", "_protocol_version"):
        with pytest.raises(RuntimeError, match="^Connection not established$"):
            getattr(never, method)()
    with pytest.raises(ValueError, match="^_handle is NULL$"):
        never.setAutoCommit(True)
    with pytest.raises(ValueError, match="^_handle is NULL$"):
        never.cursor()

    c = open_connection(server, timeout=9)
    c.close()
    c.close()  # a second close does nothing
    assert c.isClosed() is True and c.isUsingSharedMemory() is False
    assert (c.hostname, c.port, c.namespace, c.timeout) == (server.host, server.port, "USER", 9)
    with pytest.raises(vorn.dbapi.ProgrammingError, match="Connection closed"):
        c.commit()
    with pytest.raises(RuntimeError, match="Connection closed"):
        vorn.VORN(c)


def test_the_context_manager_closes_and_lets_the_exception_through(server):
    with vorn.connect(server.host, server.port, "USER", "_SYSTEM", "SYS") as c:
        assert not c.isClosed()
    assert c.isClosed()
    with pytest.raises(KeyError, match="inside"):
        with vorn.connect(server.host, server.port, "USER", "_SYSTEM", "SYS") as c:
            raise KeyError("inside")
    assert c.isClosed()


def test_commit_rollback_and_auto_commit(server, open_connection):
    c = open_connection(server)
    native = vorn.VORN(c)
    auto = lambda: native.classMethodInteger("%Test.Server", "AutoCommit")  # noqa: E731
    assert c.autocommit is True and auto() == 1
    assert c.setAutoCommit(False) is None
    assert c.autocommit is False and auto() == 0
    c.autocommit = True
    assert c.autocommit is True and auto() == 1
    c.commit()
    c.rollback()
    with pytest.raises(TypeError, match="^auto-commit setting must be a bool$"):
        c.setAutoCommit(1)
    with pytest.raises(TypeError, match="^auto-commit setting must be a bool$"):
        c.autocommit = "yes"
    with pytest.raises(AttributeError, match="^attribute 'autocommit' cannot be deleted$"):
        del c.autocommit
    # A failing commit raises the DB-API class of the server's status, and the connection goes on.
    native.classMethodVoid("%Test.Fault", "Arm", "error-reply@TC")
    with pytest.raises(vorn.dbapi.DatabaseError):
        c.commit()
    c.commit()


def test_cursor_is_not_supported_yet(connection):
    with pytest.raises(vorn.dbapi.NotSupportedError, match="not supported yet"):
        connection.cursor()


def test_the_output_redirect_handler_asks_the_dispatcher(connection):
    seen = []

    class Sink:
        @staticmethod
        def write(text):
            pass

    def dispatcher(verb, *args):
        seen.append((verb,) + args)
        if verb == "find-class":
            return Sink
        return None

    try:
        vornsdk.initialize(dispatcher)
        connection.setOutputRedirectHandler("my.Sink", "write")
        assert connection._output_redirect_handler == Sink.write and seen == [("find-class", "my.Sink")]
        with pytest.raises(AttributeError):
            connection.setOutputRedirectHandler("my.Sink", "missing")
        assert connection._output_redirect_handler == Sink.write
    finally:
        vornsdk.initialize(vorn._dispatcher.dispatch)


def test_the_connection_repr_and_dump_hold_no_password(vorn_server_factory, open_connection):
    secret = "hidden-Pw-77"
    srv = vorn_server_factory(accounts=[Account("someone", secret)])
    c = open_connection(srv, username="someone", password=secret)
    for shown in (repr(c), str(c), c._dump_proxy_maps(), repr(vars(c)) if hasattr(c, "__dict__") else ""):
        assert secret not in shown
