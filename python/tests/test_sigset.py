"""Signature-set files: exact round trips, and models that move between Python and the programs."""

import logging
import os
import subprocess
import sys

import numpy as np
import pytest

import gmmsig
from conftest import program


def test_round_trip_keeps_every_bit(blobs, tmp_path):
    X, y = blobs
    # Means far from zero and tight clusters: six significant digits would merge them.
    X = X * 1e-3 + 1e5
    clf = gmmsig.MixtureClassifier(6).fit(X, np.array(["sea", "town"])[y])
    path = tmp_path / "model.sig"
    gmmsig.write_sigset(path, clf, title="two classes")
    back = gmmsig.read_sigset(path)
    assert back.title_ == "two classes" and back.class_titles_ == ["sea", "town"]
    np.testing.assert_array_equal(back.classes_, [1, 2])
    for a, b in zip(clf.mixtures_, back.mixtures_):
        np.testing.assert_array_equal(a.weights_, b.weights_)
        np.testing.assert_array_equal(a.means_, b.means_)
        np.testing.assert_array_equal(a.covariances_, b.covariances_)
    np.testing.assert_array_equal(back.class_log_likelihoods(X), clf.class_log_likelihoods(X))
    # Written again, the file is the same text.
    gmmsig.write_sigset(tmp_path / "again.sig", back)
    assert (tmp_path / "again.sig").read_bytes() == path.read_bytes()
    gm = clf.mixtures_[0]
    gmmsig.write_sigset(tmp_path / "one.sig", gm)
    one = gmmsig.read_sigset(tmp_path / "one.sig")
    np.testing.assert_array_equal(one.mixtures_[0].score_samples(X), gm.score_samples(X))


def _parse_classify_csv(text):
    lines = text.strip().split("\n")
    assert lines[0].startswith("label,loglik")
    rows = [line.split(",") for line in lines[1:]]
    labels = np.array([int(r[0]) for r in rows])
    ll = np.array([[float(v) for v in r[2:]] for r in rows])
    return labels, ll


def test_programs_and_python_agree(blobs, tmp_path):
    X, y = blobs
    table = tmp_path / "table.csv"
    with open(table, "w") as out:
        out.write("b1,b2,b3,class\n")
        for row, label in zip(X, y):
            out.write(",".join(repr(float(v)) for v in row) + f",{label + 10}\n")
    # gmmfit's model, read by Python, scores as gmmclassify scores.
    fitted = tmp_path / "gmmfit.sig"
    subprocess.run([program("gmmfit"), str(table), str(fitted), "--class-column", "class",
                    "--cov-floor", "0.01", "--quiet"], check=True, capture_output=True)
    run = subprocess.run([program("gmmclassify"), str(fitted), str(table), "-", "--all",
                          "--class-column", "class"], check=True, capture_output=True, text=True)
    labels, ll = _parse_classify_csv(run.stdout)
    clf = gmmsig.read_sigset(fitted)
    np.testing.assert_array_equal(clf.classes_, [10, 11])
    np.testing.assert_array_equal(clf.class_log_likelihoods(X), ll)
    np.testing.assert_array_equal(clf.predict(X), labels)  # distinct numbers label the classes
    # Python's model, written, is read and applied by gmmclassify with the same results.
    mine = gmmsig.MixtureClassifier(6, priors="equal").fit(X, y + 10)
    written = tmp_path / "python.sig"
    gmmsig.write_sigset(written, mine)
    run = subprocess.run([program("gmmclassify"), str(written), str(table), "-", "--all",
                          "--class-column", "class"], check=True, capture_output=True, text=True)
    labels, ll = _parse_classify_csv(run.stdout)
    np.testing.assert_array_equal(mine.class_log_likelihoods(X), ll)
    np.testing.assert_array_equal(mine.predict(X), labels)


def test_texts_go_to_the_logger(tmp_path, capfd, caplog):
    path = tmp_path / "odd.sig"
    path.write_text("title: odd\nnbands: 2\nclass:\nclassnum: 4\nsubclass:\npi: 1\n"
                    "means: 0 0\ncovar:\n1 1\n2 1\nendsubclass:\nendclass:\n")
    with caplog.at_level(logging.INFO, logger="gmmsig"):
        clf = gmmsig.read_sigset(path)
        gmmsig.GaussianMixture(3).fit(np.random.default_rng(0).normal(size=(300, 2)))
    out, err = capfd.readouterr()
    # (Worker processes of an earlier test's cluster may still log on this stderr.)
    assert out == "" and "get_class" not in err and "nonsymetric" not in err
    assert any("nonsymetric covariance" in r.getMessage() for r in caplog.records)
    assert np.isnan(clf.class_log_likelihoods([[0.0, 0.0]])).all()


@pytest.mark.parametrize("text, error, message", [
    (None, FileNotFoundError, "missing.sig"),
    ("", ValueError, "no band count"),
    ("nbands: 3\n", ValueError, "no class"),
])
def test_unreadable_sets(tmp_path, text, error, message):
    path = tmp_path / "missing.sig"
    if text is not None:
        path.write_text(text)
    with pytest.raises(error, match=message):
        gmmsig.read_sigset(path)
    with pytest.raises(IsADirectoryError, match=str(tmp_path)):
        gmmsig.read_sigset(tmp_path)


def test_endless_word_is_refused_at_the_cap():
    # No white space at all: the reader stops after 1 MiB instead of growing until memory runs out.
    with pytest.raises(ValueError, match="longer than 1048576 bytes"):
        gmmsig.read_sigset("/dev/zero")


def test_one_band_limit_for_writer_and_reader(tmp_path):
    # 512 bands are written and read back; more are refused before any file is touched.
    for d in (512, 513, 600):
        gm = gmmsig.GaussianMixture.from_arrays([1.0], np.arange(d)[None, :] / 7, [np.eye(d)])
        path = tmp_path / f"{d}.sig"
        if d == 512:
            gmmsig.write_sigset(path, gm)
            back = gmmsig.read_sigset(path)
            np.testing.assert_array_equal(back.mixtures_[0].means_, gm.means_)
            continue
        path.write_text("old")
        with pytest.raises(ValueError, match=f"at most 512 bands; the model has {d}"):
            gmmsig.write_sigset(path, gm)
        assert path.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["512.sig", "513.sig", "600.sig"]


def test_failed_write_leaves_the_old_file(blobs, tmp_path):
    X, y = blobs
    gm = gmmsig.GaussianMixture(2).fit(X)
    with pytest.raises(OSError):
        gmmsig.write_sigset(tmp_path / "no such dir" / "x.sig", gm)
    with pytest.raises(TypeError):
        gmmsig.write_sigset(tmp_path / "x.sig", "not a model")
    assert not list(tmp_path.iterdir())
    # A device is written in place (through a link here), and its write error reported.
    if os.path.exists("/dev/full"):
        (tmp_path / "full").symlink_to("/dev/full")
        with pytest.raises(OSError):
            gmmsig.write_sigset(tmp_path / "full", gm)
        assert (tmp_path / "full").is_symlink() and os.listdir(tmp_path) == ["full"]
    # A link to a regular file: the file it names is replaced, with its mode; the link stays.
    (tmp_path / "real.sig").write_text("old")
    os.chmod(tmp_path / "real.sig", 0o640)
    (tmp_path / "link.sig").symlink_to(tmp_path / "real.sig")
    gmmsig.write_sigset(tmp_path / "link.sig", gm)
    assert (tmp_path / "link.sig").is_symlink()
    assert (tmp_path / "real.sig").read_text().startswith("title:")
    assert os.stat(tmp_path / "real.sig").st_mode & 0o777 == 0o640


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit and the sanitizer's shadow memory exclude each other")
def test_memory_exhaustion_raises(tmp_path):
    script = """
import resource, numpy as np, gmmsig
X = np.random.default_rng(0).normal(size=(1_000_000, 1))
vm = int([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize')][0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 300 * 2**20, resource.RLIM_INFINITY))
try:
    gmmsig.GaussianMixture(100, n_threads=1).fit(X)   # needs 800 MB of posteriors
except MemoryError:
    print("MemoryError")
print(gmmsig.GaussianMixture(2, n_threads=1).fit(X[:1000]).n_components_ >= 1)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "True"]
