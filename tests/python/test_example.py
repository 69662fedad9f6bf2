"""The README's Python example (examples/globals_example.py) against the test server, as
scripts/demo runs it, with the installed package."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("server_options", [[], ["--varied-encodings", "7"]], ids=["canonical", "varied"])
def test_the_python_example_runs_against_the_test_server(tmp_path, server_options):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VORN_SERVER_USER", "VORN_SERVER_PASSWORD")}
    done = subprocess.run(
        ["/usr/bin/python3", str(ROOT / "tests" / "server" / "with_server.py"), *server_options, "--timeout", "60",
         "--", sys.executable, str(ROOT / "examples" / "globals_example.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("connected to 127.0.0.1:") and lines[-1] == "kill      ^demo: done"
    for expected in ('get       ^demo("fruit",2) -> banana', 'increment ^demo("visits") by 41 -> 42',
                     "walk      in reverse: kiwi 2 1.5 1 -3", 'walk      from 1 up to "kiwi" (not included): 1 1.5 2',
                     'rolled back: level 0, ^demo("fruit",1) = apple',
                     'function  $$Add^vornTest(1,2.5,"3") -> 6.5',
                     'set       ^demo("fruit","") refused: <SUBSCRIPT> null subscript'):
        assert expected in lines
    assert "SUMMARY violations=0 unusual=0" in done.stderr


def test_the_example_takes_its_account_from_the_environment(tmp_path):
    env = dict(os.environ, VORN_SERVER_USER="reader", VORN_SERVER_PASSWORD="not-on-the-command-line")
    done = subprocess.run(
        ["/usr/bin/python3", str(ROOT / "tests" / "server" / "with_server.py"), "--account", "reader:other", "--timeout",
         "60", "--", sys.executable, str(ROOT / "examples" / "globals_example.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "Access Denied" in done.stderr
    assert "not-on-the-command-line" not in done.stdout + done.stderr
