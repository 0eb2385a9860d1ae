#!/usr/bin/env bash
# Peak memory of gmmaccuracy, gmmfit and gmmclassify on rasters 32 x 2^20 pixels wide and one high,
# whose rows are single GeoTIFF strips (GDAL's read unit, read whole whatever window is asked): Byte
# labels and reference, a Float64 reference (plain and Deflate), a 4-band Float32 image
# (pixel-interleaved, band-interleaved, Deflate) trained on the labels, and a 3-band Byte image of
# 3 classes (plain and Deflate) classified with a set fitted to 2 000 pixels a class, labels only
# and with every output (8 threads). About 2.4 GB of scratch files, removed at the end.
#
#   bench/wide_strips.sh      builds the release programs (build/release) and runs
# Environment: BUILD (release build directory), WORK (scratch folder, default build/wide_strips).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/peak_memory.sh
source bench/peak_memory.sh
release_build gmmfit gmmaccuracy gmmclassify
mkdir -p "$work"

/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
from osgeo import gdal
folder, width = sys.argv[1], 32 << 20
rng = np.random.default_rng(1)
labels = rng.integers(0, 4, size=(1, width), dtype=np.uint8)
reference = labels.copy()
reference[0, ::7] = (reference[0, ::7] + 1) % 4
image = (rng.standard_normal((4, width)) * 10 + 100).astype(np.float32)
def write(name, data, options=()):
    ds = gdal.GetDriverByName("GTiff").Create(f"{folder}/{name}", width, 1, data.shape[0],
                                              gdal.GetDataTypeByName({"uint8": "Byte",
                                              "float32": "Float32", "float64": "Float64"}
                                              [data.dtype.name]), list(options))
    for b in range(data.shape[0]):
        ds.GetRasterBand(b + 1).WriteArray(data[b:b + 1])
    ds = None
write("labels.tif", labels)
write("reference.tif", reference)
write("reference64.tif", reference.astype(np.float64))
write("reference64z.tif", reference.astype(np.float64), ["COMPRESS=DEFLATE", "ZLEVEL=1"])
write("pixel.tif", image, ["INTERLEAVE=PIXEL"])
write("band.tif", image, ["INTERLEAVE=BAND"])
write("pixelz.tif", image, ["INTERLEAVE=PIXEL", "COMPRESS=DEFLATE", "ZLEVEL=1"])
means = np.array([[60, 90, 120], [120, 140, 80], [180, 70, 160]], float)
cls = rng.integers(0, 3, size=width)
scene = np.clip(np.rint(means[cls] + rng.normal(0, 12, size=(width, 3))), 1, 255)
write("scene.tif", np.ascontiguousarray(scene.T).astype(np.uint8))
write("scenez.tif", np.ascontiguousarray(scene.T).astype(np.uint8), ["COMPRESS=DEFLATE"])
with open(f"{folder}/train3.csv", "w") as out:
    out.write("class,b1,b2,b3\n")
    for k in range(3):
        for p in np.clip(np.rint(means[k] + rng.normal(0, 12, size=(2000, 3))), 1, 255):
            out.write(f"{k + 1}," + ",".join(str(int(v)) for v in p) + "\n")
PY

printf '%-40s %10s %10s\n' run "peak MB" seconds
for ref in reference reference64 reference64z; do
  measure "$work/time_accuracy_$ref.txt" "$build/app/gmmaccuracy" --quiet \
    "$work/labels.tif" "$work/$ref.tif" --json "$work/$ref.json"
  printf '%-40s %10d %10s\n' "gmmaccuracy labels $ref" "$peak_mb" "$wall"
done
for image in pixel band pixelz; do
  measure "$work/time_fit_$image.txt" "$build/app/gmmfit" --quiet --subclasses 2 \
    "$work/$image.tif" "$work/$image.sig" --training "$work/labels.tif"
  printf '%-40s %10d %10s\n' "gmmfit $image --training labels" "$peak_mb" "$wall"
done
"$build/app/gmmfit" --quiet "$work/train3.csv" "$work/scene.sig" --class-column class
for image in scene scenez; do
  measure "$work/time_classify_$image.txt" "$build/app/gmmclassify" --quiet --threads 8 \
    "$work/scene.sig" "$work/$image.tif" "$work/labels_$image.tif"
  printf '%-40s %10d %10s\n' "gmmclassify $image labels" "$peak_mb" "$wall"
  measure "$work/time_classify_all_$image.txt" "$build/app/gmmclassify" --quiet --threads 8 \
    "$work/scene.sig" "$work/$image.tif" "$work/labels_$image.tif" \
    --loglik "$work/loglik.tif" --posterior "$work/posterior.tif" \
    --confidence "$work/confidence.tif"
  printf '%-40s %10d %10s\n' "gmmclassify $image every output" "$peak_mb" "$wall"
done
cmp "$work/labels_scene.tif" "$work/labels_scenez.tif"
rm -f "$work"/*.tif "$work"/*.tif.aux.xml
