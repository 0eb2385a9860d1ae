// Google Benchmark timings of the preparation of a set for classification: eigenvalues and
// inverse of one covariance at growing band counts, and the preparation of a whole set.
// Times are measured here and reported; nothing is asserted about them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "classify/scoring.h"
#include "eigen_invert/eigen_invert.h"
#include "sigset/sigset.h"
#include "storage/alloc_util.h"

namespace {

// A covariance of n bands as estimated from 2n samples of correlated data, with band scales
// spread over six orders of magnitude (bands in different units).
void fill_covariance(double **covar, int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> exponent(-3.0, 3.0);
  const int m = 2 * n;
  std::vector<double> x(static_cast<size_t>(n) * m), scale(n);
  for (double &v : x) v = normal(rng);
  for (double &s : scale) s = std::pow(10.0, exponent(rng));
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      double sum = 0.0;
      for (int k = 0; k < m; k++) sum += x[i * m + k] * x[j * m + k];
      covar[i][j] = covar[j][i] = sum / m * scale[i] * scale[j];
    }
}

class Covariance {
 public:
  explicit Covariance(int n) : n_(n), original_(G_alloc_matrix(n, n)), work_(G_alloc_matrix(n, n)) {
    fill_covariance(original_, n, 20261222u + static_cast<unsigned>(n));
  }
  ~Covariance() {
    G_free_matrix(original_);
    G_free_matrix(work_);
  }
  Covariance(const Covariance &) = delete;
  Covariance &operator=(const Covariance &) = delete;
  double **fresh() {
    for (int i = 0; i < n_; i++)
      for (int j = 0; j < n_; j++) work_[i][j] = original_[i][j];
    return work_;
  }

 private:
  int n_;
  double **original_, **work_;
};

void BM_eigen(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Covariance c(n);
  std::vector<double> lambda(n);
  double **a = c.fresh();
  for (auto _ : state) {
    benchmark::DoNotOptimize(eigen(a, lambda.data(), n));
    benchmark::ClobberMemory();
  }
}

void BM_invert(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Covariance c(n);
  for (auto _ : state) {
    state.PauseTiming();
    double **a = c.fresh();
    state.ResumeTiming();
    benchmark::DoNotOptimize(invert(a, n));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_eigen)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_invert)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
