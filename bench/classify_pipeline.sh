#!/usr/bin/env bash
# gmmclassify's raster path against GDAL's own DEFLATE write of a band of the same size: a scene of
# SIZE x SIZE pixels (default 10^4 x 10^4 = 10^8), four Byte bands, eight classes in square cells
# of 40 pixels with Gaussian noise, generated from a fixed seed in WORK (default /tmp); a training
# table of 2 000 pixels a class from the same generator, fitted by gmmfit; then, interleaved, REPS
# runs (default 5) of
#   - gmmclassify labels only on 1 thread and on THREADS threads (default 8), for each build in
#     BUILDS (default build/release; e.g. "build/base build/release" compares two commits),
#   - gdal_translate writing the labels of the first run, held uncompressed, as a DEFLATE GeoTIFF
#     (one Byte band, GDAL's defaults: one thread),
# and prints the median wall time of each, the ratios the speed targets use, and whether every
# build and thread count wrote the same label file, byte for byte.
#
#   bench/classify_pipeline.sh
# Environment: BUILDS, THREADS, SIZE, REPS, WORK, SEED (default 1); IMAGE and SIG together run
# another image and signature set instead of the generated ones. The machine is shared: the
# script prints its load average before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=${BUILDS:-build/release}
threads=${THREADS:-8}
size=${SIZE:-10000}
reps=${REPS:-5}
seed=${SEED:-1}
work=${WORK:-/tmp/gmmsig_classify_pipeline}
for b in $builds; do
  [ -x "$b/app/gmmclassify" ] || {
    cmake --preset release >/dev/null && cmake --build --preset release -j 4 \
      --target gmmclassify gmmfit >/dev/null
  }
done
first_build=${builds%% *}
mkdir -p "$work"

if [ -z "${IMAGE:-}" ] && [ ! -f "$work/scene6_${size}_$seed.tif" ]; then
  /usr/bin/python3 - "$work" "$size" "$seed" <<'PY'
import sys
import numpy
from osgeo import gdal
gdal.UseExceptions()
work, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = numpy.random.default_rng(seed)
classes, cell, bands = 12, 40, 6
means = rng.uniform(40, 215, size=(classes, bands))
cells = (n + cell - 1) // cell
layout = rng.integers(0, classes, size=(cells, cells))
ds = gdal.GetDriverByName("GTiff").Create(f"{work}/scene6_{n}_{seed}.tif", n, n, bands,
                                          gdal.GDT_Byte, ["PHOTOMETRIC=MINISBLACK"])
ds.SetGeoTransform([500000, 10, 0, 6000000, 0, -10])
strip = 500
for row in range(0, n, strip):
    h = min(strip, n - row)
    cls = numpy.repeat(numpy.repeat(layout[row // cell:(row + h + cell - 1) // cell], cell, 0),
                       cell, 1)[row % cell:row % cell + h, :n]
    pix = means[cls] + rng.normal(0, 9, size=(h, n, bands))
    pix = numpy.clip(numpy.rint(pix), 1, 255).astype(numpy.uint8)
    ds.WriteRaster(0, row, n, h, numpy.moveaxis(pix, 2, 0).tobytes())
ds = None
with open(f"{work}/train6_{seed}.csv", "w") as out:
    out.write("class," + ",".join(f"b{b + 1}" for b in range(bands)) + "\n")
    for k in range(classes):
        pix = numpy.clip(numpy.rint(means[k] + rng.normal(0, 9, size=(2000, bands))), 1, 255)
        for p in pix:
            out.write(f"{k + 1}," + ",".join(str(int(v)) for v in p) + "\n")
PY
fi
scene=${IMAGE:-$work/scene6_${size}_$seed.tif}
set=${SIG:-$work/set6_$seed.sig}
[ -n "${SIG:-}" ] ||
  "$first_build/app/gmmfit" --quiet "$work/train6_$seed.csv" "$set" --class-column class

seconds() {  # command...: wall seconds of one run, output discarded
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A times
runs=()
for b in $builds; do runs+=("$b 1" "$b $threads"); done
# The reference's input: the labels uncompressed, read from the page cache.
"$first_build/app/gmmclassify" --quiet --threads "$threads" "$set" "$scene" \
  "$work/labels_ref.tif"
gdal_translate -q -co COMPRESS=NONE "$work/labels_ref.tif" "$work/labels_raw.tif"
for _ in $(seq 1 "$reps"); do
  i=0
  for r in "${runs[@]}"; do
    read -r b t <<<"$r"
    times[$i]+="$(seconds "$b/app/gmmclassify" --quiet --threads "$t" "$set" \
      "$scene" "$work/labels_$i.tif") "
    i=$((i + 1))
  done
  times[gdal]+="$(seconds gdal_translate -q -co COMPRESS=DEFLATE "$work/labels_raw.tif" \
    "$work/labels_gdal.tif") "
done
gdal_s=$(echo "${times[gdal]}" | tr ' ' '\n' | grep . | median)
printf '%-32s %8s %10s\n' run "median s" "/ GDAL"
i=0
same=yes
for r in "${runs[@]}"; do
  m=$(echo "${times[$i]}" | tr ' ' '\n' | grep . | median)
  printf '%-32s %8.3f %10.2f   (%s)\n' "$r threads" "$m" "$(echo "$m / $gdal_s" | bc -l)" \
    "${times[$i]% }"
  cmp -s "$work/labels_$i.tif" "$work/labels_0.tif" || same=no
  i=$((i + 1))
done
printf '%-32s %8.3f %10.2f   (%s)\n' "gdal_translate DEFLATE" "$gdal_s" 1 "${times[gdal]% }"
echo "label files identical across builds and thread counts: $same"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$work"/labels_*.tif "$work"/labels_*.tif.aux.xml
