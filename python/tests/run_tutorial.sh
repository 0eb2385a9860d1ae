#!/usr/bin/env bash
# Executes examples/tutorial.ipynb in a new temporary folder (its outputs and the executed copy go
# there, and it is removed after); fails when a cell fails.
#   python/tests/run_tutorial.sh NOTEBOOK
# The environment gives the package (PYTHONPATH), GMMSIG_BUILD_DIR and GMMSIG_SOURCE_DIR.
set -euo pipefail
notebook=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$(dirname "$notebook")"
GMMSIG_WORK_DIR=$work/files PYDEVD_DISABLE_FILE_VALIDATION=1 \
  jupyter-nbconvert --execute --to notebook --ExecutePreprocessor.timeout=600 \
  --ExecutePreprocessor.kernel_name=python3 \
  --output-dir "$work" "$(basename "$notebook")"
# Every picture drawn (matplotlib's inline backend, headless).
pictures=$(grep -c '"image/png"' "$work/$(basename "$notebook")" || true)
[ "$pictures" -ge 5 ] || { echo "the tutorial drew $pictures pictures, not 5" >&2; exit 1; }
for f in classes.sig labels.tif checks.tif accuracy.json; do
  [ -s "$work/files/$f" ] || { echo "the tutorial wrote no $f" >&2; exit 1; }
done
