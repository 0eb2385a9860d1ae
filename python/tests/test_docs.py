"""The session of docs/python.md runs as shown."""

import doctest
import os

from conftest import SOURCE_DIR


def test_python_session(tmp_path, monkeypatch):
    (tmp_path / "examples").symlink_to(SOURCE_DIR / "examples")
    monkeypatch.chdir(tmp_path)
    result = doctest.testfile(str(SOURCE_DIR / "docs" / "python.md"), module_relative=False,
                              optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 10 and result.failed == 0
    assert os.path.getsize("classes.sig") > 0 and os.path.getsize("segments.tif") > 0
