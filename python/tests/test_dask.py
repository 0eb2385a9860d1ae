"""Dask: blocks of a dask array and tiles of a raster on a local cluster give the bits of
in-process scoring and of gmmclassify."""

import os
import subprocess

import dask.array as da
import numpy as np
import pytest
import rasterio
from distributed import Client, LocalCluster

import gmmsig
import gmmsig.dask
import gmmsig.raster
from conftest import SCENE, program


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(host="127.0.0.1", n_workers=2, threads_per_worker=1,
                           dashboard_address=None)
    client = Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def scene_model():
    with rasterio.open(SCENE) as ds:
        pixels = ds.read().reshape(ds.count, -1).T.astype(np.float64)
    return gmmsig.GaussianMixture(8).fit(pixels[::7])


def test_dask_array_blocks(client, blobs):
    X, y = blobs
    clf = gmmsig.MixtureClassifier(4).fit(X, np.array(["a", "b"])[y])
    gm = clf.mixtures_[0]
    cube = np.ascontiguousarray(X.T.reshape(3, 20, 30))  # bands first, as a raster
    lazy = da.from_array(cube, chunks=(1, 7, 11))
    labels = gmmsig.dask.predict(clf, lazy, band_axis=0).compute()
    np.testing.assert_array_equal(labels, clf.predict(X).reshape(20, 30))
    ll = gmmsig.dask.predict(gm, lazy, band_axis=0, method="score_samples").compute()
    np.testing.assert_array_equal(ll, gm.score_samples(X).reshape(20, 30))
    table = da.from_array(X, chunks=(77, 3))
    np.testing.assert_array_equal(gmmsig.dask.predict(gm, table).compute(), gm.predict(X))
    with pytest.raises(ValueError, match="4 bands"):
        gmmsig.dask.predict(gm, da.zeros((5, 4)))


def test_raster_on_a_cluster_matches_gmmclassify(client, scene_model, tmp_path):
    sig = tmp_path / "scene.sig"
    gmmsig.write_sigset(sig, scene_model)
    seg = tmp_path / "segments.sig"
    subprocess.run([program("mixsep"), str(sig), str(seg)], check=True, capture_output=True)
    subprocess.run([program("gmmclassify"), str(seg), str(SCENE), str(tmp_path / "gc.tif"),
                    "--loglik", str(tmp_path / "gc_ll.tif")], check=True, capture_output=True)
    counts = gmmsig.raster.classify(str(seg), SCENE, tmp_path / "py.tif", tile=64, client=client,
                                    loglik=tmp_path / "py_ll.tif")
    with rasterio.open(tmp_path / "gc.tif") as a, rasterio.open(tmp_path / "py.tif") as b:
        np.testing.assert_array_equal(a.read(), b.read())
        assert a.dtypes == b.dtypes and a.crs == b.crs and a.transform == b.transform
        assert a.colormap(1) == b.colormap(1)
        assert counts.sum() == b.width * b.height
    with rasterio.open(tmp_path / "gc_ll.tif") as a, rasterio.open(tmp_path / "py_ll.tif") as b:
        np.testing.assert_array_equal(a.read().view(np.uint32), b.read().view(np.uint32))
    # The segmentation mode on the cluster and in-process predict agree on every pixel.
    gmmsig.raster.classify(scene_model, SCENE, tmp_path / "seg.tif", tile=96, client=client)
    gmmsig.raster.classify(scene_model, SCENE, tmp_path / "local.tif", tile=96)
    with rasterio.open(SCENE) as ds:
        pixels = ds.read().reshape(ds.count, -1).T.astype(np.float64)
    with rasterio.open(tmp_path / "seg.tif") as s, rasterio.open(tmp_path / "local.tif") as l:
        labels = s.read(1)
        np.testing.assert_array_equal(labels, l.read(1))
    np.testing.assert_array_equal(labels.reshape(-1), scene_model.predict(pixels) + 1)
    # gmmclassify's segmentation of the mixture follows the same rule, and colours alike.
    subprocess.run([program("gmmclassify"), str(sig), str(SCENE), str(tmp_path / "gc_seg.tif"),
                    "--segment"], check=True, capture_output=True)
    with rasterio.open(tmp_path / "gc_seg.tif") as a, rasterio.open(tmp_path / "local.tif") as b:
        np.testing.assert_array_equal(a.read(1), labels)
        assert a.colormap(1) == b.colormap(1)


def test_raster_nodata_and_errors(scene_model, tmp_path):
    src = tmp_path / "holes.tif"
    with rasterio.open(SCENE) as ds:
        data = ds.read().astype(np.float32)
        profile = dict(ds.profile, dtype="float32", nodata=-1.0)
    data[:, 0, :5] = -1.0      # nodata in every band
    data[2, 1, 0] = np.nan     # one band not a number
    with rasterio.open(src, "w", **profile) as out:
        out.write(data)
    dst = tmp_path / "labels.tif"
    counts = gmmsig.raster.classify(scene_model, src, dst, tile=32)
    with rasterio.open(dst) as ds:
        labels = ds.read(1)
    assert (labels[0, :5] == 0).all() and labels[1, 0] == 0 and (labels[2:] > 0).all()
    assert counts[0] == 6
    with pytest.raises(ValueError, match="multiple of 16"):
        gmmsig.raster.classify(scene_model, src, tmp_path / "x.tif", tile=20)
    with pytest.raises(ValueError, match="2 bands"):
        gmmsig.raster.classify(scene_model, src, tmp_path / "x.tif", bands=[1, 2])
    with pytest.raises(rasterio.errors.RasterioIOError):
        gmmsig.raster.classify(scene_model, tmp_path / "missing.tif", tmp_path / "x.tif")
    assert not (tmp_path / "x.tif").exists()


def test_raster_refuses_outputs_that_are_one_file(scene_model, tmp_path):
    src = tmp_path / "sc.tif"
    src.write_bytes(b"kept")
    sig = tmp_path / "s.sig"
    sig.write_bytes(b"kept")
    os.symlink("z.tif", tmp_path / "link.tif")  # dangling: its target does not exist yet
    for model, dst, loglik, names in [
            (scene_model, src, None, "src .* dst"),
            (str(sig), tmp_path / "o.tif", sig, "sig .* loglik"),
            (scene_model, tmp_path / "z.tif", tmp_path / "link.tif", "dst .* loglik")]:
        with pytest.raises(ValueError, match=names + ".* are the same file"):
            gmmsig.raster.classify(model, src, dst, loglik=loglik)
    assert src.read_bytes() == b"kept" and sig.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.tif", "s.sig", "sc.tif"]
    with pytest.raises(FileNotFoundError) as caught:
        gmmsig.raster.classify(scene_model, SCENE, tmp_path / "no" / "x.tif")
    assert caught.value.filename == str(tmp_path / "no" / "x.tif")


def test_raster_classifier_labels_are_class_numbers(scene_model, tmp_path):
    # A classifier of integer classes: its rasters carry the class numbers, as gmmclassify labels
    # the same set by default, with the colour table indexed by those numbers.
    with rasterio.open(SCENE) as ds:
        pixels = ds.read().reshape(ds.count, -1).T.astype(np.float64)
    sample = pixels[::11]
    y = (scene_model.predict(sample) % 3 + 1) * 10
    clf = gmmsig.MixtureClassifier(3, priors="equal").fit(sample, y)
    sig = tmp_path / "classes.sig"
    gmmsig.write_sigset(sig, clf)
    subprocess.run([program("gmmclassify"), str(sig), str(SCENE), str(tmp_path / "gc.tif")],
                   check=True, capture_output=True)
    gmmsig.raster.classify(clf, SCENE, tmp_path / "py.tif", tile=64)
    with rasterio.open(tmp_path / "gc.tif") as a, rasterio.open(tmp_path / "py.tif") as b:
        labels = b.read(1)
        np.testing.assert_array_equal(a.read(1), labels)
        assert a.colormap(1) == b.colormap(1)
    assert set(np.unique(labels)) <= {10, 20, 30}
    np.testing.assert_array_equal(labels.reshape(-1), clf.predict(pixels))


def _categories(path):
    from osgeo import gdal

    ds = gdal.Open(str(path))
    ds.GetMetadata()  # GeoTIFF reads its side file, where the names are, only on such a call
    band = ds.GetRasterBand(1)
    return band.GetCategoryNames(), [band.GetDescription()]


def _same_raster(a_path, b_path):
    """Every pixel bit for bit, and the metadata: type, nodata, georeferencing, colour table,
    category names, band descriptions."""
    with rasterio.open(a_path) as a, rasterio.open(b_path) as b:
        x, y = a.read(), b.read()
        assert x.dtype == y.dtype and x.shape == y.shape
        np.testing.assert_array_equal(x.view(np.uint8), y.view(np.uint8))
        assert a.dtypes == b.dtypes and a.crs == b.crs and a.transform == b.transform
        assert a.nodatavals[0] == b.nodatavals[0] or (np.isnan(a.nodatavals[0])
                                                      and np.isnan(b.nodatavals[0]))
        assert a.descriptions == b.descriptions
        if a.dtypes[0] in ("uint8", "uint16"):
            assert a.colormap(1) == b.colormap(1)
    assert _categories(a_path) == _categories(b_path)
    return x


def test_raster_matches_gmmclassify_with_every_output(scene_model, tmp_path):
    # Three classes numbered 10, 20, 30 with titles, on the scene with holes of nodata.
    with rasterio.open(SCENE) as ds:
        data = ds.read().astype(np.float32)
        profile = dict(ds.profile, dtype="float32", nodata=-1.0)
    pixels = data.reshape(data.shape[0], -1).T.astype(np.float64)
    data[:, :4, :9] = -1.0
    data[1, 7, 3] = np.nan
    src = tmp_path / "holes.tif"
    with rasterio.open(src, "w", **profile) as out:
        out.write(data)
    sample = pixels[::11]
    y = np.array(["water", "forest", "town"])[scene_model.predict(sample) % 3]
    clf = gmmsig.MixtureClassifier(3, priors="equal").fit(sample, y)
    sig = tmp_path / "classes.sig"
    gmmsig.write_sigset(sig, clf)
    table = tmp_path / "priors.csv"
    table.write_text("class,prior\nforest,0.2\ntown,0.5\nwater,0.3\n")
    cases = [
        ([], {}),
        (["--priors", str(table), "--reject-fraction", "0.01"],
         {"priors": table, "reject_fraction": 0.01}),
        (["--min-posterior", "0.95", "--reject-value", "200"],
         {"min_posterior": 0.95, "reject_value": 200}),
        (["--segment", "--reject-fraction", "0.05"], {"segment": "weighted", "reject_fraction": 0.05}),
        (["--segment", "--unweighted", "--min-posterior", "0.8"],
         {"segment": "unweighted", "min_posterior": 0.8}),
    ]
    for args, options in cases:
        gc = {k: tmp_path / f"gc_{k}.tif" for k in ("labels", "loglik", "posterior", "confidence")}
        py = {k: tmp_path / f"py_{k}.tif" for k in gc}
        subprocess.run([program("gmmclassify"), str(sig), str(src), str(gc["labels"]),
                        "--loglik", str(gc["loglik"]), "--posterior", str(gc["posterior"]),
                        "--confidence", str(gc["confidence"]), "--quiet"] + args,
                       check=True, capture_output=True)
        counts = gmmsig.raster.classify(str(sig), src, py["labels"], tile=48,
                                        loglik=py["loglik"], posterior=py["posterior"],
                                        confidence=py["confidence"], **options)
        labels = _same_raster(gc["labels"], py["labels"])[0]
        for k in ("loglik", "posterior", "confidence"):
            _same_raster(gc[k], py[k])
        assert counts.sum() == labels.size
        assert counts[0] == (labels == 0).sum()
        names = _categories(py["labels"])[0]
        if options.get("reject_fraction") or options.get("min_posterior"):
            reject = options.get("reject_value", len(names) - 1)
            assert names[reject] == "rejected" and counts[-1] == (labels == reject).sum() > 0
        else:
            assert len(counts) == len(names)
        assert (labels[:4, :9] == 0).all() and labels[7, 3] == 0
    # Class titles name the categories, components their numbers.
    assert _categories(tmp_path / "gc_labels.tif")[0][1] == "component 1"
    gmmsig.raster.classify(clf, src, tmp_path / "clf.tif", tile=64)
    assert _categories(tmp_path / "clf.tif")[0][1:] == ["forest", "town", "water"]
    # A later run without rejection leaves no stale side file behind its label raster.
    gmmsig.raster.classify(clf, src, py["labels"], tile=64)
    assert _categories(py["labels"])[0] == ["", "forest", "town", "water"]


def test_raster_threads_give_the_same_bits(scene_model, tmp_path):
    # Windows of 80 x 80 and an edge column: every output on 1 and on 3 threads, bit for bit.
    outputs = {}
    for threads in (1, 3):
        out = {k: tmp_path / f"{k}{threads}.tif" for k in ("labels", "posterior", "confidence")}
        outputs[threads] = out
        gmmsig.raster.classify(scene_model, SCENE, out["labels"], tile=80, threads=threads,
                               posterior=out["posterior"], confidence=out["confidence"],
                               reject_fraction=0.01)
    for k in outputs[1]:
        _same_raster(outputs[1][k], outputs[3][k])


def test_raster_refuses_bad_options_before_any_work(scene_model, tmp_path):
    (tmp_path / "adir").mkdir()
    cases = [
        ({"dst": tmp_path / "adir"}, IsADirectoryError, "dst is a directory"),
        ({"posterior": tmp_path / "adir"}, IsADirectoryError, "posterior is a directory"),
        ({"compress": "nosuch"}, ValueError, "compress must be"),
        ({"compress": "jpeg"}, ValueError, "keep every value"),
        ({"reject_fraction": 1.0}, ValueError, "reject fraction"),
        ({"min_posterior": 0.5, "reject_value": 0}, ValueError, "reject_value 0"),
        ({"reject_value": 9}, ValueError, "needs a reject fraction"),
        ({"priors": [1.0, 2.0]}, ValueError, "one entry per class"),
        ({"segment": "both"}, ValueError, "segment must be"),
        ({"tile": True}, ValueError, "multiple of 16"),
        ({"threads": -1}, ValueError, "threads must be"),
        ({"threads": 2.0}, ValueError, "threads must be"),
    ]
    for options, error, message in cases:
        options = dict(options)
        dst = options.pop("dst", tmp_path / "x.tif")
        with pytest.raises(error, match=message):
            gmmsig.raster.classify(scene_model, SCENE, dst, **options)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["adir"]
    assert list((tmp_path / "adir").iterdir()) == []
    # A tile given as a numpy integer is a tile.
    gmmsig.raster.classify(scene_model, SCENE, tmp_path / "x.tif", tile=np.int64(128))
    with rasterio.open(tmp_path / "x.tif") as ds:
        assert ds.block_shapes[0] == (128, 128)


def test_dask_methods_of_one_value_per_class(blobs):
    X, y = blobs
    three = gmmsig.MixtureClassifier(3).fit(X, np.arange(len(X)) % 3)
    cube = da.from_array(np.ascontiguousarray(X.T.reshape(3, 20, 30)), chunks=(3, 7, 11))
    got = gmmsig.dask.predict(three, cube, band_axis=0, method="decision_function").compute()
    np.testing.assert_array_equal(got, three.decision_function(X).reshape(20, 30, 3))
    got = gmmsig.dask.predict(three.mixtures_[0], cube, band_axis=0,
                              method="predict_proba").compute()
    np.testing.assert_array_equal(
        got, three.mixtures_[0].predict_proba(X).reshape(20, 30, -1))
    for method in ["__class__", "fit", "nosuch", 3]:
        with pytest.raises(ValueError, match="method must be one of"):
            gmmsig.dask.predict(three, cube, band_axis=0, method=method)
