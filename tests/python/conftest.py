"""The binding's tests run against an installed copy of the package (see scripts/run-tests)."""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from hypothesis import settings

# No example database left in the source tree; every run draws afresh.
settings.register_profile("vorn", database=None)
settings.load_profile("vorn")

SOURCE_ROOT = Path(__file__).resolve().parents[2]
SANITIZED = os.environ.get("VORN_SANITIZED") == "1"


def pytest_configure(config):
    # Importing from the source tree instead of the installed package would hide install faults.
    import vorn
    import vornsdk

    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    for module in (vorn, vornsdk):
        where = Path(module.__file__).resolve()
        if site not in where.parents:
            raise pytest.UsageError(f"{module.__name__} comes from {where}, not from the installed {site}")


@pytest.fixture(scope="session")
def list_fixture():
    """Runs the C++ list program of the build tree: ``build`` or ``read HEX``."""
    build = os.environ.get("VORN_BUILD_DIR")
    if not build:
        pytest.fail("VORN_BUILD_DIR names no build tree with bin/vornsdk_list_fixture")
    program = Path(build) / "bin" / "vornsdk_list_fixture"

    def run(*args):
        done = subprocess.run([str(program), *args], capture_output=True, text=True, check=True)
        return done.stdout.splitlines()

    return run


@pytest.fixture
def python_run(tmp_path):
    """Runs Python code in a fresh interpreter of this environment, from an empty folder."""

    def run(code, *, check=True):
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
        return subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                              text=True, check=check, timeout=120)

    return run


# ---- the test server (in this process) and connections to it ----

sys.path.insert(0, str(SOURCE_ROOT / "tests" / "server"))
from vornsrv.pytest_fixtures import *  # noqa: E402,F401,F403  (vorn_server_factory, vorn_tls_certs, ...)


@pytest.fixture
def server(vorn_server_factory):
    """A default test server: account _SYSTEM/SYS, namespace USER."""
    return vorn_server_factory()


@pytest.fixture
def open_connection():
    """open(server, **connect keywords) -> a vorn.VORNConnection logged in as _SYSTEM to
    namespace USER (keywords override), closed at tear-down before the server stops."""
    import vorn

    made = []

    def open_(srv, **keywords):
        arguments = dict(hostname=srv.host, port=srv.port, namespace="USER", username="_SYSTEM", password="SYS")
        arguments.update(keywords)
        connection = vorn.connect(**arguments)
        made.append(connection)
        return connection

    yield open_
    for connection in made:
        connection.close()


@pytest.fixture
def connection(server, open_connection):
    return open_connection(server)


@pytest.fixture
def native(connection):
    import vorn

    return vorn.VORN(connection)
