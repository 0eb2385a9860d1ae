// Speed-up of the threads: one EM pass, a whole estimation and batch scoring at 1, 2, 4, 8 and all
// cores, each on an estimation context (or pool) of that size. bench/thread_speedup.py turns the
// times into ratios against one thread of the same build. Times are measured and reported here;
// nothing is asserted about them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "classify/scoring.h"
#include "estimate/estimator.h"
#include "estimate/subcluster_detail.h"
#include "numerics/parallel/thread_pool.h"

namespace {

using bench_data::Shape;

constexpr double kCovFloor = 1e-6;
constexpr std::uint64_t kSeed = 20261222;

// The shapes of the speed targets.
const std::vector<Shape> &shapes() {
  static const std::vector<Shape> list = {{100000, 8, 10, true},
                                          {1000000, 4, 8, true},
                                          {20000, 32, 5, true},
                                          {20000, 200, 4, true},
                                          {20000, 6, 12, true}};
  return list;
}

const std::vector<double> &samples_for(const Shape &shape) {
  static std::vector<std::pair<std::string, std::vector<double>>> cache;
  for (const auto &entry : cache)
    if (entry.first == shape.name()) return entry.second;
  cache.emplace_back(shape.name(), bench_data::make_samples(shape.nsamples, shape.nbands,
                                                            shape.nsubclasses, kSeed));
  return cache.back().second;
}

// A context with `threads` threads and a seeded class of the shape.
struct Seeded {
  SigSet set;
  gmmsig_estimator *E;
  Seeded(const Shape &shape, int nsubclasses, int threads) : E(gmmsig_estimator_new()) {
    gmmsig_estimator_set_threads(E, threads);
    bench_data::make_class_set(&set, samples_for(shape), shape.nsamples, shape.nbands, nsubclasses);
    gmmsig::subcluster_detail::seed(*E, &set.classes[0], shape.nbands, kCovFloor,
                                    gmmsig::covariance_model_of_flag(shape.full_covariance));
  }
  ~Seeded() {
    gmmsig_sigset_release(&set);
    gmmsig_estimator_free(E);
  }
  Seeded(const Seeded &) = delete;
  Seeded &operator=(const Seeded &) = delete;
};

// One maximisation step (with the constants) and one expectation step per iteration, as the
// refinement runs them: each expectation step prepares the sums of the maximisation step after it.
void BM_em_pass(benchmark::State &state, Shape shape, int threads) {
  Seeded seeded(shape, shape.nsubclasses, threads);
  ClassSig *C = &seeded.set.classes[0];
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  gmmsig::subcluster_detail::regroup(*seeded.E, C, shape.nbands, true);
  for (auto _ : state) {
    gmmsig::subcluster_detail::reestimate(*seeded.E, C, shape.nbands, kCovFloor, full, true);
    double L = gmmsig::subcluster_detail::regroup(*seeded.E, C, shape.nbands, true);
    benchmark::DoNotOptimize(L);
  }
}

// The two halves of the pass as em_pass runs them, each timed on its own: the expectation step
// with the sums it prepares, and the maximisation step that takes them.
void BM_expectation_step(benchmark::State &state, Shape shape, int threads) {
  Seeded seeded(shape, shape.nsubclasses, threads);
  ClassSig *C = &seeded.set.classes[0];
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  gmmsig::subcluster_detail::regroup(*seeded.E, C, shape.nbands, true);
  for (auto _ : state) {
    state.PauseTiming();
    gmmsig::subcluster_detail::reestimate(*seeded.E, C, shape.nbands, kCovFloor, full, true);
    state.ResumeTiming();
    double L = gmmsig::subcluster_detail::regroup(*seeded.E, C, shape.nbands, true);
    benchmark::DoNotOptimize(L);
  }
}

// The expectation step alone, without the sums it prepares for the maximisation step (the
// one-thread refinement's step).
void BM_expectation_alone(benchmark::State &state, Shape shape, int threads) {
  Seeded seeded(shape, shape.nsubclasses, threads);
  ClassSig *C = &seeded.set.classes[0];
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  gmmsig::subcluster_detail::regroup(*seeded.E, C, shape.nbands, false);
  for (auto _ : state) {
    state.PauseTiming();
    gmmsig::subcluster_detail::reestimate(*seeded.E, C, shape.nbands, kCovFloor, full, false);
    state.ResumeTiming();
    double L = gmmsig::subcluster_detail::regroup(*seeded.E, C, shape.nbands, false);
    benchmark::DoNotOptimize(L);
  }
}

void BM_maximisation_step(benchmark::State &state, Shape shape, int threads) {
  Seeded seeded(shape, shape.nsubclasses, threads);
  ClassSig *C = &seeded.set.classes[0];
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  for (auto _ : state) {
    state.PauseTiming();
    double L = gmmsig::subcluster_detail::regroup(*seeded.E, C, shape.nbands, true);
    benchmark::DoNotOptimize(L);
    state.ResumeTiming();
    gmmsig::subcluster_detail::reestimate(*seeded.E, C, shape.nbands, kCovFloor, full, true);
  }
}

// A whole estimation from 10 subclasses with the automatic order.
void BM_estimate_from_10(benchmark::State &state, Shape shape, int threads) {
  gmmsig_estimator *E = gmmsig_estimator_new();
  gmmsig_estimator_set_threads(E, threads);
  bench_data::time_estimations(
      state, samples_for(shape), shape, 10, [E](SigSet *S, int full, int *max_nsubclasses) {
        return gmmsig_estimate_class(E, S, 0, 0, full, kCovFloor, max_nsubclasses);
      });
  gmmsig_estimator_free(E);
}

// Every sample of the shape scored through the batch entry on a pool of `threads`.
void BM_score_batch(benchmark::State &state, Shape shape, int threads) {
  Seeded seeded(shape, shape.nsubclasses, 1);
  ClassLogLikelihood_init(&seeded.set);
  const std::vector<double> &samples = samples_for(shape);
  std::vector<double> results(static_cast<std::size_t>(shape.nsamples));
  gmmsig::ThreadPool pool(threads);
  for (auto _ : state) {
    gmmsig::score_batch(samples.data(), shape.nsamples, results.data(), &seeded.set, pool);
    benchmark::DoNotOptimize(results[0]);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int cores = gmmsig_available_cpus();
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8})
    if (t <= cores) counts.push_back(t);
  if (cores > 8) counts.push_back(cores);
  for (const Shape &shape : shapes())
    for (int t : counts) {
      const std::string suffix = shape.name() + "/threads:" + std::to_string(t);
      benchmark::RegisterBenchmark(("em_pass/" + suffix).c_str(), BM_em_pass, shape, t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("expectation_step/" + suffix).c_str(), BM_expectation_step,
                                   shape, t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("expectation_alone/" + suffix).c_str(), BM_expectation_alone,
                                   shape, t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("maximisation_step/" + suffix).c_str(), BM_maximisation_step,
                                   shape, t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("score_batch/" + suffix).c_str(), BM_score_batch, shape, t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  for (int t : counts) {
    const Shape shape = shapes()[0];
    benchmark::RegisterBenchmark(
        ("estimate_from_10/" + shape.name() + "/threads:" + std::to_string(t)).c_str(),
        BM_estimate_from_10, shape, t)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
