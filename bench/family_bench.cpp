// Google Benchmark timings of the kernel families side by side (numerics/kernels/processor.h):
// one EM pass and batch scoring of every standard shape on one thread, in each family the
// processor has. The
// families give the same bits; only their speed differs. Nothing is asserted about the times.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "classify/scoring.h"
#include "estimate/estimator.h"
#include "estimate/subcluster_detail.h"
#include "numerics/kernels/processor.h"

namespace {

using bench_data::Shape;
using gmmsig::kernels::Isa;

constexpr double kCovFloor = 1e-6;
constexpr std::uint64_t kSeed = 20261222;

// The estimation context of the passes, on one thread.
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

// A class of the shape's subclasses, seeded from the shape's samples and prepared for scoring.
struct ScoredSet {
  std::vector<double> samples;
  SigSet set;
  explicit ScoredSet(const Shape &shape)
      : samples(bench_data::make_samples(shape.nsamples, shape.nbands, shape.nsubclasses, kSeed)) {
    bench_data::make_class_set(&set, samples, shape.nsamples, shape.nbands, shape.nsubclasses);
    gmmsig::subcluster_detail::seed(context(), &set.classes[0], shape.nbands, kCovFloor,
                                    gmmsig::covariance_model_of_flag(shape.full_covariance));
    ClassLogLikelihood_init(&set);
  }
  ~ScoredSet() { gmmsig_sigset_release(&set); }
  ScoredSet(const ScoredSet &) = delete;
  ScoredSet &operator=(const ScoredSet &) = delete;
};

// Every sample of the shape scored through the batch entry, one thread, in `family`.
void BM_batch_scoring(benchmark::State &state, Shape shape, Isa family) {
  if (!gmmsig::kernels::processor_has(family)) {
    state.SkipWithError("the processor lacks this family");
    return;
  }
  ScoredSet scored(shape);
  std::vector<double> results(static_cast<size_t>(shape.nsamples));
  gmmsig::kernels::force_isa(family);
  for (auto _ : state) {
    ClassLogLikelihood_batch(scored.samples.data(), shape.nsamples, results.data(), &scored.set, 1);
    benchmark::DoNotOptimize(results[0]);
  }
  gmmsig::kernels::force_isa(-1);
  state.counters["sample_subclasses"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * shape.nsamples * shape.nsubclasses,
      benchmark::Counter::kIsRate);
}

// One expectation step and one maximisation step per iteration, the model moving on from pass to
// pass as in a refinement, in `family`.
void BM_em_pass(benchmark::State &state, Shape shape, Isa family) {
  if (!gmmsig::kernels::processor_has(family)) {
    state.SkipWithError("the processor lacks this family");
    return;
  }
  const std::vector<double> samples =
      bench_data::make_samples(shape.nsamples, shape.nbands, shape.nsubclasses, kSeed);
  SigSet set;
  bench_data::make_class_set(&set, samples, shape.nsamples, shape.nbands, shape.nsubclasses);
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  ClassSig *C = &set.classes[0];
  gmmsig::subcluster_detail::seed(context(), C, shape.nbands, kCovFloor, full);
  gmmsig::kernels::force_isa(family);
  for (auto _ : state) {
    double L = gmmsig::subcluster_detail::regroup(context(), C, shape.nbands);
    benchmark::DoNotOptimize(L);
    gmmsig::subcluster_detail::reestimate(context(), C, shape.nbands, kCovFloor, full);
  }
  gmmsig::kernels::force_isa(-1);
  gmmsig_sigset_release(&set);
}

}  // namespace

int main(int argc, char **argv) {
  for (const Shape &shape : bench_data::standard_shapes())
    for (int f = gmmsig::kernels::kIsaPortable; f <= gmmsig::kernels::kIsaAvx512; f++) {
      const Isa family = static_cast<Isa>(f);
      benchmark::RegisterBenchmark(
          ("em_pass/" + shape.name() + "/" + gmmsig::kernels::isa_name(family)).c_str(), BM_em_pass,
          shape, family)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(
          ("batch_scoring/" + shape.name() + "/" + gmmsig::kernels::isa_name(family)).c_str(),
          BM_batch_scoring, shape, family)
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
