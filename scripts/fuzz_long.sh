#!/usr/bin/env bash
# The long fuzz run: builds the libFuzzer targets (the fuzz preset, build/fuzz) and runs each one for
# FUZZ_SECONDS (default 1800, half an hour per target) with the limits of scripts/fuzz.sh. The
# corpus grows under build/fuzz/fuzz-work/ and is kept between runs, so repeated runs go deeper.
# A finding fails the run; copy it to tests/fuzz/regressions/<target>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
FUZZ_SECONDS=${FUZZ_SECONDS:-1800} scripts/fuzz.sh build/fuzz
