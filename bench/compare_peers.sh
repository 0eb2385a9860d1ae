#!/usr/bin/env bash
# Times gmmsig and scikit-learn's GaussianMixture on the same generated data, one thread each, and
# prints a Markdown table: seconds per EM pass and per million sample-component scorings, the
# ratio gmmsig / scikit-learn with its target, and how far each is from the single-core
# floating-point limit (unfused multiply and add) measured by bench/flop_limit.cpp.
# Usage: bench/compare_peers.sh [tag...]   (tags as listed by peer_timing --help; default: all)
# Installs what it needs (scripts/setup.sh --bench: build tools, Google Benchmark, Debian's
# python3-sklearn) when missing.
# Not part of the test suite: it takes several minutes and its figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --bench
build=build/bench  # the bench preset's folder
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target peer_timing flop_limit >/dev/null

data="$build/peer_data"
mkdir -p "$data"
if [ $# -gt 0 ]; then
  tags=("$@")
else
  mapfile -t tags < <("$build/bench/peer_timing" --help | sed -n 's/^  //p')
fi

echo "compare_peers: measuring the floating-point limit" >&2
limits=$("$build/bench/flop_limit")
echo "compare_peers: timing gmmsig" >&2
ours=$("$build/bench/peer_timing" "$data" "${tags[@]}")
echo "compare_peers: timing scikit-learn" >&2
# Debian's own interpreter (the one python3-sklearn installs for), one thread in every pool, and
# none of the caller's OpenBLAS tuning variables.
theirs=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 \
  MKL_NUM_THREADS=1 /usr/bin/python3 bench/sklearn_peer.py "$data" "${tags[@]}")

model=$(lscpu | sed -n 's/^Model name: *//p')
cores=$(nproc)
sklearn_version=$(/usr/bin/python3 -c 'import sklearn; print(sklearn.__version__)')

printf '%s\n%s\n%s\n' "$limits" "$ours" "$theirs" | awk -v model="$model" -v cores="$cores" \
  -v skv="$sklearn_version" '
  $1 == "mul_add_gflops" { rate = $2 }
  $1 == "add_chain_gflops" { chain = $2 }
  $1 == "gmmsig" { order[++n] = $2; g_em[$2] = $4; g_sc[$2] = $6; em_flops[$2] = $8; sc_flops[$2] = $10; g_single[$2] = $12 }
  $1 == "sklearn" { s_em[$2] = $4; s_sc[$2] = $6 }
  END {
    target["100000x8x10-full"] = 0.2; target["100000x8x10-diag"] = 0.3
    target["20000x32x5-full"] = 0.6; target["1000000x4x8-full"] = 0.1
    printf "Machine: %s, %d cores, one thread used; scikit-learn %s.\n", model, cores, skv
    printf "Floating-point limit of one core: %.1f GFLOP/s of unfused vector multiply and add, %.2f GFLOP/s along one dependent chain of additions.\n\n", rate, chain
    print "| size (samples x bands x subclasses) | EM pass gmmsig (s) | EM pass scikit-learn (s) | ratio | target | limit (s) | gmmsig / limit | scikit-learn / limit |"
    print "|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) {
      t = order[i]; lim = em_flops[t] / (rate * 1e9)
      tg = (t in target) ? sprintf("<= %.1f", target[t]) : "-"
      printf "| %s | %.4g | %.4g | %.3f | %s | %.4g | %.2f | %.2f |\n", t, g_em[t], s_em[t], g_em[t] / s_em[t], tg, lim, g_em[t] / lim, s_em[t] / lim
    }
    print ""
    print "Scoring, seconds per million sample-component evaluations (gmmsig: the batch entry on one thread, and the single-sample entry):"
    print ""
    print "| size | gmmsig batch | scikit-learn score_samples | ratio | target | limit (s) | gmmsig / limit | gmmsig single-sample |"
    print "|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) {
      t = order[i]; lim = sc_flops[t] / (rate * 1e9)
      printf "| %s | %.4g | %.4g | %.3f | <= 0.2 | %.4g | %.2f | %.4g |\n", t, g_sc[t], s_sc[t], g_sc[t] / s_sc[t], lim, g_sc[t] / lim, g_single[t]
    }
  }'
