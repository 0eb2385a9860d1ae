"""Contextual labels: gmmsig.raster.classify(smooth=...) and MixtureClassifier.predict_image give
gmmclassify --smooth's pixels bit for bit, for every tile size and on a local cluster."""

import subprocess

import numpy as np
import pytest
import rasterio

import gmmsig
import gmmsig.raster
from conftest import SCENE, program
from test_dask import _same_raster, client, scene_model  # noqa: F401  (fixtures)


@pytest.fixture(scope="module")
def classes(scene_model, tmp_path_factory):
    """Three classes numbered 10, 20, 30 fitted on the scene, and their signature file."""
    with rasterio.open(SCENE) as ds:
        image = np.moveaxis(ds.read().astype(np.float64), 0, 2)
    pixels = image.reshape(-1, image.shape[2])
    sample = pixels[::11]
    clf = gmmsig.MixtureClassifier(3, priors="equal").fit(
        sample, (scene_model.predict(sample) % 3 + 1) * 10)
    sig = tmp_path_factory.mktemp("smooth") / "classes.sig"
    gmmsig.write_sigset(sig, clf)
    return clf, sig, image


def _gmmclassify(sig, dst, *args):
    done = subprocess.run([program("gmmclassify"), str(sig), str(SCENE), str(dst)] + list(args),
                          check=True, capture_output=True, text=True)
    return done.stderr


def test_raster_and_image_give_gmmclassify_smooth_bits(classes, client, tmp_path):  # noqa: F811
    clf, sig, image = classes
    err = _gmmclassify(sig, tmp_path / "gc.tif", "--smooth", "--posterior",
                       tmp_path / "gc_post.tif", "--confidence", tmp_path / "gc_conf.tif")
    assert "smoothing weight" in err and "estimated" in err
    # The estimate is a reduction of exact counts: any tile size, in process or on the cluster.
    for tile, on in ((48, None), (64, client)):
        gmmsig.raster.classify(str(sig), SCENE, tmp_path / "py.tif", tile=tile, client=on,
                               smooth=True, posterior=tmp_path / "py_post.tif",
                               confidence=tmp_path / "py_conf.tif")
        labels = _same_raster(tmp_path / "gc.tif", tmp_path / "py.tif")[0]
        _same_raster(tmp_path / "gc_post.tif", tmp_path / "py_post.tif")
        _same_raster(tmp_path / "gc_conf.tif", tmp_path / "py_conf.tif")
    np.testing.assert_array_equal(clf.predict_image(image), labels)
    # The labels are smoother than the per-pixel ones.
    plain = clf.predict_image(image, smooth=False)
    np.testing.assert_array_equal(plain.reshape(-1), clf.predict(image.reshape(-1, image.shape[2])))
    assert (plain != labels).mean() > 0.01

    _gmmclassify(sig, tmp_path / "gc_fixed.tif", "--smooth-weight", "0.7", "--quiet")
    gmmsig.raster.classify(clf, SCENE, tmp_path / "py_fixed.tif", tile=16, smooth_weight=0.7)
    fixed = _same_raster(tmp_path / "gc_fixed.tif", tmp_path / "py_fixed.tif")[0]
    np.testing.assert_array_equal(clf.predict_image(image, smooth_weight=0.7), fixed)
    np.testing.assert_array_equal(clf.predict_image(image, smooth_weight=0), plain)


def test_smoothing_refusals(classes, tmp_path):
    clf, sig, image = classes
    with pytest.raises(ValueError, match="smooth_weight"):
        gmmsig.raster.classify(clf, SCENE, tmp_path / "x.tif", smooth_weight=-1)
    with pytest.raises(ValueError, match="smooth_weight"):
        clf.predict_image(image, smooth_weight=-0.5)
    with pytest.raises(ValueError, match="rows, cols, bands"):
        clf.predict_image(image[:, :, 0])
    holes = image.copy()
    holes[0, 0, 0] = np.nan
    with pytest.raises(ValueError, match="not finite"):
        clf.predict_image(holes)


def test_dask_image_gives_the_bits_of_predict_image(classes, client):  # noqa: F811
    import dask.array as da
    import gmmsig.dask

    clf, _, image = classes
    cube = np.ascontiguousarray(np.moveaxis(image, 2, 0))  # bands first, as a raster
    want = clf.predict_image(image)
    for chunks in ((6, 100, 90), (6, 352, 349), (6, 64, 200)):
        lazy = da.from_array(cube, chunks=chunks)
        got = gmmsig.dask.predict_smooth(clf, lazy, band_axis=0).compute()
        np.testing.assert_array_equal(got, want)
    fixed = gmmsig.dask.predict_smooth(clf, da.from_array(cube, chunks=(6, 80, 80)), band_axis=0,
                                       smooth_weight=0.7).compute()
    np.testing.assert_array_equal(fixed, clf.predict_image(image, smooth_weight=0.7))
