#!/usr/bin/env bash
# Leak check under valgrind: the library driver (read, split, estimate, classify), mixsep, one
# estimation with gmmfit and one classification with gmmclassify. Fails on any memory error and
# on any definitely or possibly lost block except the titles named in titles.supp.
#   leak_check.sh SIGNATURE_FILE DRIVER MIXSEP [GMMFIT GMMCLASSIFY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sig=$1 driver=$2 mixsep=$3 gmmfit=${4:-} gmmclassify=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
  echo "== valgrind $*"
  valgrind --quiet --leak-check=full --show-leak-kinds=definite,possible \
    --errors-for-leak-kinds=definite,possible --error-exitcode=99 \
    --suppressions="$here/titles.supp" "$@" >"$work/stdout" 2>"$work/stderr" || {
    status=$?
    echo "leak check failed (status $status) for: $*" >&2
    cat "$work/stderr" >&2
    exit 1
  }
}

check "$driver" "$sig"
check "$mixsep" "$sig" "$work/split.sig"
if [ -n "$gmmfit" ] && [ -n "$gmmclassify" ]; then
  awk 'BEGIN { srand(4); for (i = 0; i < 300; i++) { g = (i % 3) * 10;
        printf "%.3f %.3f %.3f\n", g + rand(), g / 2 + rand(), 5 - g / 5 + rand() } }' \
    >"$work/samples.txt"
  check "$gmmfit" --quiet "$work/samples.txt" "$work/fit.sig"
  check "$gmmclassify" --threads 2 "$work/fit.sig" "$work/samples.txt" "$work/labels.csv"
fi
echo "leak check clean"
