"""gmmsig.xarray: fits from and predictions on DataArrays keep dimensions, coordinates, the CRS
and lazy chunks, and leave out invalid pixels."""

import dask
import numpy as np
import pytest
import xarray as xr

rioxarray = pytest.importorskip("rioxarray")
import gmmsig  # noqa: E402
import gmmsig.xarray as gx  # noqa: E402


@pytest.fixture
def scene():
    """A 3-band (band, y, x) image of 16 x 20 pixels with a CRS and a transform: the left half
    of one class, the right of another; labels 1 and 2 on a few columns of each, 0 elsewhere."""
    rng = np.random.default_rng(3)
    ny, nx = 16, 20
    left = rng.normal([20.0, 40.0, 10.0], 2.0, (ny, nx // 2, 3))
    right = rng.normal([50.0, 20.0, 30.0], 3.0, (ny, nx // 2, 3))
    values = np.concatenate([left, right], axis=1).transpose(2, 0, 1)
    coords = {"band": [1, 2, 3], "y": 5000.0 - 30.0 * np.arange(ny), "x": 300.0 + 30.0 * np.arange(nx)}
    data = xr.DataArray(values, dims=("band", "y", "x"), coords=coords).rio.write_crs("EPSG:32633")
    labels = np.zeros((ny, nx), dtype=np.int32)
    labels[:, 1:6] = 1
    labels[:, 14:19] = 2
    labels = xr.DataArray(labels, dims=("y", "x"), coords={"y": coords["y"], "x": coords["x"]})
    return data, labels


def flat_pixels(data):
    return np.ascontiguousarray(data.transpose("y", "x", "band").values.reshape(-1, 3))


def test_fit_and_predict_keep_grid_and_crs(scene):
    data, labels = scene
    clf = gx.fit(gmmsig.MixtureClassifier(2), data, labels)
    X, y = gx.training_pixels(data, labels)
    assert X.shape == (160, 3) and set(y) == {1, 2}
    reference = gmmsig.MixtureClassifier(2).fit(X, y)
    for a, b in zip(clf.mixtures_, reference.mixtures_):
        np.testing.assert_array_equal(a.means_, b.means_)

    # Weights follow their pixels: a weight of 0 on the first labelled column removes it.
    weights = xr.ones_like(labels, dtype=np.float64)
    weights[:, 1] = 0.0
    weighted = gx.fit(gmmsig.MixtureClassifier(1, order=1), data, labels, sample_weight=weights)
    np.testing.assert_allclose(weighted.mixtures_[0].means_[0],
                               data[:, :, 2:6].mean(dim=("y", "x")).values, rtol=1e-12)

    result = gx.predict(clf, data)
    assert result.dims == ("y", "x")
    xr.testing.assert_identical(result.coords["x"], data.coords["x"])
    assert result.rio.crs == data.rio.crs
    assert result.rio.transform() == data.rio.transform()
    np.testing.assert_array_equal(result.values.reshape(-1), clf.predict(flat_pixels(data)))
    assert (result.values[:, :10] == 1).mean() > 0.95 and (result.values[:, 10:] == 2).mean() > 0.95

    proba = gx.predict_proba(clf, data)
    assert proba.dims == ("y", "x", "class") and list(proba["class"].values) == [1, 2]
    np.testing.assert_array_equal(proba.values.reshape(-1, 2), clf.predict_proba(flat_pixels(data)))


def test_dask_backed_stays_lazy_with_its_chunks(scene):
    data, labels = scene
    clf = gx.fit(gmmsig.MixtureClassifier(2), data, labels)
    gm = gx.fit(gmmsig.GaussianMixture(3), data)
    # Bands split over chunks too: each block must still see whole pixels.
    lazy = data.chunk({"band": 2, "y": 5, "x": 7})
    for result, eager in [
        (gx.predict(clf, lazy), gx.predict(clf, data)),
        (gx.predict_proba(clf, lazy), gx.predict_proba(clf, data)),
        (gx.class_log_likelihoods(clf, lazy), gx.class_log_likelihoods(clf, data)),
        (gx.predict(gm, lazy), gx.predict(gm, data)),
        (gx.score_samples(gm, lazy), gx.score_samples(gm, data)),
    ]:
        assert dask.is_dask_collection(result.data)
        assert result.chunks[:2] == ((5, 5, 5, 1), (7, 7, 6))
        assert result.rio.crs == data.rio.crs
        np.testing.assert_array_equal(result.compute().values, eager.values)


def test_invalid_pixels_left_out_and_marked(scene):
    data, labels = scene
    data = data.copy()
    data[0, 0, 1] = np.nan          # a labelled pixel, not finite
    data[:, 3, 2] = -9999.0         # a labelled pixel at nodata
    data = data.rio.write_nodata(-9999.0)
    X, _ = gx.training_pixels(data, labels)
    assert X.shape[0] == 158 and np.isfinite(X).all()
    clf = gx.fit(gmmsig.MixtureClassifier(2), data, labels)
    result = gx.predict(clf, data)
    assert result[0, 1] == 0 and result[3, 2] == 0 and result.rio.nodata == 0
    assert (result.values != 0).sum() == 16 * 20 - 2
    assert np.isnan(gx.predict_proba(clf, data)[3, 2]).all()
    # Components count from 0, so a mixture's nodata label is -1.
    gm = gx.fit(gmmsig.GaussianMixture(2), data)
    assert gx.predict(gm, data)[0, 1] == -1


def test_band_last_layout(scene):
    data, labels = scene
    clf = gx.fit(gmmsig.MixtureClassifier(2), data.transpose("y", "x", "band"), labels.T)
    np.testing.assert_array_equal(gx.predict(clf, data.transpose("x", "y", "band")).T,
                                  gx.predict(clf, data))


@pytest.mark.parametrize("call, error, message", [
    (lambda d, l, c: gx.predict(c, d.isel(band=[0, 1])), ValueError, "fitted on band 3"),
    (lambda d, l, c: gx.predict(c, d, bands=[1, 2]), ValueError, "2 bands along 'band'"),
    (lambda d, l, c: gx.predict(c, d, bands=[1, 4, 2]), ValueError, "no band 4"),
    (lambda d, l, c: gx.predict(c, d.rename(band="channel")), ValueError, "no dimension 'band'"),
    (lambda d, l, c: gx.predict(c, d.values), TypeError, "DataArray"),
    (lambda d, l, c: gx.fit(gmmsig.MixtureClassifier(2), d, l.assign_coords(x=l.x + 1)),
     ValueError, "coordinates are not the pixels'"),
    (lambda d, l, c: gx.fit(gmmsig.MixtureClassifier(2), d), ValueError, "needs labels"),
    (lambda d, l, c: gx.predict(c, d, nodata=2), ValueError, "one of the model's labels"),
])
def test_errors(scene, call, error, message):
    data, labels = scene
    clf = gx.fit(gmmsig.MixtureClassifier(2), data, labels)
    with pytest.raises(error, match=message):
        call(data, labels, clf)
