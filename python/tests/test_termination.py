"""Temporaries of raster.classify on the signals that end a run: Ctrl-C (KeyboardInterrupt),
SIGTERM, SIGHUP and SIGQUIT all remove them, and the process ends by the signal."""
import os
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

# A child that makes a temporary inside the guarded block and is then interrupted, as a killed
# classification would be while it writes.
CHILD = textwrap.dedent("""
    import os, signal, sys, tempfile
    from gmmsig import raster
    folder, how = sys.argv[1], sys.argv[2]
    with raster._terminate_unwinds():  # what raster.classify runs its writing in
        fd, tmp = tempfile.mkstemp(prefix=".", suffix=".tif", dir=folder)
        try:
            os.kill(os.getpid(), getattr(signal, how))
            for _ in range(1000):
                pass
        finally:
            os.close(fd)
            os.unlink(tmp)
""")


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"])
def test_a_signal_leaves_no_temporary(tmp_path, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), how], env=env,
                       capture_output=True, text=True, timeout=120,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    assert r.returncode == -getattr(signal, how), r.stderr
    assert os.listdir(tmp_path) == []
