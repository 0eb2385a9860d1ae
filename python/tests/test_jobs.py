"""gmmsig.raster's whole jobs against the programs: segment is the main job's labels, accuracy
is gmmaccuracy's report, and both refuse bad inputs with the programs' messages."""

import json
import os
import subprocess

import numpy as np
import pytest
import rasterio

import gmmsig.raster
from conftest import SCENE, program


def test_segment_is_the_main_jobs_labels(tmp_path):
    sig, expected, ours = tmp_path / "l7.sig", tmp_path / "expected.tif", tmp_path / "ours.tif"
    subprocess.run([program("gmmfit"), str(SCENE), str(sig), "--subclasses", "6",
                    "--max-samples", "0", "--quiet"], check=True)
    subprocess.run([program("gmmclassify"), str(sig), str(SCENE), str(expected), "--segment",
                    "--unweighted", "--quiet"], check=True)
    steps = []
    mixture, counts = gmmsig.raster.segment(SCENE, ours, n_components=6,
                                            progress=lambda f: steps.append(f) or True)
    with rasterio.open(expected) as a, rasterio.open(ours) as b:
        np.testing.assert_array_equal(a.read(), b.read())
        assert a.colormap(1) == b.colormap(1)
    assert steps[0] == 0.0 and steps[-1] == 1.0
    assert sum(counts) == 349 * 352


def test_a_stopped_segmentation_leaves_no_output(tmp_path):
    out = tmp_path / "never.tif"
    with pytest.raises(KeyboardInterrupt):
        gmmsig.raster.segment(SCENE, out, n_components=3, progress=lambda f: f < 0.5)
    assert not out.exists()


def test_accuracy_is_gmmaccuracys_report(tmp_path):
    labels = tmp_path / "labels.tif"
    with rasterio.open(labels, "w", driver="GTiff", width=4, height=2, count=1,
                       dtype="uint8") as ds:
        ds.write(np.array([[[1, 1, 2, 2], [1, 2, 2, 0]]], dtype=np.uint8))
    reference = tmp_path / "reference.tif"
    with rasterio.open(reference, "w", driver="GTiff", width=4, height=2, count=1,
                       dtype="uint8") as ds:
        ds.write(np.array([[[1, 2, 2, 2], [1, 1, 2, 2]]], dtype=np.uint8))
    subprocess.run([program("gmmaccuracy"), str(labels), str(reference), "--json",
                    str(tmp_path / "theirs.json"), "--csv", str(tmp_path / "theirs.csv"),
                    "--reject-value", "2", "--quiet"], check=True)
    report = gmmsig.raster.accuracy(labels, reference, json=tmp_path / "ours.json",
                                    csv=tmp_path / "ours.csv", reject_value=2)
    for kind in ("json", "csv"):
        assert (tmp_path / f"ours.{kind}").read_bytes() == \
            (tmp_path / f"theirs.{kind}").read_bytes()
    assert report == json.loads((tmp_path / "theirs.json").read_text())
    with pytest.raises(ValueError, match="missing.tif"):
        gmmsig.raster.accuracy(labels, tmp_path / "missing.tif")
    with pytest.raises(ValueError, match="are the same file"):
        gmmsig.raster.accuracy(labels, reference, csv=tmp_path / "r.csv", json=tmp_path / "r.csv")
    # A report that cannot be written: both old reports kept, no private folder left.
    (tmp_path / "old.csv").write_text("old\n")
    with pytest.raises(FileNotFoundError) as failed:
        gmmsig.raster.accuracy(labels, reference, csv=tmp_path / "old.csv",
                               json=tmp_path / "missing" / "x.json")
    assert failed.value.filename == str(tmp_path / "missing" / "x.json")
    assert (tmp_path / "old.csv").read_text() == "old\n"
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".gmmsig-")]
