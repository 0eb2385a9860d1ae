#!/usr/bin/env bash
# The long fuzz run: builds the libFuzzer targets with clang in build/fuzz and runs each one for
# FUZZ_SECONDS (default 1800, half an hour per target) with the limits of scripts/fuzz.sh. The
# corpus grows under build/fuzz/fuzz-work/ and is kept between runs, so repeated runs go deeper.
# A finding fails the run; copy it to tests/fuzz/regressions/<target>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGMMSIG_WERROR=ON -DGMMSIG_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzzers
FUZZ_SECONDS=${FUZZ_SECONDS:-1800} scripts/fuzz.sh build/fuzz
