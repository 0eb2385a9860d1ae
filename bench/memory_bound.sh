#!/usr/bin/env bash
# Bounded memory under load: classifies generated rasters of 10^6, 10^8 and 2 x 10^8 pixels, one
# 5 x 10^7 pixels wide, and a CSV of 1.1 x 10^6 lines (with --all) with gmmclassify and reports
# GNU time's peak resident memory for each. The rasters are
# GDAL VRT mosaics that repeat the bundled Landsat scene (349 x 352 pixels, 6 bands), so the data
# are real pixel values and nothing large is stored but the label rasters of the big runs (up to
# 830 MB, each removed after its run). The signatures are the main job's: gmmfit on the scene,
# then mixsep. The program holds a few strips of rows; beyond that GDAL's block cache keeps raster
# blocks up to the 64 MB that the programs allow it (GDAL's own default, 5 % of the machine's
# memory, would let the peak grow with the raster), so the peak is the same for every raster past
# a few million pixels.
#
#   bench/memory_bound.sh            builds the release programs (build/release) and runs
# Environment: BUILD (release build directory), WORK (scratch folder, default build/memory_bound),
# LIMIT_MB (fails if a run's peak exceeds it, default 256), THREADS (gmmclassify --threads, 0 = all),
# GDAL_CACHEMAX (passed on: overrides the programs' cap).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/peak_memory.sh
source bench/peak_memory.sh
limit_mb=${LIMIT_MB:-256}
threads=${THREADS:-0}
scene=examples/data/L7_ETMs.tif

release_build gmmfit mixsep gmmclassify
mkdir -p "$work"

"$build/app/gmmfit" --quiet --max-samples 20000 "$scene" "$work/fit.sig"
"$build/app/mixsep" "$work/fit.sig" "$work/split.sig" >/dev/null
classes=$(grep -c '^class:' "$work/split.sig")

# mosaic N: an N x N repetition of the scene as one VRT raster.
mosaic() {
  local n=$1 out=$2 w=349 h=352 bands=6
  local abs
  abs=$(cd "$(dirname "$scene")" && pwd)/$(basename "$scene")
  {
    echo "<VRTDataset rasterXSize=\"$((n * w))\" rasterYSize=\"$((n * h))\">"
    for b in $(seq 1 $bands); do
      echo " <VRTRasterBand dataType=\"Byte\" band=\"$b\">"
      for ty in $(seq 0 $((n - 1))); do
        for tx in $(seq 0 $((n - 1))); do
          echo "  <SimpleSource><SourceFilename relativeToVRT=\"0\">$abs</SourceFilename>"
          echo "   <SourceBand>$b</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"$w\" ySize=\"$h\"/>"
          echo "   <DstRect xOff=\"$((tx * w))\" yOff=\"$((ty * h))\" xSize=\"$w\" ySize=\"$h\"/></SimpleSource>"
        done
      done
      echo " </VRTRasterBand>"
    done
    echo "</VRTDataset>"
  } >"$out"
}

status=0
printf '%-8s %14s %12s %10s\n' raster pixels "peak MB" seconds
for n in 3 29 41; do
  mosaic "$n" "$work/mosaic$n.vrt"
  pixels=$((n * 349 * n * 352))
  measure "$work/time$n.txt" "$build/app/gmmclassify" --threads "$threads" "$work/split.sig" \
    "$work/mosaic$n.vrt" "$work/labels$n.tif"
  printf '%-8s %14d %12d %10s\n' "${n}x$n" "$pixels" "$peak_mb" "$wall"
  [ "$peak_mb" -le "$limit_mb" ] || status=1
  rm -f "$work/labels$n.tif"
done
# A raster 5 x 10^7 pixels wide (2 rows: the scene's first rows stretched by nearest neighbour):
# one row of it is far beyond the window budget, so it goes by tiles (bound: one input block
# plus the windows).
wide=50000000
{
  echo "<VRTDataset rasterXSize=\"$wide\" rasterYSize=\"2\">"
  for b in $(seq 1 6); do
    echo " <VRTRasterBand dataType=\"Byte\" band=\"$b\"><SimpleSource>"
    echo "  <SourceFilename relativeToVRT=\"0\">$(cd "$(dirname "$scene")" && pwd)/$(basename "$scene")</SourceFilename>"
    echo "  <SourceBand>$b</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"349\" ySize=\"2\"/>"
    echo "  <DstRect xOff=\"0\" yOff=\"0\" xSize=\"$wide\" ySize=\"2\"/></SimpleSource></VRTRasterBand>"
  done
  echo "</VRTDataset>"
} >"$work/wide.vrt"
measure "$work/time_wide.txt" "$build/app/gmmclassify" --quiet --threads "$threads" \
  "$work/split.sig" "$work/wide.vrt" "$work/wide.tif"
printf '%-8s %14d %12d %10s\n' "wide" "$((wide * 2))" "$peak_mb" "$wall"
[ "$peak_mb" -le 250 ] || status=1
rm -f "$work/wide.tif"

# Text: every pixel of the 3 x 3 mosaic as a CSV line (1.1 x 10^6 lines), classified with --all,
# whose output (every class's log-likelihood per line) is streamed, never held whole.
/usr/bin/python3 - "$work/mosaic3.vrt" "$work/pixels.csv" <<'PY'
import sys
import warnings
import numpy
import rasterio
warnings.simplefilter("ignore")  # the mosaic has no georeferencing; that is expected
with rasterio.open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    data = src.read()
    header = ",".join(f"b{b + 1}" for b in range(data.shape[0]))
    numpy.savetxt(out, data.reshape(data.shape[0], -1).T, fmt="%d", delimiter=",",
                  header=header, comments="")
PY
csv_mb=$(( $(stat -c %s "$work/pixels.csv") / 1048576 ))
measure "$work/time_text.txt" "$build/app/gmmclassify" --threads "$threads" --all \
  "$work/split.sig" "$work/pixels.csv" "$work/pixels_out.csv"
out_mb=$(( $(stat -c %s "$work/pixels_out.csv") / 1048576 ))
printf '%-8s %14d %12d %10s   (CSV in %d MB, out with --all %d MB)\n' "text" \
  "$(( $(wc -l <"$work/pixels.csv") - 1 ))" "$peak_mb" "$wall" "$csv_mb" "$out_mb"
rm -f "$work/pixels_out.csv"

echo "signature set: $classes classes of 6 bands; threads: $threads (0 = all $(nproc) cores);" \
  "GDAL block cache limit ${GDAL_CACHEMAX:-64 MB}"
echo "GNU time -v reports: $work/time3.txt $work/time29.txt $work/time41.txt" \
  "$work/time_wide.txt $work/time_text.txt"
[ "$status" -eq 0 ] || echo "peak memory above ${limit_mb} MB" >&2
exit $status
