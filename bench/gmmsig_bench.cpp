// Google Benchmark timings of the hot paths: one EM pass of the estimation, a whole estimation
// with automatic order selection, the class log-likelihood per sample, and the LU inversion.
// Times are measured here and reported; nothing is asserted about them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench/bench_data.h"
#include "classify/scoring.h"
#include "estimate/estimator.h"
#include "estimate/subcluster.h"
#include "estimate/subcluster_detail.h"
#include "linalg/lu_reciprocal.h"
#include "storage/alloc_util.h"

namespace {

using bench_data::Shape;

constexpr double kCovFloor = 1e-6;
constexpr std::uint64_t kSeed = 20261222;

// Samples per (nsamples, nbands), generated once per process.
const std::vector<double> &samples_for(const Shape &shape) {
  static std::map<std::pair<int, int>, std::vector<double>> cache;
  auto key = std::make_pair(shape.nsamples, shape.nbands);
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache
             .emplace(key, bench_data::make_samples(shape.nsamples, shape.nbands, shape.nsubclasses,
                                                    kSeed))
             .first;
  return it->second;
}

// The one-thread context the steps run on.
gmmsig_estimator *one_thread_context() {
  gmmsig_estimator *E = gmmsig_estimator_new();
  gmmsig_estimator_set_threads(E, 1);
  return E;
}
gmmsig_estimator &context() {
  static const std::unique_ptr<gmmsig_estimator, void (*)(gmmsig_estimator *)> E(
      one_thread_context(), gmmsig_estimator_free);
  return *E;
}

// A seeded class of the shape, ready for regroup/reestimate or for scoring.
struct SeededSet {
  SigSet set;
  explicit SeededSet(const Shape &shape, int nsubclasses) {
    bench_data::make_class_set(&set, samples_for(shape), shape.nsamples, shape.nbands, nsubclasses);
    gmmsig::subcluster_detail::seed(context(), &set.classes[0], shape.nbands, kCovFloor,
                                    gmmsig::covariance_model_of_flag(shape.full_covariance));
  }
  ~SeededSet() { gmmsig_sigset_release(&set); }
  SeededSet(const SeededSet &) = delete;
  SeededSet &operator=(const SeededSet &) = delete;
};

// One expectation step and one maximisation step per iteration. The model moves on from pass to
// pass, as in a real refinement.
void BM_em_pass(benchmark::State &state, Shape shape) {
  SeededSet seeded(shape, shape.nsubclasses);
  ClassSig *C = &seeded.set.classes[0];
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  for (auto _ : state) {
    double L = gmmsig::subcluster_detail::regroup(context(), C, shape.nbands);
    benchmark::DoNotOptimize(L);
    gmmsig::subcluster_detail::reestimate(context(), C, shape.nbands, kCovFloor, full);
  }
  state.counters["sample_subclasses"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * shape.nsamples * shape.nsubclasses,
      benchmark::Counter::kIsRate);
}

// The two halves of a pass on their own: the expectation step, and the maximisation step (its
// sums, then the constants of every subclass) on fixed memberships.
void BM_expectation_step(benchmark::State &state, Shape shape) {
  SeededSet seeded(shape, shape.nsubclasses);
  ClassSig *C = &seeded.set.classes[0];
  for (auto _ : state) {
    double L = gmmsig::subcluster_detail::regroup(context(), C, shape.nbands);
    benchmark::DoNotOptimize(L);
  }
}

void BM_maximisation_step(benchmark::State &state, Shape shape) {
  SeededSet seeded(shape, shape.nsubclasses);
  ClassSig *C = &seeded.set.classes[0];
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  gmmsig::subcluster_detail::regroup(context(), C, shape.nbands);
  for (auto _ : state)
    gmmsig::subcluster_detail::reestimate(context(), C, shape.nbands, kCovFloor, full);
}

// A whole estimation from 20 subclasses with automatic order selection.
void BM_subcluster_auto(benchmark::State &state, Shape shape) {
  bench_data::time_estimations(state, samples_for(shape), shape, 20,
                               [](SigSet *S, int full, int *max_nsubclasses) {
                                 return subcluster(S, 0, 0, full, kCovFloor, max_nsubclasses);
                               });
}

// Every class's log-likelihood of one sample per iteration; the set has one class with the
// shape's subclasses.
void BM_class_log_likelihood(benchmark::State &state, Shape shape) {
  SeededSet seeded(shape, shape.nsubclasses);
  ClassLogLikelihood_init(&seeded.set);
  const std::vector<double> &samples = samples_for(shape);
  double result[1];
  int s = 0;
  for (auto _ : state) {
    ClassLogLikelihood(&samples[static_cast<std::size_t>(s) * shape.nbands], result, &seeded.set);
    benchmark::DoNotOptimize(result[0]);
    if (++s == shape.nsamples) s = 0;
  }
  state.counters["sample_subclasses"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * shape.nsubclasses, benchmark::Counter::kIsRate);
}

// Every sample of the shape scored through the batch entry per iteration, on `threads` threads.
void BM_class_log_likelihood_batch(benchmark::State &state, Shape shape, int threads) {
  SeededSet seeded(shape, shape.nsubclasses);
  ClassLogLikelihood_init(&seeded.set);
  const std::vector<double> &samples = samples_for(shape);
  std::vector<double> results(static_cast<std::size_t>(shape.nsamples));
  for (auto _ : state) {
    ClassLogLikelihood_batch(samples.data(), shape.nsamples, results.data(), &seeded.set, threads);
    benchmark::DoNotOptimize(results[0]);
  }
  state.counters["sample_subclasses"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * shape.nsamples * shape.nsubclasses,
      benchmark::Counter::kIsRate);
}

// Inversion of a well-conditioned symmetric matrix; the copy into the matrix (n^2) is timed with
// the inversion (n^3).
void BM_lu_reciprocal(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> spd = bench_data::make_spd_matrix(n, kSeed);
  double **matrix = G_alloc_matrix(n, n);
  double **y = G_alloc_matrix(n, n);
  double *col = G_alloc_vector(n);
  int *indx = G_alloc_ivector(n);
  double mantissa = 0.0;
  int exponent = 0;
  for (auto _ : state) {
    std::memcpy(matrix[0], spd.data(), spd.size() * sizeof(double));
    int ok = lu_reciprocal(matrix, n, &mantissa, &exponent, indx, y, col);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(matrix[0][0]);
  }
  G_free_ivector(indx);
  G_free_vector(col);
  G_free_matrix(y);
  G_free_matrix(matrix);
}
BENCHMARK(BM_lu_reciprocal)->Arg(4)->Arg(8)->Arg(32)->Arg(200);

}  // namespace

int main(int argc, char **argv) {
  for (const Shape &shape : bench_data::standard_shapes()) {
    benchmark::RegisterBenchmark(("em_pass/" + shape.name()).c_str(), BM_em_pass, shape)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("expectation_step/" + shape.name()).c_str(), BM_expectation_step,
                                 shape)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("maximisation_step/" + shape.name()).c_str(),
                                 BM_maximisation_step, shape)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("class_log_likelihood/" + shape.name()).c_str(),
                                 BM_class_log_likelihood, shape)
        ->Unit(benchmark::kNanosecond);
    for (int threads : {1, 4})
      benchmark::RegisterBenchmark(
          ("class_log_likelihood_batch/" + shape.name() + "/threads:" + std::to_string(threads))
              .c_str(),
          BM_class_log_likelihood_batch, shape, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    // A whole estimation repeats the pass hundreds of times; the largest shapes would take
    // minutes per run, so only the moderate ones are estimated end to end.
    if (static_cast<double>(shape.nsamples) * shape.nbands * shape.nbands <= 2.1e7)
      benchmark::RegisterBenchmark(("subcluster_auto_from_20/" + shape.name()).c_str(),
                                   BM_subcluster_auto, shape)
          ->Unit(benchmark::kSecond)
          ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
