"""Models know their bands: a fit on a DataArray records the bands it used, signature files keep
them after the set (files without the record still read), and predictions take those bands of
a source, refusing one whose band descriptions contradict them unless bands= are given."""

import logging
import pickle

import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

import gmmsig
from conftest import SOURCE_DIR

rioxarray = pytest.importorskip("rioxarray")
import gmmsig.xarray as gx  # noqa: E402

NAMES = ["blue", "green", "red", "near: infrared"]


def write_raster(path, values, descriptions):
    with rasterio.open(path, "w", driver="GTiff", width=values.shape[2], height=values.shape[1],
                       count=values.shape[0], dtype="float64", crs="EPSG:32633",
                       transform=from_origin(300.0, 5000.0, 30.0, 30.0)) as ds:
        ds.write(values)
        for band, text in enumerate(descriptions, start=1):
            ds.set_band_description(band, text)


@pytest.fixture
def scene(tmp_path):
    """A 4-band 12 x 12 raster with band descriptions, two classes side by side, and training
    labels 1 and 2 on three columns of each."""
    rng = np.random.default_rng(5)
    levels = np.array([[10.0, 30.0, 50.0, 70.0], [60.0, 40.0, 20.0, 5.0]])
    values = np.empty((4, 12, 12))
    for k in range(2):
        values[:, :, 6 * k:6 * k + 6] = (levels[k][:, None, None]
                                         + rng.normal(0, 2.0, (4, 12, 6)))
    path = tmp_path / "scene.tif"
    write_raster(path, values, NAMES)
    labels = np.zeros((12, 12), dtype=np.int32)
    labels[:, 1:4], labels[:, 8:11] = 1, 2
    return path, values, labels


def test_record_written_read_and_followed(tmp_path, scene):
    path, values, labels = scene
    data = rioxarray.open_rasterio(path)
    assert list(data.attrs["long_name"]) == NAMES
    picked = data.sel(band=[4, 2, 1])
    grid = data.isel(band=0, drop=True)
    clf = gx.fit(gmmsig.MixtureClassifier(2), picked, grid.copy(data=labels))
    assert clf.bands_ == [gmmsig.Band(4, NAMES[3]), gmmsig.Band(2, "green"), gmmsig.Band(1, "blue")]

    sig = tmp_path / "classes.sig"
    gmmsig.write_sigset(sig, clf)
    text = sig.read_text()
    assert text.endswith("endclass:\nfitted-bands 3 4=near%3A%20infrared 2=green 1=blue\n")
    back = gmmsig.read_sigset(sig)
    assert back.bands_ == clf.bands_
    # The whole scene: the recorded bands are taken from it, in their order.
    np.testing.assert_array_equal(gx.predict(back, data), gx.predict(back, picked))
    # The record survives another round through Python, and a pickle.
    gmmsig.write_sigset(tmp_path / "again.sig", pickle.loads(pickle.dumps(back)))
    assert (tmp_path / "again.sig").read_text() == text
    # A later fit on arrays has bands nobody knows: no record, and predictions take data as it is.
    clf.fit(values[:3].reshape(3, -1).T, labels.reshape(-1))
    gmmsig.write_sigset(tmp_path / "refit.sig", clf)
    assert "fitted-bands" not in (tmp_path / "refit.sig").read_text()
    assert gx.predict(clf, data.sel(band=[1, 2, 3])).shape == (12, 12)


def test_contradicting_descriptions_refused_unless_bands_given(tmp_path, scene):
    path, values, labels = scene
    data = rioxarray.open_rasterio(path)
    grid = data.isel(band=0, drop=True)
    clf = gx.fit(gmmsig.MixtureClassifier(2), data, grid.copy(data=labels))
    # The same bands in another order, described as they now lie.
    order = [3, 2, 1, 0]
    swapped = tmp_path / "swapped.tif"
    write_raster(swapped, values[order], [NAMES[i] for i in order])
    other = rioxarray.open_rasterio(swapped)
    with pytest.raises(ValueError, match=r'data band 1 is "near: infrared", but the model was'
                                         r' fitted on band 1 "blue"'):
        gx.predict(clf, other)
    # Given bands are taken as they are: here the right ones, so the labels are the first's.
    np.testing.assert_array_equal(gx.predict(clf, other, bands=[4, 3, 2, 1]).values,
                                  gx.predict(clf, data).values)
    # A source without descriptions is not contradicted.
    bare = other.copy()
    del bare.attrs["long_name"]
    assert gx.predict(clf, bare).shape == (12, 12)


def test_files_without_record_and_models_without_bands(tmp_path, blobs, caplog):
    example = gmmsig.read_sigset(SOURCE_DIR / "examples" / "data" / "example.sig")
    assert example.bands_ is None
    X, y = blobs
    clf = gmmsig.MixtureClassifier(2).fit(X, y)
    sig = tmp_path / "plain.sig"
    gmmsig.write_sigset(sig, clf)
    assert "fitted-bands" not in sig.read_text()
    gmmsig.write_sigset(sig, clf, bands=[(3, "c"), 1, (2, None)])
    assert sig.read_text().endswith("endclass:\nfitted-bands 3 3=c 1 2\n")
    with pytest.raises(ValueError, match="2 bands given for a model of 3"):
        gmmsig.write_sigset(sig, clf, bands=[1, 2])
    # A record that is not well formed is left out with a warning; the set still reads.
    broken = tmp_path / "broken.sig"
    broken.write_text(sig.read_text().replace("fitted-bands 3", "fitted-bands 4"))
    with caplog.at_level(logging.WARNING, logger="gmmsig"):
        assert gmmsig.read_sigset(broken).bands_ is None
    assert "band record ignored" in caplog.text


def test_raster_classify_follows_the_record(tmp_path, scene):
    import gmmsig.raster

    path, values, labels = scene
    data = rioxarray.open_rasterio(path)
    grid = data.isel(band=0, drop=True)
    sig = tmp_path / "classes.sig"
    gmmsig.write_sigset(sig, gx.fit(gmmsig.MixtureClassifier(2), data.sel(band=[3, 1]),
                                    grid.copy(data=labels)))
    counts = gmmsig.raster.classify(sig, path, tmp_path / "labels.tif")
    with rasterio.open(tmp_path / "labels.tif") as ds:
        written = ds.read(1)
    np.testing.assert_array_equal(written, gx.predict(gmmsig.read_sigset(sig), data).values)
    assert counts.sum() == 144
    swapped = tmp_path / "swapped.tif"
    write_raster(swapped, values[::-1], NAMES[::-1])
    with pytest.raises(ValueError, match="swapped.tif band 3 is \"green\", but .*classes.sig was"
                                         " fitted on band 3 \"red\""):
        gmmsig.raster.classify(sig, swapped, tmp_path / "other.tif")


def test_programs_record_and_follow_bands(tmp_path, scene):
    """gmmfit records --bands 4,2,1 with their descriptions; gmmclassify then takes those bands
    by default, refuses a raster whose descriptions say otherwise and follows --bands; mixsep's
    output has no record."""
    import subprocess

    from conftest import program

    path, values, labels = scene
    training = tmp_path / "training.tif"
    with rasterio.open(path) as src:
        profile = dict(src.profile, count=1, dtype="int32", nodata=0)
    with rasterio.open(training, "w", **profile) as ds:
        ds.write(labels[None])
    sig = tmp_path / "a.sig"
    run = lambda *args: subprocess.run([str(a) for a in args], capture_output=True, text=True)
    fitted = run(program("gmmfit"), path, sig, "--training", training, "--bands", "4,2,1",
                 "--order", "1", "--quiet")
    assert fitted.returncode == 0, fitted.stderr
    assert sig.read_text().endswith("endclass:\nfitted-bands 3 4=near%3A%20infrared 2=green 1=blue\n")

    def classify(source, output, *options):
        done = run(program("gmmclassify"), sig, source, tmp_path / output, "--quiet", *options)
        if done.returncode:
            return done
        with rasterio.open(tmp_path / output) as ds:
            return ds.read(1)

    default = classify(path, "default.tif")
    np.testing.assert_array_equal(default, classify(path, "given.tif", "--bands", "4,2,1"))
    np.testing.assert_array_equal(default, gx.predict(gmmsig.read_sigset(sig),
                                                      rioxarray.open_rasterio(path)).values)
    assert set(np.unique(default)) == {1, 2}

    swapped = tmp_path / "swapped.tif"
    write_raster(swapped, values[::-1], NAMES[::-1])
    refused = classify(swapped, "refused.tif")
    assert refused.returncode == 3
    assert (f'{swapped} band 4 is "blue", but {sig} was fitted on band 4 "near: infrared"'
            in refused.stderr)
    assert not (tmp_path / "refused.tif").exists()
    np.testing.assert_array_equal(default, classify(swapped, "followed.tif", "--bands", "1,3,4"))

    split = tmp_path / "split.sig"
    assert run(program("mixsep"), sig, split).returncode == 0
    assert "fitted-bands" not in split.read_text()
