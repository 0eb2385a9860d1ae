#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build (build/dev) and one under
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan), then the threaded modules' tests
# under ThreadSanitizer (build/tsan). Warnings are errors in all three.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
for preset in dev asan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== tsan build: the thread pool, estimation and scoring tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== fuzz build (clang, libFuzzer) and a bounded run of every fuzz target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz.sh build/fuzz
