#!/usr/bin/env bash
# Bounded memory of text input: generates a 156 MB CSV (3 050 000 rows of five classes over six
# bands, fixed values from a Lehmer generator, so every run reads the same file), then reports
# GNU time's peak resident memory of
#   - text_draw: the text reader and the per-class seeded draw alone (bench/text_draw.cpp), and
#   - gmmfit --max-samples 1000: reading, drawing and estimating the five classes.
# The reader holds one line at a time and the draw at most --max-samples rows per class, so both
# peaks are set by the samples kept, not by the file.
#
#   bench/text_memory_bound.sh       builds the release programs (build/release) and runs
# Environment: BUILD (release build directory, configured with GMMSIG_BUILD_BENCH=ON), WORK
# (scratch folder, default build/text_memory_bound), ROWS (3050000), MAX_SAMPLES (1000), LIMIT_MB
# (fails if gmmfit's peak exceeds it, default 200).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/peak_memory.sh
source bench/peak_memory.sh
rows=${ROWS:-3050000}
max_samples=${MAX_SAMPLES:-1000}
limit_mb=${LIMIT_MB:-200}

release_build -DGMMSIG_BUILD_BENCH=ON gmmfit text_draw
mkdir -p "$work"
csv=$work/samples.csv
if [ ! -s "$csv" ] || [ "$(sed -n '$=' "$csv")" -ne $((rows + 1)) ]; then
  awk -v rows="$rows" 'BEGIN {
    x = 12345; print "class,b1,b2,b3,b4,b5,b6"
    for (r = 0; r < rows; r++) {
      c = r % 5 + 1; line = c
      for (b = 0; b < 6; b++) {
        x = (x * 48271) % 2147483647  # exact in doubles: the product stays below 2^53
        line = line "," sprintf("%.4f", 20 * c + b + x / 2147483647 * 10)
      }
      print line
    } }' >"$csv"
fi
size_mb=$(($(stat -c %s "$csv") / 1000000))

peak() {  # peak MB and wall time of the command after the label, GNU time's report in $work/<label>.txt
  local label=$1
  shift
  measure "$work/$label.txt" "$@"
  printf '%-12s %10d %10s\n' "$label" "$peak_mb" "$wall"
}

echo "text: $csv, $size_mb MB, $rows rows; --max-samples $max_samples"
printf '%-12s %10s %10s\n' program "peak MB" wall
peak text_draw "$build/bench/text_draw" "$csv" --class-column class --max-samples "$max_samples"
peak gmmfit "$build/app/gmmfit" --quiet --class-column class --max-samples "$max_samples" \
  "$csv" "$work/fit.sig"
if [ "$peak_mb" -gt "$limit_mb" ]; then
  echo "gmmfit's peak memory is above ${limit_mb} MB" >&2
  exit 1
fi
