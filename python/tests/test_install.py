"""The package imports from the build tree, after `cmake --install`, and from a wheel built by
`python3 -m build` and installed with pip into a fresh virtual environment, away from the
sources."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

# Fits a small mixture with the package found first on the path, and prints where it came from.
SMOKE = (
    "import numpy as np, gmmsig, gmmsig._core\n"
    "X = np.random.default_rng(0).normal(size=(200, 2))\n"
    "assert gmmsig.GaussianMixture(3).fit(X).n_components_ >= 1\n"
    "print(gmmsig.__file__); print(gmmsig._core.__file__)\n"
)


def run_smoke(python, cwd, env=None):
    run = subprocess.run([str(python), "-c", SMOKE], env=env, cwd=cwd, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    return [pathlib.Path(line) for line in run.stdout.split()]


def test_build_tree_import(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"))
    package, core = run_smoke(sys.executable, tmp_path, env)
    assert package.parent == (BUILD_DIR / "python" / "gmmsig").resolve()
    assert core.parent == package.parent


def test_installed_package(tmp_path):
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(tmp_path),
                    "--component", "python"], check=True, capture_output=True)
    version = sysconfig.get_python_version()
    site = tmp_path / "lib" / f"python{version}" / "dist-packages"
    assert (site / "gmmsig" / "__init__.py").exists()
    env = dict(os.environ, PYTHONPATH=str(site))
    package, _ = run_smoke(sys.executable, tmp_path, env)
    assert package.is_relative_to(site)


def test_wheel_in_fresh_venv(tmp_path):
    """The wheel is built from a copy of the sources (the build writes its own folders beside
    them) with the build tree's extension, so the test compiles nothing."""
    pytest.importorskip("build")
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR, source,
                    ignore=shutil.ignore_patterns("build*", ".git", "out", "__pycache__"))
    env = dict(os.environ, GMMSIG_CMAKE_BUILD_DIR=str(BUILD_DIR.resolve()))
    env.pop("PYTHONPATH", None)
    dist = tmp_path / "dist"
    made = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel",
                           "--outdir", str(dist)], cwd=source, env=env, capture_output=True,
                          text=True)
    assert made.returncode == 0, made.stdout[-3000:] + made.stderr[-3000:]
    wheels = list(dist.glob("gmmsig-*.whl"))
    assert len(wheels) == 1, wheels

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, capture_output=True)
    python = venv / "bin" / "python"
    installed = subprocess.run([str(python), "-m", "pip", "install", "--no-index",
                                str(wheels[0])], env=env, capture_output=True, text=True)
    assert installed.returncode == 0, installed.stderr
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    package, core = run_smoke(python, outside, env)
    assert package.is_relative_to(venv) and core.is_relative_to(venv)
