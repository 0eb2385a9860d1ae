"""The package works after `cmake --install`, away from the build tree."""

import os
import subprocess
import sys
import sysconfig

from conftest import BUILD_DIR


def test_installed_package(tmp_path):
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(tmp_path),
                    "--component", "python"], check=True, capture_output=True)
    version = sysconfig.get_python_version()
    site = tmp_path / "lib" / f"python{version}" / "dist-packages"
    assert (site / "gmmsig" / "__init__.py").exists()
    env = dict(os.environ, PYTHONPATH=str(site))
    script = (
        "import numpy as np, gmmsig\n"
        "assert gmmsig.__file__.startswith(%r), gmmsig.__file__\n"
        "X = np.random.default_rng(0).normal(size=(200, 2))\n"
        "print(gmmsig.GaussianMixture(3).fit(X).n_components_)\n" % str(site)
    )
    run = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().isdigit()
