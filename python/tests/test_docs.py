"""The Python sessions of docs/python.md and the README run as shown."""

import doctest
import os

import pytest

from conftest import SOURCE_DIR


@pytest.mark.parametrize("document, outputs", [
    ("docs/python.md", ["classes.sig", "segments.tif"]),
    ("README.md", ["segments.tif"]),
])
def test_python_session(tmp_path, monkeypatch, document, outputs):
    (tmp_path / "examples").symlink_to(SOURCE_DIR / "examples")
    monkeypatch.chdir(tmp_path)
    result = doctest.testfile(str(SOURCE_DIR / document), module_relative=False,
                              optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted >= 8 and result.failed == 0
    for name in outputs:
        assert os.path.getsize(name) > 0
