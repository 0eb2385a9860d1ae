#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running gmmsig need, if any is missing.
# Run as root (or with sudo available) on a Debian machine.
#   scripts/setup.sh           the packages of the build, the tests and the programs
#   scripts/setup.sh --bench   also the peer that bench/compare_peers.sh times gmmsig against
set -euo pipefail

packages=(
  build-essential cmake pkg-config       # compiler and build
  libgtest-dev libgmock-dev              # tests
  libbenchmark-dev                       # benchmarks
  libeigen3-dev                          # eigenvalues and inverses of the scoring
  libgdal-dev libcli11-dev               # the programs: rasters and command lines
  libopenblas0-pthread                   # the BLAS that most machines have: the tests run with it
  clang libclang-rt-14-dev               # fuzzing (libFuzzer) and sanitizer runtimes
  valgrind time                          # leak checks and memory reports
  pybind11-dev python3-pybind11 python3-dev python3-numpy python3-sklearn  # the Python package
  python3-dask python3-distributed python3-rasterio python3-gdal python3-pytest
  python3-pip python3-setuptools python3-wheel python3-build python3-venv  # pip install, wheels
  python3-xarray python3-rioxarray python3-matplotlib  # gmmsig.xarray and gmmsig.plot
  jupyter-nbconvert python3-ipykernel   # the tutorial notebook, executed by the tests
  qgis qgis-providers python3-qgis      # the QGIS plug-in and its headless tests (qgis_process)
)

# The peer comparison: scikit-learn (above, for the Python package) with one thread in every pool
# and OpenBLAS, which the default list installs (with Debian's reference BLAS scikit-learn runs
# about half as fast as it normally does, which would flatter gmmsig).
bench_packages=(python3-threadpoolctl)
case "${1:-}" in
  "") ;;
  --bench) packages+=("${bench_packages[@]}") ;;
  *) echo "setup: unknown argument $1 (usage: scripts/setup.sh [--bench])" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root to install ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
