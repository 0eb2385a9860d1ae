"""gmmsig.plot draws what it is given: the subclasses' spectra, the Rissanen path with the kept
order, and gmmaccuracy's confusion matrix from either of its files."""

import json
import subprocess

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import gmmsig  # noqa: E402
import gmmsig.plot as gp  # noqa: E402
from conftest import program  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize("covariance_type", ["full", "diag"])
def test_spectra_lines_and_bands(blobs, covariance_type):
    X, y = blobs
    clf = gmmsig.MixtureClassifier(4, covariance_type=covariance_type).fit(X, y)
    fig = gp.spectra(clf, band_labels=["a", "b", "c"])
    panels = [ax for ax in fig.axes if ax.get_visible()]
    assert len(panels) == 2
    for ax, mixture in zip(panels, clf.mixtures_):
        order = np.argsort(-mixture.weights_, kind="stable")
        lines = ax.get_lines()
        assert len(lines) == mixture.n_components_
        cov = mixture.covariances_
        sd = np.sqrt(cov if cov.ndim == 2 else np.diagonal(cov, axis1=1, axis2=2))
        for line, band, k in zip(lines, ax.collections, order):
            np.testing.assert_array_equal(line.get_ydata(), mixture.means_[k])
            vertices = band.get_paths()[0].vertices
            assert np.isclose(vertices[:, 1].max(), (mixture.means_[k] + sd[k]).max())
            assert np.isclose(vertices[:, 1].min(), (mixture.means_[k] - sd[k]).min())
        assert [t.get_text() for t in ax.get_xticklabels()] == ["a", "b", "c"]


@pytest.mark.parametrize("kept, note", [(3, False), (5, True)])
def test_rissanen_path_marks_kept_order(kept, note):
    paths = {"water": ([5, 4, 3, 2, 1], [110.0, 104.0, 100.0, 103.0, 120.0], kept)}
    fig = gp.rissanen_paths(paths)
    ax = fig.axes[0]
    curve, marker = ax.get_lines()[:2]
    np.testing.assert_array_equal(curve.get_xdata(), [5, 4, 3, 2, 1])
    value = dict(zip(*paths["water"][:2]))[kept]
    assert list(marker.get_xdata()) == [kept] and list(marker.get_ydata()) == [value]
    texts = [t.get_text() for t in ax.texts]
    assert any("try more subclasses" in t for t in texts) == note


def test_rissanen_paths_of_a_fitted_model(blobs):
    X, y = blobs
    clf = gmmsig.MixtureClassifier(4).fit(X, y)
    paths = gp.paths_of(clf)
    assert list(paths) == ["0", "1"]
    for (subclasses, values, kept), mixture in zip(paths.values(), clf.mixtures_):
        np.testing.assert_array_equal(values, mixture.rissanen_path_[:, 1])
        assert kept == mixture.n_components_ and kept in subclasses
    assert len(gp.rissanen_paths(paths).axes) >= 2


@pytest.mark.parametrize("paths, message", [
    ({}, "no Rissanen path"),
    ({"a": ([3, 2, 1], [1.0, 2.0], 2)}, "one length"),
    ({"a": ([3, 2, 1], [1.0, 2.0, 3.0], 4)}, "not on the path"),
])
def test_rissanen_path_errors(paths, message):
    with pytest.raises(ValueError, match=message):
        gp.rissanen_paths(paths)


def test_confusion_matrix_from_gmmaccuracy_files(tmp_path):
    """The program's own CSV and JSON of one small text assessment draw the same matrix."""
    table = tmp_path / "labels.csv"
    # (predicted, reference); an empty prediction is unlabelled.
    rows = [(1, 1)] * 4 + [(2, 1)] + [(2, 2)] * 3 + [("", 2)] * 2 + [(3, 3)] * 2
    table.write_text("label,ref\n" + "".join(f"{p},{r}\n" for p, r in rows))
    subprocess.run([program("gmmaccuracy"), str(table), str(table), "--reference-column", "ref",
                    "--csv", str(tmp_path / "a.csv"), "--json", str(tmp_path / "a.json"),
                    "--quiet"], check=True)
    expected = np.array([[4, 1, 0, 0], [0, 3, 0, 2], [0, 0, 2, 0]])
    measures = json.loads((tmp_path / "a.json").read_text())
    for source in [tmp_path / "a.csv", tmp_path / "a.json", measures]:
        names, counts, found = gp.read_accuracy(source)
        assert names == ["1", "2", "3"]
        np.testing.assert_array_equal(counts, expected)
        assert np.isclose(found["kappa"], measures["kappa"])
        ax = gp.confusion_matrix(source).axes[0]
        np.testing.assert_array_equal(ax.images[0].get_array(), expected)
        assert [t.get_text() for t in ax.texts][4:8] == ["0", "3", "0", "2"]
        assert f"{measures['overall_accuracy']:.3f}" in ax.get_title()
    ax = gp.confusion_matrix(measures, normalize=True, class_names={1: "sea", "3": "town"}).axes[0]
    np.testing.assert_allclose(ax.images[0].get_array().sum(axis=1), 1.0)
    assert [t.get_text() for t in ax.get_yticklabels()] == ["sea", "2", "town"]


def test_confusion_matrix_refuses_other_files(tmp_path):
    other = tmp_path / "other.csv"
    other.write_text("a,b\n1,2\n")
    with pytest.raises(ValueError, match="not a gmmaccuracy"):
        gp.confusion_matrix(other)


def test_rissanen_paths_from_gmmfit_table(tmp_path, blobs):
    """gmmfit's --rissanen-table with its signature file gives the path of every class and the
    order the file keeps."""
    X, y = blobs
    table = tmp_path / "samples.csv"
    table.write_text("".join(f"{c + 5},{a},{b},{d}\n" for (a, b, d), c in zip(X, y)))
    sig, path_csv = tmp_path / "fit.sig", tmp_path / "path.csv"
    subprocess.run([program("gmmfit"), str(table), str(sig), "--class-column", "1",
                    "--subclasses", "4", "--rissanen-table", str(path_csv), "--quiet"], check=True)
    paths = gp.read_rissanen_table(path_csv, sig)
    model = gmmsig.read_sigset(sig)
    assert list(paths) == model.class_titles_
    for (subclasses, values, kept), mixture in zip(paths.values(), model.mixtures_):
        assert kept == mixture.n_components_
        assert list(subclasses) == list(range(int(subclasses[0]), 0, -1))
        assert values[list(subclasses).index(kept)] == values.min()
    bad = tmp_path / "bad.csv"
    bad.write_text("class,subclasses,rissanen\n9,1,2.5\n")
    with pytest.raises(ValueError, match="class 9 is not in"):
        gp.read_rissanen_table(bad, sig)
