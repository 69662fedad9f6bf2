"""What the connection tests need of the server: the record of the login, the
refusals of commit, rollback and proxy creation, large object references and
the embedded form."""

import os
import socket

import pytest

from vornsrv.encoder import Encoder
from vornsrv.rawclient import RawClient
from vornsrv.testing import wait_until

E = Encoder()   # the forms the client's writers choose


def _facts(client):
    text = client.class_method("%Test.Server", "Login").value
    return dict(line.split("=", 1) for line in text.decode().split("\n"))


def test_login_record_names_the_items_but_not_the_credentials(vorn_server, raw_client_factory):
    c = raw_client_factory(vorn_server)
    c.handshake()
    assert c.login(isolation=1, features=33, shm_text=b"SHM|||||").ok
    facts = _facts(c)
    assert facts["handshake"] == "4500"
    assert facts["namespace"] == "USER"
    assert facts["user-item"] == "text8" and facts["password-item"] == "text8"
    assert facts["program"] == "rawclient"
    assert facts["reserved"] == "00" * 12 + "/text8"
    assert facts["shm"] == "SHM|||||/text8"
    assert facts["item9"] == "/null"
    assert (facts["autocommit"], facts["isolation"], facts["features"]) == ("1", "1", "33")
    assert "SYS" not in "".join(v for k, v in facts.items() if k != "namespace")


def test_auto_commit_follows_login_and_switches(vorn_server, raw_client_factory):
    c = raw_client_factory(vorn_server)
    c.handshake()
    assert c.login(autocommit=False).ok
    assert c.class_method("%Test.Server", "AutoCommit").value == 0
    c.send("AN")
    assert c.class_method("%Test.Server", "AutoCommit").value == 1


@pytest.mark.parametrize("letters", ["TC", "TR"])
def test_error_reply_refuses_commit_and_rollback(vorn_server_factory, raw_client_factory, letters):
    srv = vorn_server_factory(faults=["error-reply=417@" + letters])
    c = raw_client_factory(srv)
    c.connect()
    assert c.native(17).status == 0           # TSTART
    assert c.set(1, "^t").status == 0
    m = c.request(letters)
    assert m.type == 417
    assert m.items()[0].as_text() == "<FAULT> %s refused" % letters
    assert c.native(21).value == 1            # still inside the transaction
    assert c.request(letters).type == 0       # the switch fired once
    assert c.native(21).value == 0


def test_refuse_object_answers_error_and_makes_nothing(vorn_server_factory, raw_client_factory):
    srv = vorn_server_factory(faults=["refuse-object=<NO> way"])
    c = raw_client_factory(srv)
    c.connect()
    body = E.integer(1) + E.bytes8(b"%Net.Remote.Object")
    items = c.request("Y9", body).items()
    assert [it.as_text() for it in items] == ["error", "<NO> way"]
    assert c.class_method("%Test.Server", "ObjectCount").value == 0
    assert int(c.request("Y9", body).items()[0].as_text()) == 1


def test_first_oref_gives_references_beyond_32_bits(vorn_server_factory, raw_client_factory):
    big = (1 << 40) + 5
    srv = vorn_server_factory(first_oref=big)
    c = raw_client_factory(srv)
    c.connect()
    body = E.integer(1) + E.bytes8(b"%Net.Remote.Object")
    assert int(c.request("Y9", body).items()[0].as_text()) == big
    assert c.release_objects(big).value == str(big).encode()


def test_embedded_process_attaches_without_login(vorn_server_factory, tmp_path, monkeypatch):
    monkeypatch.delenv("TOLVSHM_DIR", raising=False)
    srv = vorn_server_factory(server_dir=str(tmp_path), embedded_job=7300, embedded_name="emb")
    path = os.path.join(str(tmp_path), "shm", "EMB-7300.sock")
    assert wait_until(lambda: os.path.exists(path))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    c = RawClient.__new__(RawClient)
    c.sock, c.sequence, c.locale, c.compact, c.answer_pings, c.pings = s, -1, 0, False, True, []
    m = c.request("GI", E.integer(1) + E.integer(0) + E.integer(32))
    assert m.type == 0
    assert m.items()[3].as_text() == "7300"
    assert c.class_method("%Test.Server", "JobNumber").value == 7300
    c.disconnect()
    assert wait_until(lambda: not srv.sessions())
    assert srv.violation_count() == 0


def test_embedded_form_needs_a_folder_and_no_tls():
    from vornsrv.server import ServerConfig
    with pytest.raises(ValueError):
        ServerConfig(embedded_job=1)
    with pytest.raises(ValueError):
        ServerConfig(first_oref=0)
