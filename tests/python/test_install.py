"""The installed package: where it lives, that it imports anywhere, and its type stubs."""

import importlib.util
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import vornsdk

SITE = Path(sysconfig.get_paths()["platlib"])


def test_import_works_in_a_fresh_interpreter_from_any_folder(python_run):
    done = python_run("import vorn, vornsdk; print(vorn.VORNList().add(1).count(), vornsdk.__file__)")
    count, where = done.stdout.split()
    assert count == "1"
    assert Path(where).parent == SITE


def test_the_module_finds_its_libraries_beside_it_without_a_library_path():
    libs = SITE / "vornsdk.libs"
    assert sorted(p.name for p in libs.iterdir()) == ["libkarvocore.so.2026", "libvornconnect.so.2026"]
    maps = Path("/proc/self/maps").read_text()
    loaded = {line.split()[-1] for line in maps.splitlines() if "libkarvocore" in line}
    assert loaded == {str(libs / "libkarvocore.so.2026")}
    assert "LD_LIBRARY_PATH" not in os.environ or str(libs) not in os.environ["LD_LIBRARY_PATH"]


def test_the_installed_module_is_the_one_this_build_tree_made():
    built = Path(os.environ["VORN_BUILD_DIR"]) / "lib" / Path(vornsdk.__file__).name
    assert Path(vornsdk.__file__).read_bytes() == built.read_bytes()
    library = (SITE / "vornsdk.libs" / "libkarvocore.so.2026").read_bytes()
    assert library == (Path(os.environ["VORN_BUILD_DIR"]) / "lib" / "libkarvocore.so.2026").read_bytes()


def test_the_stubs_match_the_module():
    # stubtest imports the module and compares every name, signature and class with the stubs.
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vornsdk"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_stubs_type_check_user_code(tmp_path):
    program = tmp_path / "user.py"
    program.write_text(
        "import vorn\n"
        "lst = vorn.VORNList().add(1).add('x')\n"
        "n: int = lst.count()\n"
        "b: bytes = lst.getBuffer()\n"
        "wrong: str = lst.size()\n"
    )
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
                           str(program)], capture_output=True, text=True)
    assert done.returncode == 1, done.stdout
    assert 'user.py:5: error: Incompatible types in assignment (expression has type "int", variable has type "str")' \
        in done.stdout, done.stdout
    assert done.stdout.count("error:") == 1, done.stdout


def test_the_companion_package_type_checks(tmp_path):
    package = Path(importlib.util.find_spec("vorn").origin).parent
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                           str(tmp_path / "c"), str(package)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
