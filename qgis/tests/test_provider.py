"""The QGIS plug-in run headless through qgis_process on the bundled scene: the provider's four
algorithms are listed, and each gives the pixels, metadata and files that the programs give on
the same inputs."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest
import rasterio

import gmmsig

BUILD = pathlib.Path(os.environ.get("GMMSIG_BUILD_DIR", "build/dev"))
SOURCE = pathlib.Path(os.environ.get("GMMSIG_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
SCENE = SOURCE / "examples" / "data" / "L7_ETMs.tif"
RUNNER = os.environ.get("GMMSIG_QGIS_PROCESS", "qgis_process.bin")


def program(name):
    path = BUILD / "app" / name
    if not path.exists():
        pytest.skip(f"{name} is not built")
    return str(path)


@pytest.fixture(scope="module")
def qgis(tmp_path_factory):
    """Runs qgis_process with a profile of its own in a temporary home, the plug-in enabled from
    the source tree. Debian's /usr/bin/qgis_process wrapper adds an option from /etc/default/qgis
    that the runner refuses, so the runner itself (qgis_process.bin) is called."""
    home = tmp_path_factory.mktemp("home")
    env = dict(os.environ, HOME=str(home), QT_QPA_PLATFORM="offscreen",
               XDG_RUNTIME_DIR=str(home), QGIS_PLUGINPATH=str(SOURCE / "qgis"))

    def run(*args, check=True):
        done = subprocess.run([RUNNER, *args], env=env, capture_output=True, text=True,
                              timeout=600)
        if check and done.returncode != 0:
            raise AssertionError(f"qgis_process {' '.join(args)}: status {done.returncode}\n"
                                 f"{done.stdout}\n{done.stderr}")
        return done

    run("plugins", "enable", "gmmsig_processing")
    return run


def algorithm(qgis, name, **parameters):
    args = ["run", f"gmmsig:{name}", "--json", "--"]
    args += [f"{key}={value}" for key, value in parameters.items()]
    done = qgis(*args)
    return json.loads(done.stdout[done.stdout.index("{"):])


def same_raster(a, b):
    """Two rasters with the same pixels (bit for bit), type, nodata, georeferencing, colour
    table, band descriptions and side file (categories)."""
    with rasterio.open(a) as x, rasterio.open(b) as y:
        assert (x.dtypes, str(x.nodata), x.crs, x.transform, x.count) == (
            y.dtypes, str(y.nodata), y.crs, y.transform, y.count)
        assert x.descriptions == y.descriptions
        np.testing.assert_array_equal(x.read().view(np.uint8), y.read().view(np.uint8))
        if x.dtypes[0] in ("uint8", "uint16"):
            assert x.colormap(1) == y.colormap(1)
    aux_a, aux_b = pathlib.Path(f"{a}.aux.xml"), pathlib.Path(f"{b}.aux.xml")
    assert aux_a.exists() == aux_b.exists()
    if aux_a.exists():
        assert aux_a.read_text() == aux_b.read_text()


def test_the_provider_lists_its_algorithms(qgis):
    listed = qgis("list").stdout
    for name in ("fit", "classify", "accuracy", "segment"):
        assert f"gmmsig:{name}\t" in listed


def test_segment_gives_the_main_jobs_labels(qgis, tmp_path):
    sig, expected = tmp_path / "l7.sig", tmp_path / "expected.tif"
    subprocess.run([program("gmmfit"), str(SCENE), str(sig), "--subclasses", "12",
                    "--max-samples", "0", "--quiet"], check=True)
    subprocess.run([program("gmmclassify"), str(sig), str(SCENE), str(expected), "--segment",
                    "--unweighted", "--quiet"], check=True)
    out = tmp_path / "segments.tif"
    result = algorithm(qgis, "segment", INPUT=SCENE, SUBCLASSES=12, OUTPUT=out)
    assert pathlib.Path(result["results"]["OUTPUT"]) == out
    same_raster(out, expected)


def areas(path, boxes):
    """A GeoJSON of 25 x 25-pixel squares on the scene's grid, one per (class, column, row)."""
    x0, y0, size = 288776.25, 9120760.75, 28.5
    features = []
    for name, col, row in boxes:
        left, top = x0 + size * col, y0 - size * row
        right, bottom = left + 25 * size, top - 25 * size
        ring = [[left, top], [right, top], [right, bottom], [left, bottom], [left, top]]
        features.append({"type": "Feature", "properties": {"class": name},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    path.write_text(json.dumps({
        "type": "FeatureCollection", "features": features,
        "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::31985"}}}))
    return path


TRAINING = [("water", 250, 300), ("water", 310, 280), ("forest", 75, 75), ("urban", 25, 275),
            ("urban", 250, 125)]
CHECKS = [("water", 290, 250), ("forest", 150, 100), ("urban", 100, 300)]


@pytest.fixture(scope="module")
def supervised(qgis, tmp_path_factory):
    """The supervised walk-through by the programs and by the plug-in, side by side."""
    work = tmp_path_factory.mktemp("supervised")
    training = areas(work / "training.geojson", TRAINING)
    ours, theirs = work / "ours", work / "theirs"
    ours.mkdir()
    theirs.mkdir()
    subprocess.run([program("gmmfit"), str(SCENE), str(theirs / "classes.sig"), "--training",
                    str(training), "--class-field", "class", "--write-priors",
                    str(theirs / "priors.csv"), "--quiet"], check=True)
    algorithm(qgis, "fit", INPUT=SCENE, TRAINING=training, CLASS_FIELD="class",
              OUTPUT=ours / "classes.sig", PRIORS_OUTPUT=ours / "priors.csv")
    return work, ours, theirs


def test_fit_gives_gmmfits_set_and_priors(supervised):
    _, ours, theirs = supervised
    a, b = gmmsig.read_sigset(ours / "classes.sig"), gmmsig.read_sigset(theirs / "classes.sig")
    np.testing.assert_array_equal(a.classes_, b.classes_)
    assert a.class_titles_ == b.class_titles_
    for x, y in zip(a.mixtures_, b.mixtures_):
        for name in ("weights_", "means_", "covariances_"):
            np.testing.assert_array_equal(getattr(x, name).view(np.uint64),
                                          getattr(y, name).view(np.uint64))
    assert (ours / "priors.csv").read_text() == (theirs / "priors.csv").read_text()


def test_classify_gives_gmmclassifys_outputs(qgis, supervised):
    work, ours, theirs = supervised
    sig, priors = theirs / "classes.sig", theirs / "priors.csv"
    subprocess.run([program("gmmclassify"), str(sig), str(SCENE), str(theirs / "labels.tif"),
                    "--priors", str(priors), "--posterior", str(theirs / "posterior.tif"),
                    "--confidence", str(theirs / "confidence.tif"), "--reject-fraction",
                    "0.001", "--reject-value", "255", "--quiet"], check=True)
    algorithm(qgis, "classify", INPUT=SCENE, SIGNATURES=sig, PRIORS=priors,
              REJECT_FRACTION=0.001, REJECT_VALUE=255, OUTPUT=ours / "labels.tif",
              POSTERIOR=ours / "posterior.tif", CONFIDENCE=ours / "confidence.tif")
    for name in ("labels.tif", "posterior.tif", "confidence.tif"):
        same_raster(ours / name, theirs / name)


def test_bad_parameters_are_refused_with_a_message(qgis, tmp_path):
    done = qgis("run", "gmmsig:fit", "--", f"INPUT={SCENE}", f"OUTPUT={tmp_path / 'x.sig'}",
                check=False)
    assert done.returncode != 0
    assert "give either training areas or a class raster" in done.stdout + done.stderr
    assert not (tmp_path / "x.sig").exists()


def test_accuracy_gives_gmmaccuracys_reports(qgis, supervised):
    work, ours, theirs = supervised
    checks = areas(work / "checks.geojson", CHECKS)
    labels = work / "accuracy_labels.tif"
    subprocess.run([program("gmmclassify"), str(theirs / "classes.sig"), str(SCENE), str(labels),
                    "--priors", str(theirs / "priors.csv"), "--reject-fraction", "0.001",
                    "--reject-value", "255", "--quiet"], check=True)
    subprocess.run([program("gmmaccuracy"), str(labels), str(checks), "--reference-field",
                    "class", "--reject-value", "255", "--csv", str(theirs / "accuracy.csv"),
                    "--json", str(theirs / "accuracy.json"), "--quiet"], check=True)
    result = algorithm(qgis, "accuracy", INPUT=labels, REFERENCE=checks, FIELD="class",
                       REJECT_VALUE=255, OUTPUT=ours / "accuracy.csv",
                       JSON=ours / "accuracy.json")
    for name in ("accuracy.csv", "accuracy.json"):
        assert (ours / name).read_text() == (theirs / name).read_text()
    expected = json.loads((theirs / "accuracy.json").read_text())
    assert result["results"]["OVERALL_ACCURACY"] == expected["overall_accuracy"]


def test_classify_smoothed_gives_gmmclassifys_labels(qgis, supervised):
    _, ours, theirs = supervised
    sig = theirs / "classes.sig"
    subprocess.run([program("gmmclassify"), str(sig), str(SCENE), str(theirs / "smooth.tif"),
                    "--smooth", "--quiet"], check=True)
    algorithm(qgis, "classify", INPUT=SCENE, SIGNATURES=sig, SMOOTH="true", THREADS=3,
              OUTPUT=ours / "smooth.tif")
    same_raster(ours / "smooth.tif", theirs / "smooth.tif")
