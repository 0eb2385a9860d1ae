#!/usr/bin/env bash
# Bounded memory of contextual labelling: labels a generated scene of 10^4 x 10^4 pixels (5
# classes, 4 bands, regions and one-pixel lines; pixels generated from their position, so nothing
# is stored but the driver's windows) with the estimated weight, and reports GNU time's peak
# resident memory, the weight, the accuracy against the known truth and the time.
#
#   bench/contextual_memory.sh
# Environment: BUILD (bench build directory, default build/bench; built when missing), THREADS
# (default 8), ROWS and COLS (default 10000 each), LIMIT_MB (fails above it, default 300).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/peak_memory.sh
source bench/peak_memory.sh
build=${BUILD:-build/bench}
limit_mb=${LIMIT_MB:-300}
threads=${THREADS:-8}
rows=${ROWS:-10000}
cols=${COLS:-10000}
if [ ! -x "$build/bench/contextual_bench" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j 6 --target contextual_bench >/dev/null
fi
mkdir -p "$work"
/usr/bin/time -v "$build/bench/contextual_bench" memory 2 "$rows" "$cols" "$threads" \
  2>"$work/time.txt" >"$work/result.txt"
kb=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$work/time.txt")
peak_mb=$((kb / 1024))
cat "$work/result.txt"
grep '^contextual weight' "$work/time.txt" || true
echo "peak resident memory: $peak_mb MB (limit $limit_mb MB); GNU time -v report: $work/time.txt"
[ "$peak_mb" -le "$limit_mb" ]
