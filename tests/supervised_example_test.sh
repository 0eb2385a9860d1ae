#!/usr/bin/env bash
# Runs the supervised walk-through (examples/supervised.sh) with the programs of a build and checks
# what it promises: every output written, the accuracy table printed, and the classification of
# the check areas at least as good as it was when the walk-through was written (0.889 overall).
#   tests/supervised_example_test.sh BUILD_DIR [WORK_DIR]
# Without WORK_DIR the files go to a new temporary folder, removed when the test passes.
set -euo pipefail
build=$1
if [ -n "${2:-}" ]; then
  work=$2
  rm -rf "$work"
else
  work=$(mktemp -d /tmp/gmmsig-supervised-XXXXXX)
  trap '[ $? -eq 0 ] && rm -rf "$work" || echo "files kept in $work" >&2' EXIT
fi
table=$("$(dirname "$0")/../examples/supervised.sh" "$build" "$work")
echo "$table"
for f in classes.sig priors.csv labels.tif labels.tif.aux.xml posterior.tif confidence.tif \
  labels.png accuracy.csv accuracy.json labels_smooth.tif accuracy_smooth.json; do
  [ -s "$work/$f" ] || { echo "missing output: $f" >&2; exit 1; }
done
grep -q '^Overall accuracy: ' <<<"$table" || { echo "no accuracy table" >&2; exit 1; }
overall=$(sed -n 's/.*"overall_accuracy": *\([0-9.]*\).*/\1/p' "$work/accuracy.json")
awk -v a="$overall" 'BEGIN { exit !(a >= 0.85) }' || {
  echo "overall accuracy $overall below 0.85" >&2
  exit 1
}
# Contextual labels do not lose accuracy on the check areas (0.909 against 0.889 when written).
smooth=$(sed -n 's/.*"overall_accuracy": *\([0-9.]*\).*/\1/p' "$work/accuracy_smooth.json")
awk -v a="$overall" -v s="$smooth" 'BEGIN { exit !(s >= a) }' || {
  echo "overall accuracy with --smooth $smooth below the per-pixel $overall" >&2
  exit 1
}
echo "1 passed, 0 failed"
