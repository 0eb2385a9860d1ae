"""Builds the extension gmmsig._core through the project's CMake for pip and `python3 -m build`
(the rest of the package's metadata is in pyproject.toml).

By default the project is configured in setuptools' temporary folder (Release, without tests,
examples or install rules) for the interpreter that runs the build, and only the extension's
target is built. GMMSIG_CMAKE_BUILD_DIR names a build folder configured already (a preset's,
such as build/dev): its extension is brought up to date there and packaged instead, provided it
was built for this interpreter. CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs
(default: every core)."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(gmmsig\s+VERSION\s+([0-9][0-9.]*)", text)
    if match is None:
        raise RuntimeError(f"{ROOT / 'CMakeLists.txt'}: no project(gmmsig VERSION ...) line")
    return match.group(1)


class CMakeExtension(Extension):
    """An extension module that CMake builds: setuptools compiles nothing of it."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class BuildWithCMake(build_ext):
    def run(self):
        if shutil.which("cmake") is None:
            raise RuntimeError("building gmmsig needs cmake (Debian: apt-get install cmake)")
        super().run()

    def build_extension(self, ext):
        destination = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        given = os.environ.get("GMMSIG_CMAKE_BUILD_DIR")
        if given:
            build_dir = pathlib.Path(given).resolve()
            if not (build_dir / "CMakeCache.txt").exists():
                raise RuntimeError(f"GMMSIG_CMAKE_BUILD_DIR={given}: not a configured CMake build")
        else:
            build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
            build_dir.mkdir(parents=True, exist_ok=True)
            self._run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                       "-DCMAKE_BUILD_TYPE=Release",
                       f"-DPython3_EXECUTABLE={sys.executable}",
                       "-DGMMSIG_BUILD_PYTHON=ON", "-DGMMSIG_BUILD_TESTS=OFF",
                       "-DGMMSIG_BUILD_EXAMPLES=OFF", "-DGMMSIG_INSTALL=OFF"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        self._run(["cmake", "--build", str(build_dir), "--target", ext.target, "-j", jobs])
        built = build_dir / "python" / "gmmsig" / ("_core" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.exists():
            others = sorted(p.name for p in built.parent.glob("_core*"))
            raise RuntimeError(
                f"{built} was not built: {build_dir} builds {', '.join(others) or 'no extension'}"
                f" (another interpreter than {sys.executable}?)")
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)

    def _run(self, command):
        print(" ".join(command), flush=True)
        subprocess.run(command, check=True)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("gmmsig._core", target="gmmsig_core")],
    cmdclass={"build_ext": BuildWithCMake},
    zip_safe=False,
)
