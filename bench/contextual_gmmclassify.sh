#!/usr/bin/env bash
# gmmclassify with and without --smooth on the held-out benchmark scene of contextual_bench
# (2048 x 2048 pixels, four Float32 bands, five classes): seconds (median of 3), the ratio to the
# per-pixel labels, and the accuracy and thin-class recall of each against the scene's truth.
#
#   bench/contextual_gmmclassify.sh
# Environment: BUILD (release build with the programs, default build/release), BENCH (bench build,
# default build/bench), THREADS (default 1), SIZE (default 2048), WORK (default
# build/contextual_gmmclassify).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
bench=${BENCH:-build/bench}
threads=${THREADS:-1}
size=${SIZE:-2048}
work=${WORK:-build/contextual_gmmclassify}
[ -x "$build/app/gmmclassify" ] || { cmake --preset release >/dev/null &&
  cmake --build --preset release -j 6 --target gmmclassify >/dev/null; }
[ -x "$bench/bench/contextual_bench" ] || { cmake --preset bench >/dev/null &&
  cmake --build --preset bench -j 6 --target contextual_bench >/dev/null; }
mkdir -p "$work"
"$bench/bench/contextual_bench" pixels 2 "$size" "$work/scene.raw"
/usr/bin/python3 - "$work" "$size" <<'PY'
import sys
import warnings
import numpy
import rasterio
warnings.simplefilter("ignore")  # no georeferencing: expected
work, n = sys.argv[1], int(sys.argv[2])
raw = numpy.fromfile(f"{work}/scene.raw", dtype=numpy.uint8)
pixels = raw[: n * n * 16].view(numpy.float32).reshape(n, n, 4)
numpy.save(f"{work}/truth.npy", raw[n * n * 16:].reshape(n, n))
with rasterio.open(f"{work}/scene.tif", "w", driver="GTiff", width=n, height=n, count=4,
                   dtype="float32") as out:
    out.write(numpy.moveaxis(pixels, 2, 0))
with open(f"{work}/classes.sig", "w") as sig:
    sig.write("title: contextual benchmark classes\nnbands: 4\n")
    for k in range(5):
        mean = [-2.0] * 4 if k == 4 else [1.6 if b == k else 0.0 for b in range(4)]
        sig.write(f"class:\n classnum: {k + 1}\n classtitle: class {k + 1}\n subclass:\n  pi: 1\n")
        sig.write("  means: " + " ".join(str(m) for m in mean) + "\n  covar:\n")
        for i in range(4):
            sig.write("    " + " ".join("1" if i == j else "0" for j in range(4)) + "\n")
        sig.write(" endsubclass:\nendclass:\n")
PY
run() {  # name, options...: median seconds of 3
  local name=$1 times=()
  shift
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$build/app/gmmclassify" --quiet --threads "$threads" "$work/classes.sig" "$work/scene.tif" \
      "$work/$name.tif" "$@"
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 2p
}
plain=$(run plain)
smooth=$(run smooth --smooth)
fixed=$(run fixed --smooth-weight 0.9755)
"$build/app/gmmclassify" --threads "$threads" "$work/classes.sig" "$work/scene.tif" \
  "$work/smooth.tif" --smooth 2>&1 | grep 'smoothing weight'
/usr/bin/python3 - "$work" "$plain" "$smooth" "$fixed" "$threads" <<'PY'
import sys
import warnings
import numpy
import rasterio
warnings.simplefilter("ignore")
work, plain, smooth, fixed, threads = sys.argv[1], *map(float, sys.argv[2:5]), sys.argv[5]
truth = numpy.load(f"{work}/truth.npy")
print(f"threads {threads}")
print(f"{'labels':<28} {'seconds':>8} {'ratio':>6} {'accuracy':>9} {'thin recall':>12}")
for name, label, seconds in [("plain", "per pixel", plain), ("smooth", "--smooth", smooth),
                             ("fixed", "--smooth-weight 0.9755", fixed)]:
    with rasterio.open(f"{work}/{name}.tif") as src:
        labels = src.read(1)
    accuracy = numpy.mean(labels == truth)
    recall = numpy.mean(labels[truth == 5] == 5)
    print(f"{label:<28} {seconds:8.3f} {seconds / plain:6.2f} {accuracy:9.4f} {recall:12.4f}")
PY
