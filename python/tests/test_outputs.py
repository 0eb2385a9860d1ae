"""raster.classify's outputs committed together by the library's output files: a rename that
fails at the second output puts every old file back (the label raster's side file too) and leaves
no private folder; SIGTERM or SIGHUP in the middle of the writing leaves no temporary and no
output."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import SCENE, program


@pytest.fixture(scope="module")
def scene_sig(tmp_path_factory):
    sig = tmp_path_factory.mktemp("sig") / "scene.sig"
    subprocess.run([program("gmmfit"), str(SCENE), str(sig), "--subclasses", "3",
                    "--max-samples", "2000", "--quiet"], check=True)
    return sig


def _child(code, *args, env=None):
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=300)


CLASSIFY = """
    import sys
    from gmmsig import raster
    sig, src, dst, posterior = sys.argv[1:]
    try:
        raster.classify(sig, src, dst, posterior=posterior, tile=64)
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename, e.strerror)
        sys.exit(7)
"""


def test_a_failing_second_rename_keeps_every_old_file(scene_sig, tmp_path):
    preload = os.environ.get("GMMSIG_FAILING_RENAME")
    if not preload or not os.path.exists(preload):
        pytest.skip("the failing rename is not built")
    dst, posterior = tmp_path / "labels.tif", tmp_path / "posterior.tif"
    old = {dst: b"old labels", posterior: b"old posterior",
           tmp_path / "labels.tif.aux.xml": b"<old category names/>"}
    for path, data in old.items():
        path.write_bytes(data)
    env = dict(os.environ, GMMSIG_FAIL_RENAME_TO="posterior.tif",
               LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), preload])))
    r = _child(CLASSIFY, scene_sig, SCENE, dst, posterior, env=env)
    assert r.returncode == 7, r.stderr
    assert r.stdout.split()[:3] == ["OSError", "5", str(posterior)], r.stdout
    for path, data in old.items():
        assert path.read_bytes() == data, path
    assert sorted(os.listdir(tmp_path)) == sorted(p.name for p in old)

    # The same run without the failure replaces all three (the side file now names the classes).
    r = _child(CLASSIFY, scene_sig, SCENE, dst, posterior)
    assert r.returncode == 0, r.stdout + r.stderr
    for path, data in old.items():
        assert path.read_bytes() != data, path
    assert b"<CategoryNames>" in (tmp_path / "labels.tif.aux.xml").read_bytes()
    assert sorted(os.listdir(tmp_path)) == sorted(p.name for p in old)


@pytest.mark.parametrize("how", ["SIGTERM", "SIGHUP"])
def test_a_signal_while_writing_leaves_no_temporary(scene_sig, tmp_path, how):
    # The child ends itself by the signal once the first windows are written.
    code = """
        import os, signal, sys
        from gmmsig import raster
        sig, src, dst, how = sys.argv[1:]
        results = raster._results
        def killed_after_two(*args):
            for n, result in enumerate(results(*args)):
                if n == 2:
                    os.kill(os.getpid(), getattr(signal, how))
                yield result
        raster._results = killed_after_two
        raster.classify(sig, src, dst, posterior=dst + ".post.tif", tile=64)
    """
    r = _child(code, scene_sig, SCENE, tmp_path / "labels.tif", how)
    assert r.returncode == -getattr(signal, how), r.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the writer as another user")
def test_a_set_the_user_may_not_write_is_refused(scene_sig):
    # A read-only set in a folder everyone may write: the rename would replace it, but a user who
    # could not write the file himself is refused, as the programs refuse him. (pytest's folders
    # are root's own, closed to other users: this one is made where everyone may reach it.)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="gmmsig-shared-"))
    folder.chmod(0o777)
    shutil.copy(scene_sig, folder / "scene.sig")
    scene_sig = folder / "scene.sig"
    target = folder / "set.sig"
    target.write_text("old set\n")
    target.chmod(0o444)
    code = """
        import os, sys
        import gmmsig
        sig, target = sys.argv[1:]
        model = gmmsig.read_sigset(sig)
        os.setgid(65534)
        os.setuid(65534)
        for write in (lambda: gmmsig.write_sigset(target, model),
                      lambda: model._model.write_priors(target, [1.0] * model._model.nclasses)):
            try:
                write()
            except PermissionError as e:
                print(e.errno, e.filename)
    """
    r = _child(code, scene_sig, target)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["13", str(target)] * 2, r.stdout
    try:
        assert target.read_text() == "old set\n"
        assert sorted(os.listdir(folder)) == ["scene.sig", "set.sig"]
    finally:
        shutil.rmtree(folder)
