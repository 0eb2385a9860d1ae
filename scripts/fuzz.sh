#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time and fails on any finding (crash,
# sanitizer report, leak, timeout, or memory above the limit).
#
#   scripts/fuzz.sh [BUILD_DIR]          default build/fuzz: cmake --preset fuzz and
#                                        cmake --build --preset fuzz (see scripts/fuzz_long.sh)
# Environment: FUZZ_SECONDS per target (60), FUZZ_RSS_MB memory limit per process (2048; also the
# limit of a single allocation), FUZZ_TIMEOUT seconds per input (20), FUZZ_MAX_LEN bytes per input
# (4096). New corpus entries and findings stay under BUILD_DIR/fuzz-work/<target>/; a finding is
# kept as a regression case by copying it to tests/fuzz/regressions/<target>/.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/fuzz}
list=$build/fuzz_targets.txt
seconds=${FUZZ_SECONDS:-60}
rss_mb=${FUZZ_RSS_MB:-2048}
timeout=${FUZZ_TIMEOUT:-20}
max_len=${FUZZ_MAX_LEN:-4096}

if [ ! -s "$list" ]; then
  echo "fuzz: no fuzz targets listed in $list (cmake --preset fuzz and build first)" >&2
  exit 2
fi

work=$build/fuzz-work
failed=0
summary=()
while read -r name binary corpus regressions dict; do
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing: build the fuzz targets first" >&2
    exit 2
  fi
  mkdir -p "$work/$name/corpus" "$work/$name/findings"
  inputs=("$work/$name/corpus" "$corpus")
  dict_option=()
  [ "$dict" != "-" ] && dict_option=(-dict="$dict")
  [ -d "$regressions" ] && inputs+=("$regressions")
  log=$work/$name/fuzz.log
  echo "== fuzz $name: ${seconds}s, rss limit ${rss_mb} MB, inputs up to ${max_len} bytes"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$binary" \
    -max_total_time="$seconds" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" \
    -timeout="$timeout" -max_len="$max_len" "${dict_option[@]}" -print_final_stats=1 \
    -artifact_prefix="$work/$name/findings/" "${inputs[@]}" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  findings=$(find "$work/$name/findings" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "fuzz: $name FAILED (status $rc); the end of $log:" >&2
    tail -n 40 "$log" >&2
    find "$work/$name/findings" -type f -printf 'fuzz: finding %p\n' >&2
  fi
  summary+=("$(printf '%-20s %12s runs  peak rss %5s MB  findings %s' \
    "$name" "${runs:-?}" "${peak:-?}" "$findings")")
done <"$list"

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $failed
