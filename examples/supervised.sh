#!/usr/bin/env bash
# Supervised classification of the bundled Landsat scene, from training polygons to an accuracy
# table:
#   1. training areas drawn as polygons (GeoJSON, the scene's projection) for water, forest and
#      urban land, and separate check areas of the same classes;
#   2. gmmfit estimates one Gaussian mixture per class from the pixels inside the training
#      polygons and writes the classes' shares of the training pixels as a priors table;
#   3. gmmclassify labels every pixel with those priors, writes each class's posterior and the
#      winner's posterior, and rejects pixels too far from every class (0.1 % of a class's own
#      pixels would be lost by that test);
#   4. gmmaccuracy compares the labels with the check areas: confusion matrix, overall accuracy,
#      kappa with its standard error, per-class accuracies.
#
#   examples/supervised.sh [BUILD_DIR [WORK_DIR]]
# BUILD_DIR holds the programs (default build/dev); WORK_DIR receives every file (default: a new
# temporary folder). Run from anywhere; prints the accuracy table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/dev}" && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work"
scene=$here/data/L7_ETMs.tif

# The scene's grid: 28.5 m pixels, upper-left corner at (288776.25, 9120760.75), SIRGAS 2000 /
# UTM zone 25S. box CLASS COL ROW SIZE: a square of SIZE x SIZE pixels from pixel (COL, ROW).
box() {
  awk -v name="$1" -v col="$2" -v row="$3" -v size="$4" 'BEGIN {
    x0 = 288776.25 + 28.5 * col; x1 = x0 + 28.5 * size
    y0 = 9120760.75 - 28.5 * row; y1 = y0 - 28.5 * size
    printf "{\"type\": \"Feature\", \"properties\": {\"class\": \"%s\"}, \"geometry\": ", name
    printf "{\"type\": \"Polygon\", \"coordinates\": [[[%.2f, %.2f], [%.2f, %.2f], ", x0, y0, x1, y0
    printf "[%.2f, %.2f], [%.2f, %.2f], [%.2f, %.2f]]]}}", x1, y1, x0, y1, x0, y0
  }'
}
# areas CLASS:COL:ROW ...: a GeoJSON collection of 25 x 25-pixel squares.
areas() {
  echo '{"type": "FeatureCollection",'
  echo ' "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::31985"}},'
  echo ' "features": ['
  local sep=""
  for a in "$@"; do
    IFS=: read -r name col row <<<"$a"
    printf '%s  %s' "$sep" "$(box "$name" "$col" "$row" 25)"
    sep=$',\n'
  done
  printf '\n ]}\n'
}
# Training: the turbid water by the shore and the clear water offshore, the forest of the
# north-west, dense town in the south-west and the north-east. Checks: other places of each.
areas water:250:300 water:310:280 forest:75:75 urban:25:275 urban:250:125 \
  >"$work/training.geojson"
areas water:290:250 forest:150:100 urban:100:300 >"$work/checks.geojson"

"$build/app/gmmfit" "$scene" "$work/classes.sig" --training "$work/training.geojson" \
  --class-field class --write-priors "$work/priors.csv" --quiet

"$build/app/gmmclassify" "$work/classes.sig" "$scene" "$work/labels.tif" \
  --priors "$work/priors.csv" --posterior "$work/posterior.tif" \
  --confidence "$work/confidence.tif" --reject-fraction 0.001 --reject-value 255 \
  --preview "$work/labels.png" --quiet

"$build/app/gmmaccuracy" "$work/labels.tif" "$work/checks.geojson" --reference-field class \
  --reject-value 255 --csv "$work/accuracy.csv" --json "$work/accuracy.json"

# The same classification with contextual labels (the weight estimated from the scene), and the
# accuracy of the check areas both ways.
"$build/app/gmmclassify" "$work/classes.sig" "$scene" "$work/labels_smooth.tif" \
  --priors "$work/priors.csv" --reject-fraction 0.001 --reject-value 255 --smooth --quiet
"$build/app/gmmaccuracy" "$work/labels_smooth.tif" "$work/checks.geojson" \
  --reference-field class --reject-value 255 --json "$work/accuracy_smooth.json" >/dev/null
overall() { sed -n 's/.*"overall_accuracy": *\([0-9.]*\).*/\1/p' "$1"; }
echo "Overall accuracy per pixel: $(overall "$work/accuracy.json"), with --smooth:" \
  "$(overall "$work/accuracy_smooth.json")"
