#!/usr/bin/env bash
# The main job on bundled data: builds the programs and splits the components of the example
# signature set into classes of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target mixsep >/dev/null
mkdir -p out
build/release/app/mixsep examples/data/example.sig out/example_split.sig >/dev/null
cat out/example_split.sig
