// The fast EM kernels against plain transcriptions of the loops they replace, bit for bit, on
// random data of many shapes, in every kernel family the processor has.
#include "estimate/em_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>  // std::begin, std::end
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "estimate/estimator.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster_detail.h"
#include "kernel_builds.h"
#include "numerics/elementary/elementary.h"
#include "sigset/sigset.h"

namespace {

using gmmsig::test::same_bits;

using Estimator = std::unique_ptr<gmmsig_estimator, void (*)(gmmsig_estimator *)>;

// A context on `threads` threads that shares out even the smallest step.
Estimator estimator_on(int threads) {
  Estimator E(gmmsig_estimator_new(), gmmsig_estimator_free);
  E->min_thread_work = 0;
  gmmsig_estimator_set_threads(E.get(), threads);
  return E;
}

// The context the kernels run on here: one thread, whatever the machine's default.
gmmsig_estimator &context() {
  static const Estimator E = estimator_on(1);
  return *E;
}

// The maximisation step as the estimation forms it from the kernels' sums, without the constants:
// counts and mean sums (prepared by the expectation step before it, or summed now), the new
// means, the covariance sums about them, the covariances.
void fast_maximisation(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor, int full,
                       bool prepared) {
  const gmmsig::CovarianceModel &model = gmmsig::covariance_model_of_flag(full);
  const size_t ns = static_cast<size_t>(C->nsubclasses), n = static_cast<size_t>(nbands);
  std::vector<double> counts(ns), mean_sums(ns * n),
      covariance_sums(ns * gmmsig::covariance_sums_per_subclass(model.sums, nbands));
  gmmsig::em_kernels::count_mean_sums(E, C, nbands, prepared, counts.data(), mean_sums.data());
  gmmsig::subcluster_detail::step_means(C, nbands, counts.data(), mean_sums.data());
  gmmsig::em_kernels::covariance_sums(E, C, nbands, model.sums, counts.data(),
                                      covariance_sums.data());
  gmmsig::subcluster_detail::step_covariances(C, nbands, model, counts.data(),
                                              covariance_sums.data(), cov_floor);
}

// ---- Plain transcriptions: one sum at a time, in the order and grouping of the estimation. ----

double plain_loglike(const double *x, const SubSig *Sp, int nbands) {
  double q = 0;
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++)
      q = q + (x[i] - Sp->means[i]) * (x[j] - Sp->means[j]) * Sp->covar_inv[i][j];
  return q * (-0.5) + Sp->log_const;
}

double plain_regroup(ClassSig *C, int nbands) {
  const int ns = C->nsubclasses;
  double **membership = C->data.membership;
  double L = 0;
  for (int s = 0; s < C->data.nsamples; s++) {
    double *row = membership[s];
    double m = 0;
    for (int k = 0; k < ns; k++) {
      const double l = plain_loglike(C->data.samples[s], &C->subsigs[k], nbands);
      row[k] = l;
      if (k == 0 || l > m) m = l;
    }
    double S = 0;
    for (int k = 0; k < ns; k++) {
      row[k] = gmmsig_exp(row[k] - m) * C->subsigs[k].pi;
      S = S + row[k];
    }
    L = L + (gmmsig_log(S) + m);
    for (int k = 0; k < ns; k++) row[k] = row[k] / S;
  }
  return L;
}

void plain_reestimate_sums(ClassSig *C, int nbands, double cov_floor, int full_covariance) {
  const int ns = C->nsubclasses;
  const int n = C->data.nsamples;
  double **membership = C->data.membership;
  double **x = C->data.samples;
  const double *w = C->data.weights;
  for (int k = 0; k < ns; k++) {
    double N = 0;
    for (int s = 0; s < n; s++) N = N + membership[s][k] * w[s];
    C->subsigs[k].N = N;
    C->subsigs[k].pi = N;
  }
  for (int k = 0; k < ns; k++) {
    SubSig *Sp = &C->subsigs[k];
    const double N = Sp->N;
    if (N == 0) continue;
    for (int i = 0; i < nbands; i++) {
      double sum = 0;
      for (int s = 0; s < n; s++) sum = sum + (membership[s][k] * x[s][i]) * w[s];
      Sp->means[i] = sum / N;
    }
    for (int i = 0; i < nbands; i++)
      for (int j = i; j < nbands; j++) {
        double sum = 0;
        for (int s = 0; s < n; s++)
          sum = sum +
                (((x[s][i] - Sp->means[i]) * (x[s][j] - Sp->means[j])) * membership[s][k]) * w[s];
        Sp->covar[i][j] = sum / N;
        Sp->covar[j][i] = Sp->covar[i][j];
      }
    for (int i = 0; i < nbands; i++) Sp->covar[i][i] = Sp->covar[i][i] + cov_floor;
    if (!full_covariance)
      for (int i = 0; i < nbands; i++)
        for (int j = 0; j < nbands; j++)
          if (i != j) Sp->covar[i][j] = 0.0;
  }
}

// ---- Random classes ----

struct Shape {
  int nbands, nsamples, nsubclasses;
};

// Bands from 1 to 320, odd sample counts (never a whole number of blocks), 1 to 20 subclasses;
// 100 and 200 bands split the covariance sums into several sweeps of rows (the three nonempty
// subclasses of 200 bands into two sweeps of eight lanes), 320 bands split one subclass's rows in
// eight lanes, 32 bands with 20 subclasses groups several subclasses per sweep; 8 bands with 10
// subclasses put eight of them side by side and two by rows, and more than 64 samples take several
// runs. The expectation step keeps the differences of up to 9 bands in registers with AVX-512 and
// of 1 band with AVX2: 1, 2, 9 and 10 bands are on either side of those limits.
const Shape kShapes[] = {
    {1, 1, 1},   {1, 33, 3},   {2, 17, 2},   {3, 101, 7}, {4, 257, 8},  {5, 15, 20},  {6, 37, 4},
    {7, 63, 5},  {8, 129, 10}, {9, 31, 13},  {10, 27, 3}, {13, 45, 4},  {16, 19, 17}, {32, 41, 20},
    {33, 23, 3}, {64, 11, 2},  {100, 13, 3}, {200, 9, 2}, {200, 21, 1}, {200, 70, 4}, {320, 5, 1},
};

std::string name(const Shape &s) {
  return std::to_string(s.nbands) + " bands, " + std::to_string(s.nsamples) + " samples, " +
         std::to_string(s.nsubclasses) + " subclasses";
}

struct RandomClass {
  SigSet set;
  ClassSig *C;

  RandomClass(const Shape &shape, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int n = shape.nbands;
    I_InitSigSet(&set);
    I_SigSetNBands(&set, n);
    C = I_NewClassSig(&set);
    for (int k = 0; k < shape.nsubclasses; k++) I_NewSubSig(&set, C);
    I_AllocClassData(&set, C, shape.nsamples);
    for (int s = 0; s < shape.nsamples; s++) {
      for (int i = 0; i < n; i++) C->data.samples[s][i] = 3.0 * normal(rng);
      C->data.weights[s] = 0.25 + uniform(rng);
    }
    for (int k = 0; k < shape.nsubclasses; k++) {
      SubSig *sp = &C->subsigs[k];
      for (int i = 0; i < n; i++) sp->means[i] = 3.0 * normal(rng);
      // A diagonally dominant inverse with signed off-diagonal entries; its scale makes some
      // subclasses so sharp that far samples underflow to a weighted density of 0.
      const double scale = k % 3 == 0 ? 40.0 : 1.0;
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
          sp->covar_inv[i][j] = scale * (i == j ? 1.0 + uniform(rng) : 0.2 * normal(rng) / n);
      sp->log_const = normal(rng);
      sp->pi = k == 1 ? 0.0 : uniform(rng);
    }
  }
  ~RandomClass() {
    I_DeallocClassData(&set, C);
    I_DeallocSigSet(&set);
  }
  RandomClass(const RandomClass &) = delete;
  RandomClass &operator=(const RandomClass &) = delete;

  // Posterior-like memberships; subclass 1 of a class with three or more gets none at all, so
  // its count is exactly 0 and it keeps its parameters.
  void random_memberships(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int s = 0; s < C->data.nsamples; s++)
      for (int k = 0; k < C->nsubclasses; k++)
        C->data.membership[s][k] = (k == 1 && C->nsubclasses >= 3) ? 0.0 : uniform(rng);
  }
};

// Every field the steps write, bit for bit: memberships, N, pi, means, covariances.
void expect_same(const ClassSig *fast, const ClassSig *plain, int nbands) {
  for (int s = 0; s < fast->data.nsamples; s++)
    for (int k = 0; k < fast->nsubclasses; k++)
      ASSERT_TRUE(same_bits(fast->data.membership[s][k], plain->data.membership[s][k]))
          << "membership " << s << "," << k << ": " << fast->data.membership[s][k] << " vs "
          << plain->data.membership[s][k];
  for (int k = 0; k < fast->nsubclasses; k++) {
    const SubSig *f = &fast->subsigs[k], *p = &plain->subsigs[k];
    ASSERT_TRUE(same_bits(f->N, p->N)) << "N of " << k;
    ASSERT_TRUE(same_bits(f->pi, p->pi)) << "pi of " << k;
    for (int i = 0; i < nbands; i++) {
      ASSERT_TRUE(same_bits(f->means[i], p->means[i])) << "mean " << k << "," << i;
      for (int j = 0; j < nbands; j++)
        ASSERT_TRUE(same_bits(f->covar[i][j], p->covar[i][j]))
            << "covar " << k << "," << i << "," << j << ": " << f->covar[i][j] << " vs "
            << p->covar[i][j];
    }
  }
}

class KernelsTest : public gmmsig::test::KernelFamilies {};

INSTANTIATE_TEST_SUITE_P(Families, KernelsTest, testing::Range(0, gmmsig::test::kFamilyCount),
                         gmmsig::test::family_name);

// The expectation step on a fresh random class of every shape and of one without bands (seeds
// first_seed, first_seed + 1, ...), after `prepare` has changed both copies alike, against the
// plain loop: on one thread and, every step shared out, on three.
void expect_regroup_matches_on_every_shape(
    unsigned first_seed, const std::function<void(ClassSig *C, const Shape &shape)> &prepare) {
  std::vector<Shape> shapes{{0, 7, 2}};
  shapes.insert(shapes.end(), std::begin(kShapes), std::end(kShapes));
  for (int threads : {1, 3}) {
    const Estimator E = estimator_on(threads);
    unsigned seed = first_seed;
    for (const Shape &shape : shapes) {
      SCOPED_TRACE(name(shape) + ", " + std::to_string(threads) + " threads");
      RandomClass fast(shape, seed), plain(shape, seed);
      ++seed;
      for (ClassSig *C : {fast.C, plain.C}) prepare(C, shape);
      const double L_fast = gmmsig::em_kernels::expectation_step(*E, fast.C, shape.nbands, false);
      const double L_plain = plain_regroup(plain.C, shape.nbands);
      EXPECT_TRUE(same_bits(L_fast, L_plain)) << L_fast << " vs " << L_plain;
      expect_same(fast.C, plain.C, shape.nbands);
    }
  }
}

TEST_P(KernelsTest, ExpectationStepMatchesPlainLoops) {
  expect_regroup_matches_on_every_shape(1, [](ClassSig *, const Shape &) {});
}

// On one thread and, every step shared out, on three.
TEST_P(KernelsTest, MaximisationSumsMatchPlainLoops) {
  for (int threads : {1, 3}) {
    const Estimator E = estimator_on(threads);
    unsigned seed = 100;
    for (int full = 0; full <= 1; full++)
      for (const Shape &shape : kShapes) {
        SCOPED_TRACE(name(shape) + ", " + std::to_string(threads) + " threads" +
                     (full ? ", full" : ", diagonal"));
        RandomClass fast(shape, seed), plain(shape, seed);
        fast.random_memberships(seed);
        plain.random_memberships(seed);
        ++seed;
        fast_maximisation(*E, fast.C, shape.nbands, 0.125, full, false);
        plain_reestimate_sums(plain.C, shape.nbands, 0.125, full);
        expect_same(fast.C, plain.C, shape.nbands);
      }
  }
}

// Subclasses without samples (count exactly 0, parameters kept) decide how the covariance sums
// are laid out: groups of subclasses with few nonempty ones go by rows, a group with none is left
// out, and many subclasses by rows take several sweeps.
TEST_P(KernelsTest, SubclassesWithoutSamplesMatchPlainLoops) {
  struct Case {
    Shape shape;
    bool (*empty)(int k);
  };
  const Case cases[] = {
      {{41, 9, 56}, [](int k) { return k % 8 < 3; }},
      {{8, 70, 24}, [](int k) { return k % 8 >= 2 || (k >= 8 && k < 16); }},
      {{4, 33, 9}, [](int k) { return k != 5; }},
      {{3, 20, 4}, [](int) { return true; }},
  };
  unsigned seed = 500;
  for (int full = 0; full <= 1; full++)
    for (const Case &c : cases) {
      SCOPED_TRACE(name(c.shape) + (full ? ", full" : ", diagonal"));
      RandomClass fast(c.shape, seed), plain(c.shape, seed);
      for (RandomClass *r : {&fast, &plain}) {
        r->random_memberships(seed);
        for (int s = 0; s < c.shape.nsamples; s++)
          for (int k = 0; k < c.shape.nsubclasses; k++)
            if (c.empty(k)) r->C->data.membership[s][k] = 0.0;
      }
      ++seed;
      fast_maximisation(context(), fast.C, c.shape.nbands, 0.125, full, false);
      plain_reestimate_sums(plain.C, c.shape.nbands, 0.125, full);
      expect_same(fast.C, plain.C, c.shape.nbands);
    }
}

// Alternating the two steps feeds each kernel the other's output, as the refinement does.
TEST_P(KernelsTest, RefinementPassesStayIdentical) {
  for (int full = 0; full <= 1; full++) {
    const Shape shape{6, 301, 4};
    RandomClass fast(shape, 7), plain(shape, 7);
    for (int pass = 0; pass < 5; pass++) {
      SCOPED_TRACE("pass " + std::to_string(pass) + (full ? ", full" : ", diagonal"));
      const double L_fast =
          gmmsig::em_kernels::expectation_step(context(), fast.C, shape.nbands, false);
      const double L_plain = plain_regroup(plain.C, shape.nbands);
      ASSERT_TRUE(same_bits(L_fast, L_plain));
      fast_maximisation(context(), fast.C, shape.nbands, 1e-3, full, false);
      plain_reestimate_sums(plain.C, shape.nbands, 1e-3, full);
      expect_same(fast.C, plain.C, shape.nbands);
      // Inverses from the new covariances, the same for both, so the next pass is meaningful.
      for (ClassSig *C : {fast.C, plain.C})
        for (int k = 0; k < C->nsubclasses; k++)
          for (int i = 0; i < shape.nbands; i++)
            for (int j = 0; j < shape.nbands; j++)
              C->subsigs[k].covar_inv[i][j] =
                  i == j ? 1.0 / C->subsigs[k].covar[i][i] : 0.01 * C->subsigs[k].covar[i][j];
    }
  }
}

// The steps as the refinement runs them (each expectation step preparing the counts and means of
// the maximisation step after it), on one thread and with every thread on every step, in every
// kernel family.
TEST_P(KernelsTest, PreparedPassesMatchPlainLoops) {
  unsigned seed = 300;
  for (int threads : {1, 2, 3, 8})
    for (int full = 0; full <= 1; full++)
      for (const Shape &shape : kShapes) {
        SCOPED_TRACE(name(shape) + ", " + std::to_string(threads) + " threads" +
                     (full ? ", full" : ", diagonal"));
        RandomClass fast(shape, seed), plain(shape, seed);
        ++seed;
        const Estimator E = estimator_on(threads);
        for (int pass = 0; pass < 2; pass++) {
          const double L_fast =
              gmmsig::em_kernels::expectation_step(*E, fast.C, shape.nbands, true);
          const double L_plain = plain_regroup(plain.C, shape.nbands);
          EXPECT_TRUE(same_bits(L_fast, L_plain)) << "pass " << pass;
          fast_maximisation(*E, fast.C, shape.nbands, 0.125, full, true);
          plain_reestimate_sums(plain.C, shape.nbands, 0.125, full);
          expect_same(fast.C, plain.C, shape.nbands);
        }
      }
}

// Classes of many chunks of samples: the sums that follow the chunks (the log-likelihood, the
// prepared counts and means) take them one after another on one thread, and on threads, which
// take chunks of one another, pass from thread to thread, over several passes.
TEST_P(KernelsTest, StepsOverManyChunksMatchPlainLoops) {
  unsigned seed = 500;
  const Shape shapes[] = {{3, 9001, 5}, {8, 4099, 12}};
  for (int threads : {1, 2, 3, 8})
    for (const Shape &shape : shapes) {
      SCOPED_TRACE(name(shape) + ", " + std::to_string(threads) + " threads");
      RandomClass fast(shape, seed), plain(shape, seed);
      ++seed;
      gmmsig_estimator *E = gmmsig_estimator_new();
      ASSERT_NE(E, nullptr);
      E->min_thread_work = 0;
      gmmsig_estimator_set_threads(E, threads);
      for (int pass = 0; pass < 3; pass++) {
        const double L_fast =
            gmmsig::em_kernels::expectation_step(*E, fast.C, shape.nbands, pass != 1);
        const double L_plain = plain_regroup(plain.C, shape.nbands);
        EXPECT_TRUE(same_bits(L_fast, L_plain)) << "pass " << pass;
        fast_maximisation(*E, fast.C, shape.nbands, 0.125, true, pass != 1);
        plain_reestimate_sums(plain.C, shape.nbands, 0.125, true);
        expect_same(fast.C, plain.C, shape.nbands);
      }
      gmmsig_estimator_free(E);
    }
}

// Diagonal inverse covariances (off-diagonal zeros of both signs) let the expectation step leave
// out the zero terms; the results must not change, including where a product of differences
// would overflow, a quadratic form is exactly 0, or a sample is not a number.
TEST_P(KernelsTest, DiagonalInversesMatchPlainLoops) {
  expect_regroup_matches_on_every_shape(300, [](ClassSig *C, const Shape &shape) {
    for (int k = 0; k < C->nsubclasses; k++)
      for (int i = 0; i < shape.nbands; i++)
        for (int j = 0; j < shape.nbands; j++)
          if (i != j) C->subsigs[k].covar_inv[i][j] = (i + j + k) % 2 ? 0.0 : -0.0;
    double **x = C->data.samples;
    const int ns = C->data.nsamples;
    if (shape.nbands == 0) return;
    if (ns > 3) {
      for (int i = 0; i < shape.nbands; i++) x[1][i] = C->subsigs[0].means[i];  // q = 0
      x[2][0] = 1.5e154;  // its square overflows, a product with another large one too
      if (shape.nbands > 1) x[2][1] = -1.4e154;
      x[3][shape.nbands - 1] = std::nan("");
      // Subclass 1 sits on the huge sample: its density there is finite, while subclass 0's is
      // -inf without the off-diagonal terms and not a number with them (inf * 0).
      if (C->nsubclasses > 1)
        for (int i = 0; i < shape.nbands; i++) C->subsigs[1].means[i] = x[2][i];
    }
    if (ns > 20) x[20][0] = 2e150;  // just past the bound of the shortcut
  });
}

// Values that take the plain loop's special paths: a sample so far away that every density
// underflows (row sum 0: posteriors not a number, L minus infinity), a not-a-number sample, a
// class without subclasses.
TEST_P(KernelsTest, NonFiniteCasesMatchPlainLoops) {
  const Shape shape{3, 5, 3};
  RandomClass fast(shape, 11), plain(shape, 11);
  for (ClassSig *C : {fast.C, plain.C}) {
    for (int i = 0; i < 3; i++) C->data.samples[1][i] = 1e150;
    C->data.samples[3][2] = std::nan("");
  }
  EXPECT_TRUE(same_bits(gmmsig::em_kernels::expectation_step(context(), fast.C, 3, false),
                        plain_regroup(plain.C, 3)));
  expect_same(fast.C, plain.C, 3);

  for (ClassSig *C : {fast.C, plain.C})
    while (C->nsubclasses > 0) I_DeallocSubSig(C);
  const double L = gmmsig::em_kernels::expectation_step(context(), fast.C, 3, false);
  EXPECT_TRUE(same_bits(L, plain_regroup(plain.C, 3)));
  EXPECT_EQ(L, -INFINITY);
}
}  // namespace
