"""Builds the extension module with the project's CMake build and packs it with its libraries.

``python3 -m pip install --no-build-isolation .`` runs this. The module, libkarvocore and
libvornconnect come from a CMake build tree: ``$VORN_CMAKE_BUILD_DIR`` when set (an existing
tree such as ``build/``, brought up to date), else ``build-python/`` beside this file. The
module goes to the top of site-packages, its libraries into ``vornsdk.libs/`` beside it (the
module's RUNPATH looks there), the stubs into ``vornsdk-stubs/``.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
TREE = Path(os.environ.get("VORN_CMAKE_BUILD_DIR") or ROOT / "build-python").resolve()


class CMakeBuild(build_ext):
    def build_extensions(self):
        # The extension has no sources setuptools could compare, so it would count as up to date.
        for ext in self.extensions:
            self.build_extension(ext)

    def build_extension(self, ext):
        tree = TREE
        if not (tree / "CMakeCache.txt").exists():
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.check_call(
                ["cmake", "-S", str(ROOT), "-B", str(tree), *generator,
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVORN_BUILD_TESTS=OFF",
                 f"-DVORN_PYTHON={sys.executable}"])
        subprocess.check_call(["cmake", "--build", str(tree), "--target", "vornsdk",
                               "-j", str(os.cpu_count() or 2)])
        module, libraries = self._built_files(tree / "vornsdk-files.txt")
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        if not module.name.endswith(suffix):
            raise RuntimeError(f"{module} was built for another Python than this one ({suffix})")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(module, target)
        shutil.copymode(module, target)
        libs = target.parent / "vornsdk.libs"
        libs.mkdir(exist_ok=True)
        for real, soname in libraries:
            shutil.copyfile(real, libs / soname)
            shutil.copymode(real, libs / soname)

    @staticmethod
    def _built_files(listing):
        module, libraries = None, []
        for line in listing.read_text().splitlines():
            kind, *paths = line.split()
            if kind == "module":
                module = Path(paths[0])
            elif kind == "library":
                libraries.append((Path(paths[0]), paths[1]))
        if module is None:
            raise RuntimeError(f"{listing} names no module")
        return module, libraries


# setuptools' own work files stay out of the source folders, one set per CMake tree.
SETUPTOOLS_WORK = TREE / "setuptools"
SETUPTOOLS_WORK.mkdir(parents=True, exist_ok=True)

setup(
    options={"build": {"build_base": str(SETUPTOOLS_WORK)}, "egg_info": {"egg_base": str(SETUPTOOLS_WORK)}},
    package_dir={"": "python"},
    packages=["vorn", "vornsdk-stubs"],
    package_data={"vorn": ["py.typed"], "vornsdk-stubs": ["__init__.pyi"]},
    ext_modules=[Extension("vornsdk", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
