"""The shared-memory channel a logged-in client may move to."""

import os
import socket

import pytest

from vornsrv import shm
from vornsrv.testing import wait_until


def _unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    return s


@pytest.fixture
def server_dir(tmp_path, monkeypatch):
    monkeypatch.delenv("TOLVSHM_DIR", raising=False)
    return str(tmp_path)


@pytest.mark.parametrize("shm_text,file", [
    ("SHM|||||", "2000.sock"),
    ("SHM|a|b|vorn|c", "VORN-2000.sock"),
    ("SHM|a|b|vorn", "2000.sock"),     # no "|" after the fourth field: no name
])
def test_session_goes_on_over_the_channel(vorn_server_factory, raw_client_factory, server_dir, shm_text, file):
    srv = vorn_server_factory(server_dir=server_dir, job=2000)
    c = raw_client_factory(srv)
    c.handshake()
    assert c.login(shm_text=shm_text.encode()).ok
    path = os.path.join(server_dir, "shm", file)
    assert os.path.exists(path)
    channel = _unix(path)
    c.sock.close()          # the client leaves its socket for the channel
    c.sock = channel
    assert c.set(42, "^shm", 1).status == 0
    assert c.get("^shm", 1).value == 42
    assert wait_until(lambda: not os.path.exists(path))   # the offer is used up
    c.disconnect()
    assert wait_until(lambda: not srv.sessions())
    assert srv.violation_count() == 0


def test_client_that_stays_on_its_socket(vorn_server_factory, raw_client_factory, server_dir):
    srv = vorn_server_factory(server_dir=server_dir, job=3000)
    c = raw_client_factory(srv)
    c.handshake()
    assert c.login(shm_text=b"SHM|||||").ok
    path = os.path.join(server_dir, "shm", "3000.sock")
    assert os.path.exists(path)
    assert c.class_method("%Test.Server", "JobNumber").value == 3000
    assert not os.path.exists(path)
    c.disconnect()


def test_no_offer_without_server_directory_or_shm_text(vorn_server_factory, raw_client_factory, tmp_path,
                                                       server_dir):
    for cfg, text in [(dict(), b"SHM|||||"), (dict(server_dir=server_dir), b"tcp")]:
        srv = vorn_server_factory(job=4000, **cfg)
        c = raw_client_factory(srv)
        c.handshake()
        assert c.login(shm_text=text).ok
        assert srv.sessions()[0].shm_listener is None
        assert c.class_method("%Test.Server", "JobNumber").value == 4000
    assert not os.path.exists(os.path.join(server_dir, "shm"))


def test_channel_folder_from_environment(vorn_server_factory, raw_client_factory, tmp_path, monkeypatch):
    folder = tmp_path / "elsewhere"
    monkeypatch.setenv("TOLVSHM_DIR", str(folder))
    srv = vorn_server_factory(server_dir=str(tmp_path / "server"), job=5000)
    c = raw_client_factory(srv)
    c.handshake()
    assert c.login(shm_text=b"SHM|||||").ok
    channel = _unix(str(folder / "5000.sock"))
    c.sock.close()
    c.sock = channel
    assert c.class_method("%Test.Server", "JobNumber").value == 5000


def test_closing_the_socket_without_moving_ends_the_session(vorn_server_factory, raw_client_factory,
                                                            server_dir, monkeypatch):
    monkeypatch.setattr(shm, "SWITCH_GRACE", 0.2)
    srv = vorn_server_factory(server_dir=server_dir, job=6000)
    c = raw_client_factory(srv)
    c.handshake()
    assert c.login(shm_text=b"SHM|||||").ok
    c.close()
    assert wait_until(lambda: not srv.sessions())
    assert not os.path.exists(os.path.join(server_dir, "shm", "6000.sock"))


@pytest.mark.parametrize("text,name", [("SHM|||||", ""), ("SHM|1|2|abc|", "ABC"), ("SHM|x", ""), ("", "")])
def test_channel_name(text, name):
    assert shm.channel_name(text) == name
