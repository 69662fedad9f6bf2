"""pytest fixtures for the test server. A suite elsewhere uses them with

    sys.path.insert(0, "<repo>/tests/server")
    from vornsrv.pytest_fixtures import *   # in its conftest.py
"""

import pytest

from .rawclient import RawClient
from .server import ServerConfig, VornServer
from .testing import ServerProcess, make_test_certs


@pytest.fixture
def vorn_server_factory():
    """start(**ServerConfig fields) -> a running in-process VornServer. At tear-down
    every server must have recorded no violation and no unusual form beyond those the
    test took with `take_violations()`."""
    started = []

    def start(**config):
        srv = VornServer(ServerConfig(**config)).start()
        started.append(srv)
        return srv

    yield start
    left = []
    for srv in started:
        srv.stop()
        left += srv.take_violations()
    assert not left, "the test server recorded: %s" % left


@pytest.fixture
def vorn_server(vorn_server_factory):
    return vorn_server_factory()


@pytest.fixture
def vorn_server_process_factory():
    """start(*command-line arguments) -> a running ServerProcess. At tear-down each
    must have ended with a summary of no violations beyond those the test took."""
    started = []

    def start(*args):
        proc = ServerProcess(list(args)).start()
        started.append(proc)
        return proc

    yield start
    problems = []
    for proc in started:
        proc.stop()
        problems += proc.unexpected_violations()
    assert not problems, "".join(problems)


@pytest.fixture(scope="session")
def vorn_tls_certs(tmp_path_factory):
    return make_test_certs(str(tmp_path_factory.mktemp("vorn-certs")))


@pytest.fixture
def raw_client_factory():
    """connect(server, **RawClient options) -> RawClient, closed afterwards."""
    clients = []

    def connect(server, **kw):
        c = RawClient(server.host, server.port, **kw)
        clients.append(c)
        return c

    yield connect
    for c in clients:
        c.close()


@pytest.fixture
def client(vorn_server, raw_client_factory):
    """A raw client logged in to a default server as _SYSTEM."""
    c = raw_client_factory(vorn_server)
    c.connect()
    return c


__all__ = ["vorn_server_factory", "vorn_server", "vorn_server_process_factory",
           "vorn_tls_certs", "raw_client_factory", "client"]
