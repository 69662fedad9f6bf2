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
