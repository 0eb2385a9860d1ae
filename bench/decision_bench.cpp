// What a classification decision costs beside the scoring it follows: one sample's class
// log-likelihoods, then its posteriors and rejection tests, and the most probable component; and
// counting label pairs into a confusion matrix.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "application/accuracy/accuracy.h"
#include "classify/scoring.h"
#include "application/decision/decision.h"
#include "sigset/sigset.h"

namespace {

// Measures scoring alone, scoring followed by a decision, and the search for the most probable
// component, all on one synthetic signature set, so the first two times can be subtracted to give
// the decision's share. The set and its samples are built once and shared through data(); the
// confusion matrix benchmark makes its own label pairs instead. Setup stays ahead of each timed
// loop.
constexpr int kBands = 6, kClasses = 8, kSubclasses = 4, kSamples = 4096;

// kClasses classes of kSubclasses subclasses with random means and diagonal-dominant covariances,
// prepared, and kSamples samples around them; fixed seed.
struct Data {
  Data() {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    I_InitSigSet(&set);
    I_SigSetNBands(&set, kBands);
    for (int c = 0; c < kClasses; ++c) {
      ClassSig *cls = I_NewClassSig(&set);
      cls->classnum = c + 1;
      for (int k = 0; k < kSubclasses; ++k) {
        SubSig *sub = I_NewSubSig(&set, &set.classes[c]);
        // The four weights of 0.25 sum to 1 within each class.
        sub->pi = 1.0 / kSubclasses;
        for (int i = 0; i < kBands; ++i) {
          sub->means[i] = 5.0 * normal(rng);
          // Each row's off-diagonal entries sum to 5 * 0.3 = 1.5, below the diagonal 2.0, so the
          // matrix is positive definite, with eigenvalues 1.7 and 3.5.
          for (int j = 0; j < kBands; ++j) sub->covar[i][j] = i == j ? 2.0 : 0.3;
        }
      }
    }
    // Comes after every mean, weight and covariance is filled in, because it prepares the set for
    // scoring from them.
    ClassLogLikelihood_init(&set);
    for (int s = 0; s < kSamples * kBands; ++s) samples.push_back(5.0 * normal(rng));
  }
  ~Data() { gmmsig_sigset_release(&set); }
  SigSet set;
  std::vector<double> samples;
};

// Built on the first call and kept until the program exits; callers fetch it before their loop, so
// construction is not timed.
Data &data() {
  static Data d;
  return d;
}

void BM_Score(benchmark::State &state) {
  Data &d = data();
  std::vector<double> ll(kClasses);
  int s = 0;
  for (auto _ : state) {
    ClassLogLikelihood(&d.samples[static_cast<std::size_t>(s) * kBands], ll.data(), &d.set);
    benchmark::DoNotOptimize(ll.data());
    // Cycles through the samples; the last, s = 4095, starts at 24570 and ends the 24576 stored
    // values.
    s = (s + 1) % kSamples;
  }
}
BENCHMARK(BM_Score);

void BM_ScoreAndDecide(benchmark::State &state) {
  Data &d = data();
  // One prior per class: this list has to follow any change of kClasses.
  const double priors[kClasses] = {1, 2, 3, 4, 4, 3, 2, 1};
  gmmsig_decision_rule *rule = nullptr;
  gmmsig_decision_rule_new(&d.set, priors, 0.01, 0.5, &rule, nullptr, nullptr);
  std::vector<double> ll(kClasses), post(kClasses);
  gmmsig_decision out;
  int s = 0;
  for (auto _ : state) {
    const double *x = &d.samples[static_cast<std::size_t>(s) * kBands];
    // The same scoring call as in BM_Score, which keeps the two timings comparable.
    ClassLogLikelihood(x, ll.data(), &d.set);
    gmmsig_decide(rule, x, ll.data(), post.data(), &out);
    benchmark::DoNotOptimize(out);
    s = (s + 1) % kSamples;
  }
  gmmsig_decision_rule_free(rule);
}
BENCHMARK(BM_ScoreAndDecide);

void BM_MostProbableComponent(benchmark::State &state) {
  Data &d = data();
  int s = 0, c, k;
  for (auto _ : state) {
    // Takes the raw sample, not scores computed beforehand, so any evaluation it needs is part of
    // the time.
    benchmark::DoNotOptimize(gmmsig_most_probable_component(
        &d.set, &d.samples[static_cast<std::size_t>(s) * kBands], nullptr, &c, &k));
    s = (s + 1) % kSamples;
  }
}
BENCHMARK(BM_MostProbableComponent);

// A million label pairs of 12 classes per iteration.
void BM_ConfusionAdd(benchmark::State &state) {
  std::mt19937_64 rng(3);
  std::vector<long> ref(1 << 20), pred(ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    ref[i] = static_cast<long>(rng() % 12) + 1;
    // A quarter of the predictions are redrawn and 1 in 12 of those still matches, so about 77 %
    // of the pairs agree.
    pred[i] = rng() % 4 == 0 ? static_cast<long>(rng() % 12) + 1 : ref[i];
  }
  for (auto _ : state) {
    // A fresh matrix per iteration stops counts from piling up; its creation and release are timed
    // too.
    gmmsig_confusion *m = gmmsig_confusion_new();
    gmmsig_confusion_add(m, ref.data(), pred.data(), nullptr, ref.size(), nullptr);
    gmmsig_accuracy a;
    gmmsig_confusion_measures(m, &a);
    benchmark::DoNotOptimize(a);
    gmmsig_confusion_free(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(ref.size()));
}
BENCHMARK(BM_ConfusionAdd)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
