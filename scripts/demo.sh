#!/usr/bin/env bash
# The main job: unsupervised segmentation of the bundled Landsat 7 scene. Installs what is missing,
# builds the programs the README uses (release), fits one Gaussian mixture to the scene's pixels with the
# order chosen automatically, splits its components into classes and classifies every pixel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target gmmfit mixsep gmmclassify gmmaccuracy gmminfo >/dev/null

bin=build/release/app
scene=examples/data/L7_ETMs.tif
mkdir -p out
start=$(date +%s%N)
# Every pixel goes into the fit (for a larger scene, --max-samples N draws N with --seed) and every
# pixel is classified.
"$bin/gmmfit" "$scene" out/l7.sig --subclasses 12 --max-samples 0 --title "L7_ETMs mixture"
# One class per component, as a file (mixsep's, in the six-digit form of the format) ...
"$bin/mixsep" out/l7.sig out/l7_segments.sig >/dev/null
# ... and the labels of that split made from gmmfit's exact set: every pixel to its most likely
# component with the components' weights dropped, as the split set weighs them, without the
# rounding of its numbers.
"$bin/gmmclassify" out/l7.sig "$scene" out/l7_labels.tif --segment --unweighted \
  --preview out/l7_segments.png
end=$(date +%s%N)
# The same segmentation with contextual labels: neighbours pull each pixel's label towards theirs,
# with the weight estimated from the scene (printed).
"$bin/gmmclassify" out/l7.sig "$scene" out/l7_labels_smooth.tif --segment --unweighted --smooth \
  --preview out/l7_segments_smooth.png

segments=$(grep -c '^class:' out/l7_segments.sig)
echo
echo "segments found: $segments"
echo "label raster:   out/l7_labels.tif (GeoTIFF, label 0 = nodata)"
echo "picture:        out/l7_segments.png"
echo "smoothed:       out/l7_labels_smooth.tif, out/l7_segments_smooth.png (--smooth)"
echo "signatures:     out/l7.sig (mixture), out/l7_segments.sig (one class per segment)"
ms=$(( (end - start) / 1000000 ))
printf 'time:           %d.%01d s (fit, split and classification)\n' $((ms / 1000)) $((ms % 1000 / 100))
