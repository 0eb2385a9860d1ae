"""gmmfit and the Python estimators fit through one library entry: from the same samples, with
each front end's defaults (gmmfit's sample cap off), they give the same parameters bit for bit,
the same training shares and the same Rissanen paths; the library's texts reach the logger and
nothing is printed. gmmsig.training_samples gathers a raster's samples as gmmfit does."""

import csv
import json
import logging
import subprocess

import numpy as np
import pytest
import rasterio

import gmmsig
from conftest import program


def _clusters(rng, centres, spreads, n):
    return np.vstack([rng.normal(c, s, (n, len(c))) for c, s in zip(centres, spreads)])


def _integer_data(rng):
    X = np.round(_clusters(rng, [[40, 80, 120, 60], [120, 60, 30, 90]], [6, 4], 150))
    return X, np.repeat([1, 2], 150), None


def _mixed_scales(rng):
    # Band variances from 1e-6 to 1e5: a floor relative to their mean would drown the small ones.
    scale = np.array([1e-3, 1e-1, 1.0, 30.0, 316.0])
    X = _clusters(rng, [np.zeros(5), np.full(5, 1.5)], [1.0, 0.7], 120) * scale
    return X, np.repeat([3, 7], 120), None


def _far_from_zero(rng):
    X = np.r_[rng.normal(1e6, 0.01, (150, 2)), rng.normal(1e6 + 0.04, 0.01, (150, 2))]
    return X, np.repeat([1, 2], 150), None


def _weighted(rng):
    X = _clusters(rng, [[0, 0, 0], [4, 1, -2], [1, 5, 2]], [1.0, 0.5, 0.8], 100)
    return X, np.repeat([1, 2, 2], 100), rng.uniform(0.0, 3.0, 300).round(3)


def _tiny_class(rng):
    # Class 2 has too few samples for the estimation over 4 bands: one Gaussian, with a warning.
    X = np.r_[_clusters(rng, [[0, 0, 0, 0], [3, 3, 0, 1]], [1.0, 1.0], 80),
              rng.normal(10, 2, (7, 4))]
    return X, np.r_[np.ones(160, int), np.full(7, 2)], None


CASES = [
    ("integer data", _integer_data, {}),
    ("float data of mixed scales", _mixed_scales, {}),
    ("data far from zero", _far_from_zero, {}),
    ("weights", _weighted, {}),
    ("tiny classes", _tiny_class, {}),
    ("diagonal covariances", _weighted, {"covariance_type": "diag"}),
    ("a fixed order", _integer_data, {"order": 2}),
]

GMMFIT_OPTIONS = {"covariance_type": {"diag": ["--diagonal"]}, "order": lambda v: ["--order", str(v)]}


def _gmmfit_args(params):
    args = []
    for key, value in params.items():
        args += GMMFIT_OPTIONS[key][value] if key == "covariance_type" else GMMFIT_OPTIONS[key](value)
    return args


def _bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).tobytes()


def _read_table(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def _gmmfit(tmp_path, source, extra):
    sig, priors, table = (tmp_path / n for n in ("fit.sig", "priors.csv", "path.csv"))
    subprocess.run([program("gmmfit"), str(source), str(sig), "--max-samples", "0", "--quiet",
                    "--write-priors", str(priors), "--rissanen-table", str(table)] + extra,
                   check=True, capture_output=True, text=True)
    return gmmsig.read_sigset(sig), _read_table(priors)[1], _read_table(table)


def _assert_same_mixture(ours, theirs, what):
    for a, b, name in zip(ours._fit_arrays, theirs._fit_arrays, ("weights", "means", "covs")):
        assert a.shape == b.shape and _bits(a) == _bits(b), f"{what}: {name} differ"


@pytest.mark.parametrize("make, params", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_gmmfit_and_python_give_the_same_bits(tmp_path, caplog, capfd, make, params):
    X, y, w = make(np.random.default_rng(11))
    columns = [y.astype(str)] + [[repr(float(v)) for v in X[:, b]] for b in range(X.shape[1])]
    header = ["c"] + [f"b{b + 1}" for b in range(X.shape[1])]
    extra = ["--class-column", "c"] + _gmmfit_args(params)
    if w is not None:
        columns.append([repr(float(v)) for v in w])
        header.append("w")
        extra += ["--weight-column", "w"]
    text = tmp_path / "samples.csv"
    text.write_text(",".join(header) + "\n" +
                    "".join(",".join(row) + "\n" for row in zip(*columns)))
    theirs, priors, (table_header, path) = _gmmfit(tmp_path, text, extra)
    capfd.readouterr()

    with caplog.at_level(logging.INFO, logger="gmmsig"):
        ours = gmmsig.MixtureClassifier(**params).fit(X, y, sample_weight=w)
    assert capfd.readouterr() == ("", "")
    np.testing.assert_array_equal(theirs.classes_, ours.classes_)
    for c, label in enumerate(ours.classes_):
        _assert_same_mixture(ours.mixtures_[c], theirs.mixtures_[c], f"class {label}")
        rows = [r for r in path if int(r[0]) == label]
        expected = np.array([[float(r[1]), float(r[2])] for r in rows]).reshape(-1, 2)
        assert _bits(ours.mixtures_[c].rissanen_path_) == _bits(expected)
    assert table_header == ["class", "subclasses", "rissanen"]
    assert _bits(ours.priors_) == _bits([float(r[1]) for r in priors])
    if make is _tiny_class:
        small = [r for r in caplog.records if "class 2 has 7 samples" in r.getMessage()]
        assert len(small) == 1 and small[0].levelno == logging.WARNING
        assert ours.mixtures_[1].n_components_ == 1


def test_pixels_of_an_image_with_constant_areas(tmp_path):
    # The top 30 rows one colour, the bottom 10 four noisy stripes: the seeds that fall on the
    # constant area are spread over the other colours by both front ends alike.
    rng = np.random.default_rng(9)
    stripes = np.array([[40, 180, 90], [200, 60, 30], [120, 120, 220], [20, 30, 40]])
    pixels = np.full((40, 40, 3), 100, dtype=np.uint8)
    noisy = stripes[np.arange(40) // 10][None, :, :] + 4 * rng.normal(size=(10, 40, 3))
    pixels[30:] = np.clip(np.round(noisy), 0, 255).astype(np.uint8)
    image = tmp_path / "logo.tif"
    with rasterio.open(image, "w", driver="GTiff", width=40, height=40, count=3,
                       dtype="uint8") as dst:
        dst.write(np.moveaxis(pixels, 2, 0))
    theirs, priors, (_, path) = _gmmfit(tmp_path, image, [])
    ours = gmmsig.GaussianMixture().fit(pixels.reshape(-1, 3))
    assert ours.n_components_ >= 5  # the constant area and every stripe
    _assert_same_mixture(ours, theirs.mixtures_[0], "the image")
    assert _bits(ours.rissanen_path_) == _bits([[float(r[1]), float(r[2])] for r in path])


def test_an_order_kept_at_its_start_is_told(caplog):
    rng = np.random.default_rng(3)
    X = _clusters(rng, [[0, 0], [6, 0], [0, 6]], [0.4, 0.4, 0.4], 100)
    with caplog.at_level(logging.WARNING, logger="gmmsig"):
        gm = gmmsig.GaussianMixture(2).fit(X)
    assert gm.kept_start_ and gm.n_components_ == 2
    assert list(gm.rissanen_path_[:, 0]) == [2, 1]
    told = [r.getMessage() for r in caplog.records]
    assert told == ["the data: the Rissanen value chose the starting count of 2 subclasses, so a "
                    "larger order may fit better: start from more subclasses with n_components"]
    assert not gmmsig.GaussianMixture(6).fit(X).kept_start_


def _regions(tmp_path):
    """A 30 x 20 three-band Byte image of three regions side by side, georeferenced (10 m pixels),
    and a label raster of the regions (1, 2, 3) on rows 5 to 14."""
    rng = np.random.default_rng(2)
    spectra = np.array([[40, 80, 120], [120, 60, 30], [200, 170, 90]])
    pixels = np.clip(np.round(spectra[np.arange(30) // 10][None] + 5 * rng.normal(size=(20, 30, 3))),
                     0, 255).astype(np.uint8)
    labels = np.zeros((20, 30), dtype=np.uint8)
    labels[5:15] = np.arange(30) // 10 + 1
    profile = {"driver": "GTiff", "width": 30, "height": 20, "crs": "EPSG:32633",
               "transform": rasterio.transform.from_origin(500000, 4000000, 10, 10)}
    image, label_path = tmp_path / "image.tif", tmp_path / "labels.tif"
    with rasterio.open(image, "w", count=3, dtype="uint8", **profile) as dst:
        dst.write(np.moveaxis(pixels, 2, 0))
    with rasterio.open(label_path, "w", count=1, dtype="uint8", **profile) as dst:
        dst.write(labels[None])
    return image, label_path


def _areas(tmp_path):
    """Two named squares over the image of _regions, as GeoJSON in its coordinate system."""
    def square(x0, y0, size):
        return [[[x0, y0], [x0 + size, y0], [x0 + size, y0 + size], [x0, y0 + size], [x0, y0]]]
    features = [
        {"type": "Feature", "properties": {"cover": cover},
         "geometry": {"type": "Polygon", "coordinates": square(x0, 3999860, 80)}}
        for cover, x0 in (("oak", 500010), ("field", 500110), ("oak", 500210))
    ]
    path = tmp_path / "areas.geojson"
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features,
                                "crs": {"type": "name", "properties": {"name": "EPSG:32633"}}}))
    return path


@pytest.mark.parametrize("kind", ["label raster", "vector areas"])
def test_training_samples_are_gmmfits(tmp_path, kind):
    image, labels = _regions(tmp_path)
    if kind == "label raster":
        training, vector = labels, {}
    else:
        training, vector = _areas(tmp_path), {"class_field": "cover"}
    extra = ["--training", str(training), "--max-samples", "50", "--seed", "4"]
    extra += ["--class-field", "cover"] if vector else []
    sig, priors = tmp_path / "t.sig", tmp_path / "p.csv"
    subprocess.run([program("gmmfit"), str(image), str(sig), "--quiet", "--write-priors",
                    str(priors)] + extra, check=True, capture_output=True)
    theirs = gmmsig.read_sigset(sig)
    samples = gmmsig.training_samples(image, training, max_samples=50, seed=4, **vector)
    assert samples.integers and samples.X.shape[1] == 3
    assert all(np.count_nonzero(samples.y == c) == 50 for c in np.unique(samples.y))
    ours = gmmsig.MixtureClassifier().fit(samples.X, samples.y)
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    for c in range(len(ours.classes_)):
        _assert_same_mixture(ours.mixtures_[c], theirs.mixtures_[c], f"class {c}")
    expected = {int(r[0]): float(r[1]) for r in _read_table(priors)[1]}
    assert _bits(list(samples.priors.values())) == _bits(list(expected.values()))
    if vector:
        assert samples.names == {1: "oak", 2: "field"}
        assert list(theirs.class_titles_) == ["oak", "field"]


def test_training_samples_refuse_what_does_not_fit(tmp_path):
    image, labels = _regions(tmp_path)
    for call, message in [
        (lambda: gmmsig.training_samples(image, bands=[4]), "bands: band 4 does not exist"),
        (lambda: gmmsig.training_samples(image, labels, class_field="cover"),
         "class_field, layer and all_touched apply to vector training only"),
        (lambda: gmmsig.training_samples(image, _areas(tmp_path)), "training vectors need class_field"),
        (lambda: gmmsig.training_samples(image, labels, max_classes=2), "at most 2 distinct classes"),
        (lambda: gmmsig.training_samples(tmp_path / "missing.tif"), "missing.tif: cannot open"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
