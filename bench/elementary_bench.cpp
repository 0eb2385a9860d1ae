// Google Benchmark timings of gmmsig's exp and log against the C library's: the scalar entries and
// the array entries in each kernel family the processor has (numerics/elementary). Nothing is
// asserted about the times.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "numerics/elementary/elementary.h"
#include "numerics/kernels/processor.h"

namespace {

constexpr size_t kValues = 1 << 16;

// exp's arguments where the estimation and scoring take it (offsets below a row maximum), log's
// over six orders of magnitude.
const std::vector<double> &arguments(bool log) {
  static const auto make = [](bool for_log) {
    std::mt19937_64 rng(2027);
    std::uniform_real_distribution<double> offsets(-30.0, 0.0), magnitudes(-3.0, 3.0);
    std::vector<double> x(kValues);
    for (double &v : x) v = for_log ? std::pow(10.0, magnitudes(rng)) : offsets(rng);
    return x;
  };
  static const std::vector<double> e = make(false), l = make(true);
  return log ? l : e;
}

void BM_scalar(benchmark::State &state, double (*F)(double), bool log) {
  const std::vector<double> &x = arguments(log);
  std::vector<double> y(kValues);
  for (auto _ : state) {
    for (size_t i = 0; i < kValues; i++) y[i] = F(x[i]);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
double libm_exp(double x) { return std::exp(x); }
double libm_log(double x) { return std::log(x); }

// Argument: the family (0 portable, 1 AVX2, 2 AVX-512).
void BM_array(benchmark::State &state, bool log) {
  const auto family = static_cast<gmmsig::kernels::Isa>(state.range(0));
  if (!gmmsig::kernels::processor_has(family)) {
    state.SkipWithError("the processor lacks this family");
    return;
  }
  gmmsig::kernels::force_isa(family);
  state.SetLabel(gmmsig::kernels::instruction_set());
  const std::vector<double> &x = arguments(log);
  std::vector<double> y(kValues);
  for (auto _ : state) {
    (log ? gmmsig_log_array : gmmsig_exp_array)(x.data(), y.data(), kValues);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  gmmsig::kernels::force_isa(-1);
}

BENCHMARK_CAPTURE(BM_scalar, exp_libm, libm_exp, false);
BENCHMARK_CAPTURE(BM_scalar, exp_scalar, gmmsig_exp, false);
BENCHMARK_CAPTURE(BM_array, exp, false)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_scalar, log_libm, libm_log, true);
BENCHMARK_CAPTURE(BM_scalar, log_scalar, gmmsig_log, true);
BENCHMARK_CAPTURE(BM_array, log, true)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
