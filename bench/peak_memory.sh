# Shared part of the memory benchmarks (bench/memory_bound.sh, bench/text_memory_bound.sh), read
# with `source` from the repository's top folder: where the programs and the scratch files are,
# the release build of the programs measured, and GNU time's peak of one run.
# shellcheck disable=SC2034  # build, work, peak_mb and wall are read by the sourcing script

# The release build directory (BUILD) and the scratch folder (WORK, default build/<script name>).
build=${BUILD:-build/release}
work=${WORK:-build/$(basename "$0" .sh)}

# release_build [-DOPTION=VALUE...] TARGET...: unless BUILD names a build directory already, sets
# up the machine, configures the release preset with the options and builds the targets.
release_build() {
  [ -z "${BUILD:-}" ] || return 0
  local options=() targets=() arg
  for arg in "$@"; do
    case $arg in
      -D*) options+=("$arg") ;;
      *) targets+=("$arg") ;;
    esac
  done
  scripts/setup.sh
  cmake --preset release "${options[@]}" >/dev/null
  cmake --build --preset release -j "$(nproc)" --target "${targets[@]}" >/dev/null
}

# measure REPORT COMMAND...: runs the command with its standard output discarded and GNU time's
# report in the file REPORT, then sets peak_mb (peak resident memory, MB) and wall (elapsed time
# as GNU time prints it). A failing command fails the calling script (set -e).
measure() {
  local report=$1
  shift
  /usr/bin/time -v "$@" 2>"$report" >/dev/null
  local kb
  kb=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$report")
  peak_mb=$((kb / 1024))
  wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$report")
}
