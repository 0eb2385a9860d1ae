// Google Benchmark timings of the preparation of a set for classification: eigenvalues and
// inverse of one covariance at growing band counts, and the preparation of a whole set, serial
// and through the host entry on 1 to 8 threads.
// Times are measured here and reported; nothing is asserted about them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "classify/prepare.h"
#include "classify/scoring.h"
#include "numerics/eigen_invert/eigen_invert.h"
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

// A set of one class with `nsubclasses` subclasses of n bands, the covariances of Covariance.
struct PrepareSet {
  SigSet set;
  PrepareSet(int n, int nsubclasses) {
    I_InitSigSet(&set);
    I_SigSetNBands(&set, n);
    ClassSig *C = I_NewClassSig(&set);
    for (int k = 0; k < nsubclasses; k++) {
      SubSig *K = I_NewSubSig(&set, C);
      K->pi = 1.0 / nsubclasses;
      fill_covariance(K->covar, n, 7u * static_cast<unsigned>(k) + static_cast<unsigned>(n));
    }
  }
  ~PrepareSet() { gmmsig_sigset_release(&set); }
  PrepareSet(const PrepareSet &) = delete;
  PrepareSet &operator=(const PrepareSet &) = delete;
};

// The serial preparation, per subclass: args bands, subclasses.
void BM_class_log_likelihood_init(benchmark::State &state) {
  PrepareSet s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) ClassLogLikelihood_init(&s.set);
  state.counters["s_per_subclass"] = benchmark::Counter(
      static_cast<double>(state.range(1)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The host entry: args bands, subclasses, threads.
void BM_prepare_sigset(benchmark::State &state) {
  PrepareSet s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state)
    benchmark::DoNotOptimize(gmmsig_prepare_sigset(&s.set, threads, nullptr, nullptr));
  state.counters["s_per_subclass"] = benchmark::Counter(
      static_cast<double>(state.range(1)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_class_log_likelihood_init)
    ->Args({256, 4})
    ->Args({512, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_prepare_sigset)
    ->Args({512, 8, 1})
    ->Args({512, 8, 2})
    ->Args({512, 8, 4})
    ->Args({512, 8, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_eigen)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_invert)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
