"""Fixtures of the package's tests: small data sets made here, and the paths of the programs and
the bundled scene in the build and source trees (ctest passes them in the environment)."""

import os
import pathlib

import numpy as np
import pytest

BUILD_DIR = pathlib.Path(os.environ.get("GMMSIG_BUILD_DIR", "build/dev"))
SOURCE_DIR = pathlib.Path(os.environ.get("GMMSIG_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
SCENE = SOURCE_DIR / "examples" / "data" / "L7_ETMs.tif"


def program(name):
    path = BUILD_DIR / "app" / name
    if not path.exists():
        pytest.skip(f"{name} is not built")
    return str(path)


@pytest.fixture
def blobs():
    """Two classes of 300 samples in 3 bands: a two-component class 0 and a compact class 1."""
    rng = np.random.default_rng(7)
    a = np.vstack([rng.normal(0.0, 1.0, (150, 3)), rng.normal([6.0, 0.0, 0.0], 1.0, (150, 3))])
    b = rng.normal([3.0, 5.0, 1.0], 0.7, (300, 3))
    X = np.vstack([a, b])
    y = np.repeat([0, 1], 300)
    return X, y
