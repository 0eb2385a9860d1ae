// Deterministic benchmark data: a small counter-based generator, so the numbers do not depend on
// the standard library's distributions (which differ between implementations).
#include "bench/bench_data.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace bench_data {
namespace {

// Makes reproducible inputs for the benchmarks and times whole estimations on them. One seeded
// 64-bit generator feeds both the mixture samples and the random matrices, so a value depends on
// its place in the order of draws: adding or moving one draw changes everything after it. The
// samples travel as a flat row-major vector into make_class_set, which time_estimations calls
// again for each iteration, because an estimation may change the set it works on.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    // The unsigned sum wraps by design; as the step is odd, the state passes through all 2^64
    // values before it repeats.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in (0, 1): never 0, so the logarithm below is finite.
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

  // Box-Muller transform that drops the sine partner, so each call takes exactly two draws. Taking
  // the radius in its own statement fixes which draw serves which purpose.
  double normal() {
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    return r * std::cos(6.283185307179586 * uniform());
  }

 private:
  std::uint64_t state_;
};

}  // namespace

std::string Shape::name() const {
  return std::to_string(nsamples) + "x" + std::to_string(nbands) + "x" +
         std::to_string(nsubclasses) + (full_covariance ? " full" : " diagonal");
}

const std::vector<Shape> &standard_shapes() {
  static const std::vector<Shape> shapes = {
      {100000, 8, 10, true}, {100000, 8, 10, false}, {20000, 32, 5, true},
      {1000000, 4, 8, true}, {20000, 200, 4, true},
  };
  return shapes;
}

std::vector<double> make_samples(int nsamples, int nbands, int ncomponents, std::uint64_t seed) {
  Random rng(seed);
  const std::size_t n = static_cast<std::size_t>(nbands);
  // Component means spread well apart, and lower-triangular factors L of covariances L L^T.
  std::vector<double> centre(static_cast<std::size_t>(ncomponents) * n);
  // The zeros matter: only entries on and below the diagonal are filled later.
  std::vector<double> factor(static_cast<std::size_t>(ncomponents) * n * n, 0.0);
  for (int c = 0; c < ncomponents; ++c) {
    for (std::size_t i = 0; i < n; ++i) centre[c * n + i] = 4.0 * rng.normal();
    for (std::size_t i = 0; i < n; ++i) {
      // Row i of component c starts at (c * n + i) * n; with n = 8, c = 1, i = 2, j = 1 the index
      // is 81.
      for (std::size_t j = 0; j < i; ++j) factor[(c * n + i) * n + j] = 0.3 * rng.normal();
      // A diagonal between 0.5 and 1.5 keeps L invertible, hence L L^T positive definite.
      factor[(c * n + i) * n + i] = 0.5 + rng.uniform();
    }
  }
  std::vector<double> samples(static_cast<std::size_t>(nsamples) * n);
  std::vector<double> z(n);
  for (int s = 0; s < nsamples; ++s) {
    // Components are equally likely; ncomponents must be positive, or the remainder divides by
    // zero.
    const std::size_t c =
        static_cast<std::size_t>(rng.next() % static_cast<std::uint64_t>(ncomponents));
    // All of z is drawn before use, since band i combines z[0] to z[i], which is what correlates
    // the bands.
    for (std::size_t i = 0; i < n; ++i) z[i] = rng.normal();
    for (std::size_t i = 0; i < n; ++i) {
      double v = centre[c * n + i];
      for (std::size_t j = 0; j <= i; ++j) v += factor[(c * n + i) * n + j] * z[j];
      samples[static_cast<std::size_t>(s) * n + i] = v;
    }
  }
  return samples;
}

void make_class_set(SigSet *S, const std::vector<double> &samples, int nsamples, int nbands,
                    int nsubclasses) {
  I_InitSigSet(S);
  I_SigSetNBands(S, nbands);
  ClassSig *C = I_NewClassSig(S);
  for (int k = 0; k < nsubclasses; ++k) I_NewSubSig(S, C);
  ClassData *data = I_AllocClassData(S, C, nsamples);
  for (int s = 0; s < nsamples; ++s) {
    for (int i = 0; i < nbands; ++i)
      data->samples[s][i] = samples[static_cast<std::size_t>(s) * nbands + i];
    data->weights[s] = 1.0;
  }
  // Must equal the sum of the weights set above, so change both together.
  data->weight_sum = static_cast<double>(nsamples);
}

std::vector<double> make_spd_matrix(int n, std::uint64_t seed) {
  Random rng(seed);
  const std::size_t m = static_cast<std::size_t>(n);
  std::vector<double> a(m * m);
  for (double &v : a) v = rng.normal();
  // A A^T / n + I: symmetric, well conditioned.
  std::vector<double> spd(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      double v = 0.0;
      for (std::size_t k = 0; k < m; ++k) v += a[i * m + k] * a[j * m + k];
      spd[i * m + j] = v / static_cast<double>(n) + (i == j ? 1.0 : 0.0);
    }
  return spd;
}

void time_estimations(
    benchmark::State &state, const std::vector<double> &samples, const Shape &shape,
    int nsubclasses,
    const std::function<int(SigSet *S, int full_covariance, int *max_nsubclasses)> &estimate) {
  const int full = shape.full_covariance ? 1 : 0;
  for (auto _ : state) {
    state.PauseTiming();
    SigSet set;
    make_class_set(&set, samples, shape.nsamples, shape.nbands, nsubclasses);
    state.ResumeTiming();
    int max_nsubclasses = 0;
    const int result = estimate(&set, full, &max_nsubclasses);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    // Read before the release below; each iteration overwrites the counter.
    state.counters["final_subclasses"] = set.classes[0].nsubclasses;
    gmmsig_sigset_release(&set);
    // The timer has to run again here, because the next iteration begins by pausing it.
    state.ResumeTiming();
  }
}

}  // namespace bench_data
