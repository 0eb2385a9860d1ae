// Mixture estimation: the private steps on small worked examples, the driver's caps, messages,
// order selection and rejections, properties on random data, and the reference runs reproduced
// bit for bit (every field compared as %a text, standard output and error compared exactly).
#include "estimate/subcluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "estimate/estimator.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster_detail.h"
#include "storage/alloc_util.h"
#include "test_support.h"

namespace {

using namespace gmmsig::subcluster_detail;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The literal has to stay as written. Tests below compare log_const with this value by exact
// equality, and a more precise 2 pi would move it by about 1.3e-10 and fail them.
const double kLn2Pi = std::log(6.283185308);
// The context the steps run on here, as an estimation holds one.
gmmsig_estimator &context() {
  // Built on the first call and shared by the later calls in the same process; the deleter frees
  // it at process exit.
  static const std::unique_ptr<gmmsig_estimator, void (*)(gmmsig_estimator *)> E(
      gmmsig_estimator_new(), gmmsig_estimator_free);
  return *E;
}

// Log density of x under the subclass, as the expectation step forms it: the quadratic form over
// both triangles of covar_inv (i outer, j inner), then Q * (-0.5) + log_const.
double log_density(const double *x, const SubSig *Sp, int nbands) {
  // Sums in this exact order because results are compared with regroup by exact equality.
  // Floating-point addition is not associative, so folding the two triangles into one or swapping
  // the loops could change the last bits.
  double q = 0;
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++)
      q = q + (x[i] - Sp->means[i]) * (x[j] - Sp->means[j]) * Sp->covar_inv[i][j];
  return q * (-0.5) + Sp->log_const;
}

// The flags here have the same meaning as the `full` argument of the driver: 1 keeps the whole
// covariance matrix, 0 only its diagonal.
const gmmsig::CovarianceModel &kFull = gmmsig::covariance_model_of_flag(1);
const gmmsig::CovarianceModel &kDiagonal = gmmsig::covariance_model_of_flag(0);

// A set prepared as an outside caller prepares one: empty classes before the estimated one, the
// starting subclasses, then the sample data. Released on scope exit.
struct Prepared {
  SigSet set;
  int class_index;

  // Tests of a single step that need no data pass empty samples and weights; weight_sum is then 0.
  // With index = 1 the set holds two classes: class 0 stays empty and class 1 gets the subclasses
  // and the data.
  Prepared(int nbands, const std::vector<std::vector<double>> &samples,
           const std::vector<double> &weights, int nstart, int index = 0)
      : class_index(index) {
    I_InitSigSet(&set);
    I_SigSetNBands(&set, nbands);
    for (int c = 0; c <= index; c++) I_NewClassSig(&set);
    for (int k = 0; k < nstart; k++) I_NewSubSig(&set, cls());
    ClassData *data = I_AllocClassData(&set, cls(), static_cast<int>(samples.size()));
    double sum = 0;
    for (size_t s = 0; s < samples.size(); s++) {
      for (int i = 0; i < nbands; i++) data->samples[s][i] = samples[s][static_cast<size_t>(i)];
      data->weights[s] = weights[s];
      sum += weights[s];
    }
    // The sum is stored by the caller and not worked out by the steps, which is why some tests can
    // overwrite it afterwards to see its effect.
    data->weight_sum = sum;
  }
  // The set owns its classes, subclasses and data, so copying is deleted below: two copies would
  // release the same memory twice.
  ~Prepared() { I_DeallocSigSet(&set); }
  Prepared(const Prepared &) = delete;
  Prepared &operator=(const Prepared &) = delete;

  // Looks the class up through the set on each call instead of keeping a pointer, so the
  // constructor can use it as soon as the classes exist.
  ClassSig *cls() { return &set.classes[class_index]; }
  SubSig *sub(int k) { return &cls()->subsigs[k]; }
  int run(int desired, int full, double floor, int *max) {
    return subcluster(&set, class_index, desired, full, floor, max);
  }
};

// Gaussian blobs around the given centres, `per` samples each, in an interleaved order.
std::vector<std::vector<double>> blobs(const std::vector<std::vector<double>> &centres, int per,
                                       double sd, unsigned seed) {
  // A fixed seed makes runs repeatable with one standard library, but the standard leaves the
  // algorithm of normal_distribution open. Tests on this data should therefore check properties or
  // tolerances, not exact sample values.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sd);
  std::vector<std::vector<double>> out;
  // Samples cycle through the centres: with three centres, samples 0, 3, 6 and so on belong to the
  // first one. Each centre is thus spread over the whole list, from which seeding picks at even
  // steps.
  for (int s = 0; s < per; s++)
    for (const auto &c : centres) {
      std::vector<double> x;
      for (double v : c) x.push_back(v + noise(rng));
      out.push_back(x);
    }
  return out;
}

std::vector<std::vector<double>> uniform_samples(int n, int nbands, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  std::vector<std::vector<double>> out(static_cast<size_t>(n));
  for (auto &x : out)
    for (int i = 0; i < nbands; i++) x.push_back(u(rng));
  return out;
}

// %a writes a double exactly, so equal text means equal value. Unlike ==, it also tells -0 from 0
// and lets one not-a-number match another printed the same way.
std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Constants, weights, log density

TEST(ComputeConstants, LogConstUsesTheTenDigitConstant) {
  // The expected value is -nbands / 2 * ln(6.283185308) - ln(det) / 2. For the one-band variance 4
  // that is -0.91894 - 0.69315 = -1.61209.
  struct {
    const char *what;
    int nbands;
    std::vector<double> covar;
    double log_const;
  } cases[] = {
      {"identity, 2 bands", 2, {1, 0, 0, 1}, -1.83787706654},
      {"(4)", 1, {4}, -1.61208571383},
      {"diag(100,100)", 2, {100, 0, 0, 100}, -6.44304725253},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Prepared p(c.nbands, {}, {}, 1);
    for (int i = 0; i < c.nbands; i++)
      for (int j = 0; j < c.nbands; j++)
        p.sub(0)->covar[i][j] = c.covar[static_cast<size_t>(i * c.nbands + j)];
    compute_constants(context(), p.cls(), c.nbands);
    // The tolerance is tight enough to notice the constant: a true 2 pi would shift the one-band
    // result by about 6.5e-11, more than ten times what is allowed.
    EXPECT_NEAR(p.sub(0)->log_const, c.log_const, 5e-12);
    for (int i = 0; i < c.nbands; i++)
      for (int j = 0; j < c.nbands; j++) {
        const double v = c.covar[static_cast<size_t>(i * c.nbands + j)];
        // Inverting must leave the covariance itself as it was; merging and re-estimation still
        // read it afterwards.
        EXPECT_EQ(p.sub(0)->covar[i][j], v);
        EXPECT_EQ(p.sub(0)->covar_inv[i][j], v == 0 ? 0.0 : 1.0 / v);
      }
  }
  // Identity: exactly -ln(6.283185308), which is 1.3e-10 away from -ln(2 pi).
  Prepared p(2, {}, {}, 1);
  // Only the diagonal is set, so this relies on a new subclass starting with zero off-diagonal
  // entries.
  p.sub(0)->covar[0][0] = p.sub(0)->covar[1][1] = 1;
  compute_constants(context(), p.cls(), 2);
  EXPECT_EQ(p.sub(0)->log_const, -kLn2Pi);
  EXPECT_GT(std::fabs(p.sub(0)->log_const + std::log(2 * M_PI)), 1e-10);
}

// With one subclass of weight 1 every membership is 1 and each sample adds its log density.
TEST(Regroup, OneSubclassAddsEachSamplesLogDensity) {
  Prepared p(2, {{1, 2}, {2, 2}, {2, 3}}, {1, 1, 1}, 1);
  SubSig *s = p.sub(0);
  s->covar[0][0] = s->covar[1][1] = 1;
  compute_constants(context(), p.cls(), 2);
  // The means may be set after compute_constants, because the inverse and log_const depend on the
  // covariance alone.
  s->means[0] = 1;
  s->means[1] = 2;
  s->pi = 1;
  // At the mean, log_const; one unit from it, log_const - 0.5.
  const double lc = s->log_const;
  // The squared distances from the mean (1, 2) are 0, 1 and 2, so the terms are lc, lc - 0.5 and
  // lc - 1. The brackets follow the order in which regroup adds them, which exact equality needs.
  EXPECT_EQ(regroup(context(), p.cls(), 2), ((0 + lc) + (lc - 0.5)) + (lc - 1.0));
  for (int t = 0; t < 3; t++) EXPECT_EQ(p.cls()->data.membership[t][0], 1.0);
  // An asymmetric inverse: both off-diagonal entries count.
  s->covar_inv[0][0] = 2;
  // The inverse is edited directly and compute_constants is not run again, so log_const keeps its
  // value from the identity covariance.
  s->covar_inv[1][1] = 3;
  s->covar_inv[0][1] = 0.2;
  s->covar_inv[1][0] = 0.4;
  double L = 0;
  for (int t = 0; t < 3; t++) L = L + log_density(p.cls()->data.samples[t], s, 2);
  EXPECT_EQ(regroup(context(), p.cls(), 2), L);
  // The last sample differs from the mean by (1, 1), so the form is 2 + 3 + 0.2 + 0.4 = 5.6.
  // Doubling one triangle instead would give 5.4 or 5.8.
  EXPECT_DOUBLE_EQ(log_density(p.cls()->data.samples[2], s, 2),
                   -0.5 * (2 + 3 + 0.6) + s->log_const);
}

// A sum that is zero, negative or not a number sets both weights to 0 instead of dividing. The
// pair 1 and -2 sums to -1 and gives 0, 0; a not-a-number sum fails the comparison with zero and
// ends the same way.
TEST(NormalizePi, OnlyAPositiveSumDivides) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double a, b, ra, rb;
  } cases[] = {{3, 1, 0.75, 0.25}, {0, 0, 0, 0}, {1, -2, 0, 0}, {nan, 1, 0, 0}};
  for (const auto &c : cases) {
    Prepared p(1, {}, {}, 2);
    p.sub(0)->pi = c.a;
    p.sub(1)->pi = c.b;
    normalize_pi(p.cls());
    EXPECT_EQ(p.sub(0)->pi, c.ra) << c.a << "," << c.b;
    EXPECT_EQ(p.sub(1)->pi, c.rb) << c.a << "," << c.b;
  }
}

// ---------------------------------------------------------------------------------------------
// Seeding

TEST(Seed, MeansAreEvenlySpacedSamples) {
  // The picks follow k * (nsamples - 1) / (nsubclasses - 1), cut to a whole number. For 10 samples
  // and 3 subclasses the step is 4.5, giving 0, 4.5 and 9, hence samples 0, 4 and 9. A single
  // subclass takes sample 0.
  struct {
    int nsamples, nsubclasses;
    std::vector<int> picks;
  } cases[] = {{10, 3, {0, 4, 9}},
               {11, 3, {0, 5, 10}},
               {7, 1, {0}},
               {4, 4, {0, 1, 2, 3}},
               // 11 x (15 / 11) rounds a hair below 15: the last seed is sample 14, not 15.
               {16, 12, {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14}}};
  for (const auto &c : cases) {
    std::vector<std::vector<double>> samples;
    // Each sample's value is its own index, so a seeded mean directly names the sample it came
    // from.
    for (int s = 0; s < c.nsamples; s++) samples.push_back({static_cast<double>(s)});
    Prepared p(1, samples, std::vector<double>(static_cast<size_t>(c.nsamples), 1.0),
               c.nsubclasses);
    seed(context(), p.cls(), 1, 0.0, kFull);
    double pi_sum = 0;
    for (int k = 0; k < c.nsubclasses; k++) {
      EXPECT_EQ(p.sub(k)->means[0], c.picks[static_cast<size_t>(k)])
          << c.nsamples << " samples, subclass " << k;
      EXPECT_EQ(p.sub(k)->pi, 1.0 / c.nsubclasses);
      pi_sum += p.sub(k)->pi;
    }
    // The weights are checked exactly one by one, but their sum only closely, since adding 1/3 or
    // 1/12 repeatedly may round.
    EXPECT_NEAR(pi_sum, 1.0, 1e-15);
  }
}

TEST(Seed, OneBandWorkedExample) {
  Prepared p(1, {{0}, {2}}, {1, 3}, 2);
  // A marker: seeding sets means, covariance, weight and constants, but must not write the count.
  p.sub(0)->N = 7;
  seed(context(), p.cls(), 1, 0.25, kFull);
  // Pooled mean 1.5, variance 12 / 4 - 2.25 = 0.75, plus the floor.
  EXPECT_EQ(p.sub(0)->means[0], 0.0);
  EXPECT_EQ(p.sub(1)->means[0], 2.0);
  for (int k = 0; k < 2; k++) {
    // Both subclasses start from the same pooled covariance. The floor of 0.25 brings 0.75 to
    // exactly 1, so the determinant term of log_const vanishes and the value below can be compared
    // exactly.
    EXPECT_EQ(p.sub(k)->covar[0][0], 1.0);
    EXPECT_EQ(p.sub(k)->pi, 0.5);
    EXPECT_EQ(p.sub(k)->log_const, -0.5 * kLn2Pi);
  }
  EXPECT_EQ(p.sub(0)->N, 7.0);  // untouched
  EXPECT_EQ(p.sub(1)->N, 0.0);
}

TEST(Seed, StatisticsFollowTheSuppliedWeightSumAndDiagonalMode) {
  Prepared p(2, {{1, 2}, {3, 6}, {5, 4}}, {1, 1, 1}, 1);
  seed(context(), p.cls(), 2, 0.5, kDiagonal);
  // Ordinary mean (3, 4) and divisor-n variances 8/3 and 8/3; the covariance 4/3 is dropped.
  EXPECT_DOUBLE_EQ(p.sub(0)->covar[0][0], 8.0 / 3 + 0.5);
  EXPECT_DOUBLE_EQ(p.sub(0)->covar[1][1], 8.0 / 3 + 0.5);
  EXPECT_EQ(p.sub(0)->covar[0][1], 0.0);
  EXPECT_EQ(p.sub(0)->covar[1][0], 0.0);
  // Seeding the same set again replaces the earlier result: the off-diagonal entries that the
  // diagonal model had cleared are filled once more, and the floor is not added twice.
  seed(context(), p.cls(), 2, 0.0, kFull);
  EXPECT_DOUBLE_EQ(p.sub(0)->covar[0][1], 4.0 / 3);
  // Doubling weight_sum halves the pooled mean (1.5, 2) and the raw moment 40/6.
  p.cls()->data.weight_sum = 6;
  seed(context(), p.cls(), 2, 0.0, kFull);
  EXPECT_DOUBLE_EQ(p.sub(0)->covar[0][1], 40.0 / 6 - 1.5 * 2.0);
}

// ---------------------------------------------------------------------------------------------
// Refinement

TEST(RefineClusters, OneSubclassConvergesToTheWeightedStatistics) {
  // The weighted mean is (0 + 2 * 1 + 4) / 4 = 1.5, and the variance 9 / 4 = 2.25 before the floor
  // of 0.1.
  Prepared p(1, {{0}, {1}, {4}}, {1, 2, 1}, 1);
  seed(context(), p.cls(), 1, 0.1, kFull);
  const double r = refine_clusters(context(), p.cls(), 1, 0.1, kFull);
  for (int s = 0; s < 3; s++) EXPECT_EQ(p.cls()->data.membership[s][0], 1.0);
  // N is the sum of weights, 4, and not the number of samples, 3.
  EXPECT_EQ(p.sub(0)->N, 4.0);
  EXPECT_EQ(p.sub(0)->pi, 1.0);
  EXPECT_DOUBLE_EQ(p.sub(0)->means[0], 1.5);
  EXPECT_DOUBLE_EQ(p.sub(0)->covar[0][0], (2.25 + 2 * 0.25 + 6.25) / 4 + 0.1);
  // K = 3, n = 3: (3 - 1) * 0.5 * ln 3 - L, with L the unweighted log-likelihood.
  double L = 0;
  for (double x : {0.0, 1.0, 4.0}) L += log_density(&x, p.sub(0), 1);
  // The penalty is 2 * 0.5 * ln 3 = ln 3. The logarithm takes the 3 data values and not the weight
  // sum 4, so weights influence the result only through the fitted parameters.
  EXPECT_NEAR(r, std::log(3.0) - L, 1e-12);
}

TEST(RefineClusters, NoSubclassesReturnsZeroAndLeavesMembership) {
  Prepared p(1, {{0}, {1}}, {1, 1}, 1);
  p.cls()->data.membership[0][0] = 0.25;
  // The marker 0.25 is written while the class still has its subclass; the subclass is then
  // removed. Refinement must notice that there is nothing to fit and return before it touches the
  // membership table.
  I_DeallocSubSig(p.cls());
  EXPECT_EQ(refine_clusters(context(), p.cls(), 1, 0.0, kFull), 0.0);
  EXPECT_EQ(p.cls()->data.membership[0][0], 0.25);
}

// Every sample is given wholly to subclass 0, so subclass 1 has a count of 0. Dividing its sums by
// that count would produce not-a-number, so it must keep its old mean and covariance while N and
// pi fall to 0.
TEST(Reestimate, EmptySubclassKeepsItsParametersWithoutNotANumber) {
  Prepared p(1, {{0}, {1}, {2}}, {1, 1, 1}, 2);
  seed(context(), p.cls(), 1, 0.1, kFull);
  // A value no sample has, so a mean recomputed from the data could not be mistaken for the kept
  // one.
  p.sub(1)->means[0] = 9;
  for (int s = 0; s < 3; s++) {
    p.cls()->data.membership[s][0] = 1;
    p.cls()->data.membership[s][1] = 0;
  }
  const double covar_before = p.sub(1)->covar[0][0];
  reestimate(context(), p.cls(), 1, 0.1, kFull);
  EXPECT_EQ(p.sub(1)->N, 0.0);
  EXPECT_EQ(p.sub(1)->pi, 0.0);
  EXPECT_EQ(p.sub(1)->means[0], 9.0);
  EXPECT_EQ(p.sub(1)->covar[0][0], covar_before);
  EXPECT_TRUE(std::isfinite(p.sub(1)->log_const));
  EXPECT_EQ(p.sub(0)->pi, 1.0);
  EXPECT_DOUBLE_EQ(p.sub(0)->means[0], 1.0);
}

// ---------------------------------------------------------------------------------------------
// Merging

// The merge distance of subclasses a and b of C, their merge formed in subclass m:
// (N_a * log_const_a + N_b * log_const_b) - N_m * log_const_m.
double merge_distance(ClassSig *C, int a, int b, int m, int nbands) {
  // Subclass m is scratch space: its previous contents are lost, and it must lie within the class
  // so that the next call gives it constants too.
  add_SubSigs(&C->subsigs[a], &C->subsigs[b], &C->subsigs[m], nbands);
  // This has to follow the merge, since it derives the log_const of m from the merged covariance.
  // It works on the whole class, so a and b are brought up to date as well.
  compute_constants(context(), C, nbands);
  const SubSig *sa = &C->subsigs[a], *sb = &C->subsigs[b], *sm = &C->subsigs[m];
  return (sa->N * sa->log_const + sb->N * sb->log_const) - sm->N * sm->log_const;
}

// Sets only the primary parameters. The inverse and log_const are stale afterwards, so a caller
// that needs them runs compute_constants next.
void set_one_band(SubSig *s, double N, double pi, double mean, double var) {
  s->N = N;
  s->pi = pi;
  s->means[0] = mean;
  s->covar[0][0] = var;
}

// Two one-band subclasses with means 0 and 2 and variance 1 merge to mean 1 and variance 2, with
// their counts and weights added; two with zero counts merge with equal weights, at distance 0.
TEST(Merge, OneBandPairs) {
  // In the worked example the merged variance is 1 + 0.25 * 2 * 2 = 2. The ln(2 pi) parts cancel
  // in the distance, leaving 2 * 0.5 * ln 2 = ln 2. With zero counts each term is multiplied by 0,
  // so the distance must be exactly 0 and the tolerance is 0.
  const struct {
    const char *what;
    double N0, pi0, N1, pi1;
    double N, pi, distance, tolerance;
  } cases[] = {
      {"worked example", 1, 0.25, 1, 0.5, 2.0, 0.75, std::log(2.0), 1e-12},
      {"zero counts", 0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Prepared p(1, {}, {}, 3);
    set_one_band(p.sub(0), c.N0, c.pi0, 0, 1);
    set_one_band(p.sub(1), c.N1, c.pi1, 2, 1);
    compute_constants(context(), p.cls(), 1);
    add_SubSigs(p.sub(0), p.sub(1), p.sub(2), 1);
    EXPECT_EQ(p.sub(2)->means[0], 1.0);
    EXPECT_EQ(p.sub(2)->covar[0][0], 2.0);
    EXPECT_EQ(p.sub(2)->pi, c.pi);
    EXPECT_EQ(p.sub(2)->N, c.N);
    EXPECT_NEAR(merge_distance(p.cls(), 0, 1, 2, 1), c.distance, c.tolerance);
  }
}

TEST(Merge, DiagonalInputsGiveOffDiagonalMergedTerm) {
  Prepared p(2, {}, {}, 3);
  SubSig *a = p.sub(0), *b = p.sub(1);
  // Counts 1 and 3 give merge weights 0.25 and 0.75. The pi values stay unset because the merged
  // mean and covariance are weighted by N.
  a->N = 1;
  b->N = 3;
  a->covar[0][0] = a->covar[1][1] = b->covar[0][0] = b->covar[1][1] = 1;
  b->means[0] = 2;   // delta 2 in band 0
  b->means[1] = -4;  // delta -4 in band 1
  add_SubSigs(a, b, p.sub(2), 2);
  // The spread between the means adds 0.25 * 0.75 * 2 * -4 = -1.5 off the diagonal, although both
  // inputs are diagonal. A merge alone therefore does not keep a diagonal model diagonal.
  EXPECT_DOUBLE_EQ(p.sub(2)->covar[0][1], 0.25 * 0.75 * 2 * -4);
  EXPECT_EQ(p.sub(2)->covar[1][0], p.sub(2)->covar[0][1]);
}

// With equal means the between-means term is zero and the equal weights of 0.5 return the shared
// values exactly. The counts and the pi values still add up, to 10 and 1.
TEST(Merge, EqualComponentsMergeToThemselvesAtZeroDistance) {
  Prepared p(2, {}, {}, 3);
  for (int k = 0; k < 2; k++) {
    SubSig *s = p.sub(k);
    s->N = 5;
    s->pi = 0.5;
    s->means[0] = 1;
    s->means[1] = -2;
    s->covar[0][0] = 2;
    s->covar[1][1] = 3;
    s->covar[0][1] = s->covar[1][0] = 0.5;
  }
  compute_constants(context(), p.cls(), 2);
  add_SubSigs(p.sub(0), p.sub(1), p.sub(2), 2);
  EXPECT_EQ(p.sub(2)->means[1], -2.0);
  EXPECT_EQ(p.sub(2)->covar[0][1], 0.5);
  EXPECT_EQ(p.sub(2)->pi, 1.0);
  EXPECT_EQ(p.sub(2)->N, 10.0);
  EXPECT_NEAR(merge_distance(p.cls(), 0, 1, 2, 2), 0.0, 1e-12);
}

TEST(ReduceOrder, MergesTheClosestPairAndKeepsTheOrder) {
  // With equal counts of 1 and variances of 1 the distance is ln(1 + 0.25 * delta^2), so the
  // nearest means merge. The result takes the place of the lower index, and subclasses after the
  // higher index move down by one: in the first row 30 goes from index 3 to index 2.
  struct {
    const char *what;
    std::vector<double> means;
    int min_i, min_j;
    std::vector<double> after;
  } cases[] = {
      {"closest pair in the middle", {0, 10, 10.5, 30}, 1, 2, {0, 10.25, 30}},
      {"last index merged: nothing moves", {0, 20, 40, 40.5}, 2, 3, {0, 20, 40.25}},
      // (0,1) and (2,3) are equally far: the earlier pair wins.
      {"tie", {0, 1, 5, 6}, 0, 1, {0.5, 5, 6}},
      {"two subclasses", {0, 3}, 0, 1, {1.5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.means.size());
    Prepared p(1, {}, {}, n);
    for (int k = 0; k < n; k++) set_one_band(p.sub(k), 1, 1, c.means[static_cast<size_t>(k)], 1);
    compute_constants(context(), p.cls(), 1);
    // Turns the equal weights of 1 into 1/n each, which is why the merged subclass is expected to
    // hold 2/n.
    normalize_pi(p.cls());
    int min_i = -1, min_j = -1;
    reduce_order(context(), p.cls(), 1, &min_i, &min_j);
    EXPECT_EQ(min_i, c.min_i);
    EXPECT_EQ(min_j, c.min_j);
    ASSERT_EQ(p.cls()->nsubclasses, n - 1);
    for (int k = 0; k < n - 1; k++) EXPECT_EQ(p.sub(k)->means[0], c.after[static_cast<size_t>(k)]);
    EXPECT_EQ(p.sub(c.min_i)->N, 2.0);
    EXPECT_DOUBLE_EQ(p.sub(c.min_i)->pi, 2.0 / n);
    // Constants were recomputed for the merged variance 1 + 0.25 * delta^2.
    const double delta =
        c.means[static_cast<size_t>(c.min_j)] - c.means[static_cast<size_t>(c.min_i)];
    // For means 10 and 10.5 the merged variance is 1 + 0.25 * 0.25 = 1.0625. A stale inverse would
    // still be 1.
    EXPECT_DOUBLE_EQ(p.sub(c.min_i)->covar_inv[0][0], 1.0 / (1 + 0.25 * delta * delta));
  }
}

TEST(ReduceOrder, OneSubclassIsLeftAlone) {
  Prepared p(1, {}, {}, 1);
  set_one_band(p.sub(0), 1, 1, 4, 1);
  // Two different markers show that neither output is written when there is no pair to merge, so a
  // caller cannot rely on them being set.
  int min_i = -7, min_j = -8;
  reduce_order(context(), p.cls(), 1, &min_i, &min_j);
  EXPECT_EQ(p.cls()->nsubclasses, 1);
  EXPECT_EQ(p.sub(0)->means[0], 4.0);
  EXPECT_EQ(min_i, -7);
  EXPECT_EQ(min_j, -8);
}

// ---------------------------------------------------------------------------------------------
// The driver

TEST(Subcluster, LowersTooManySubclassesWithBothMessages) {
  // The bounds agree with (nsamples * nbands + 1) / p - 1 in whole numbers, where p is 1 + nbands
  // plus the covariance entries kept. The first row has p = 1 + 4 + 10 = 15 and 401 / 15 = 26, so
  // the bound is 25. The accepted count is half the bound, rounded down: 12.
  struct {
    int nbands, nsamples, full, nstart, bound, accepted;
  } cases[] = {
      {4, 100, 1, 13, 25, 12},
      {4, 100, 0, 22, 43, 21},
      {3, 13, 1, 2, 3, 1},
      {3, 23, 1, 4, 6, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nbands << " bands, " << c.nsamples << " samples");
    // Starts one subclass above the accepted count, in class 1, so that the message has to show
    // the index of the class being estimated and not a fixed 0.
    Prepared p(c.nbands, uniform_samples(c.nsamples, c.nbands, 5),
               std::vector<double>(static_cast<size_t>(c.nsamples), 1.0), c.nstart, 1);
    int max = -1;
    CaptureStderr();
    // The desired count equals the accepted one, so no merging follows and the final count shows
    // the lowering alone.
    EXPECT_EQ(p.run(c.accepted, c.full, 0.01, &max), -2);
    EXPECT_EQ(GetCapturedStderr(),
              "Too many subclasses for class index 1\n"
              "         number of subclasses set to " +
                  std::to_string(c.accepted) + "\n\n");
    EXPECT_EQ(max, c.bound);
    EXPECT_EQ(p.cls()->nsubclasses, c.accepted);

    // At the cap nothing is lowered, and the bound is still written.
    Prepared q(c.nbands, uniform_samples(c.nsamples, c.nbands, 5),
               std::vector<double>(static_cast<size_t>(c.nsamples), 1.0), c.accepted);
    // Reset so that the value left by the first run cannot pass for one written by the second.
    max = -1;
    CaptureStderr();
    EXPECT_EQ(q.run(c.accepted, c.full, 0.01, &max), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(max, c.bound);
  }
}

TEST(Subcluster, TooLittleDataEndsWithNoSubclasses) {
  // Nine samples of three bands give 28 / 10 = 2, less 1, a bound of 1. Half of that rounds down
  // to 0, so no subclass is left to estimate.
  Prepared p(3, uniform_samples(9, 3, 2), std::vector<double>(9, 1.0), 2);
  int max = 0;
  CaptureStderr();
  EXPECT_EQ(p.run(0, 1, 0.01, &max), -2);
  EXPECT_EQ(GetCapturedStderr(),
            "Too many subclasses for class index 0\n         number of subclasses set to 0\n\n");
  EXPECT_EQ(max, 1);
  EXPECT_EQ(p.cls()->nsubclasses, 0);
  EXPECT_EQ(p.cls()->subsigs, nullptr);
}

TEST(Subcluster, VerboseLevelTwoReportsEveryModelAndMerge) {
  const auto samples = blobs({{0, 0}, {8, 0}, {0, 8}}, 20, 1.0, 11);
  const std::vector<double> weights(samples.size(), 1.0);
  Prepared p(2, samples, weights, 3);
  // The level is a global that outlives this test, so it is put back to 0 at the end.
  clusterMessageVerboseLevel = 2;
  int max;
  CaptureStdout();
  p.run(0, 1, 0.01, &max);
  // Flushed while the capture is still active, so that text held in the stdio buffer ends up in
  // the captured output.
  std::fflush(stdout);
  const std::string out = GetCapturedStdout();
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // A desired count of 0 tries each order from 3 down to 1: three model lines with a merge line
  // between neighbours.
  ASSERT_EQ(got.size(), 5u) << out;
  const char *patterns[] = {"Subclasses = 3; Rissanen = ", "Combining Subclasses (",
                            "Subclasses = 2; Rissanen = ", "Combining Subclasses (",
                            "Subclasses = 1; Rissanen = "};
  // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
  // numbers after the prefix are left unchecked.
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(got[i].rfind(patterns[i], 0), 0u) << got[i];
  EXPECT_EQ(got[0].back(), ' ');  // "; " ends every model line

  clusterMessageVerboseLevel = 1;
  Prepared q(2, samples, weights, 3);
  CaptureStdout();
  q.run(0, 1, 0.01, &max);
  std::fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "");
  clusterMessageVerboseLevel = 0;
}

// Model lines of a verbose run: (subclasses, Rissanen value as printed).
std::vector<std::pair<int, double>> models(const std::string &out) {
  std::vector<std::pair<int, double>> result;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int k;
    double r;
    // The count is 2 only if both numbers were read, which passes over the merge lines. The values
    // carry just the printed digits, not the full precision of the run.
    if (std::sscanf(line.c_str(), "Subclasses = %d; Rissanen = %lf;", &k, &r) == 2)
      result.push_back({k, r});
  }
  return result;
}

// The run's return code is dropped here; tests that care about it call run directly. Resetting the
// level keeps later runs quiet.
std::string verbose_run(Prepared &p, int desired, int full, double floor, int *max) {
  clusterMessageVerboseLevel = 2;
  CaptureStdout();
  p.run(desired, full, floor, max);
  std::fflush(stdout);
  clusterMessageVerboseLevel = 0;
  return GetCapturedStdout();
}

TEST(Subcluster, AutomaticOrderKeepsTheSmallestRissanenValue) {
  // The seed also selects the model: seeds 1 to 4 give 2, 3, 1 and 2 bands, with full covariance
  // for the odd seeds and diagonal for the even ones.
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    const int nbands = 1 + static_cast<int>(seed % 3);
    Prepared p(nbands, uniform_samples(120, nbands, seed), std::vector<double>(120, 1.0), 6);
    int max;
    const auto printed = models(verbose_run(p, 0, static_cast<int>(seed % 2), 0.01, &max));
    ASSERT_FALSE(printed.empty());
    // The first of the smallest printed values: ties keep the model with more subclasses.
    size_t best = 0;
    for (size_t i = 1; i < printed.size(); i++)
      if (printed[i].second < printed[best].second) best = i;
    // The run goes on merging past the best order, so the driver has to bring back the parameters
    // of an earlier model rather than keep the last one.
    EXPECT_EQ(p.cls()->nsubclasses, printed[best].first) << "seed " << seed;
  }
}

TEST(Subcluster, FixedOrderKeepsTheRequestedCount) {
  const auto samples = uniform_samples(80, 2, 9);
  const std::vector<double> weights(80, 1.0);
  {
    Prepared p(2, samples, weights, 5);
    int max;
    const std::string out = verbose_run(p, 2, 1, 0.01, &max);
    EXPECT_EQ(p.cls()->nsubclasses, 2);
    EXPECT_EQ(models(out).size(), 4u) << out;  // 5, then three merges
  }
  // A request equal to or above the starting count leads to no merge: the driver lowers the order
  // but never splits subclasses to raise it.
  for (int desired : {5, 7}) {
    Prepared p(2, samples, weights, 5);
    int max;
    const std::string out = verbose_run(p, desired, 1, 0.01, &max);
    EXPECT_EQ(p.cls()->nsubclasses, 5);
    EXPECT_EQ(models(out).size(), 1u) << out;
  }
  {
    // Automatic selection with one starting subclass has nothing to merge and keeps that single
    // model.
    Prepared p(2, samples, weights, 1);
    int max;
    EXPECT_EQ(p.run(0, 1, 0.01, &max), 0);
    ASSERT_EQ(p.cls()->nsubclasses, 1);
    EXPECT_EQ(p.sub(0)->pi, 1.0);
  }
}

TEST(Subcluster, ThreeSeparatedBlobsAreFoundFromTenSubclasses) {
  for (int nbands = 2; nbands <= 4; nbands++) {
    SCOPED_TRACE(nbands);
    std::vector<std::vector<double>> centres(3,
                                             std::vector<double>(static_cast<size_t>(nbands), 0));
    centres[1][0] = 20;
    centres[2][1] = -20;
    Prepared p(nbands, blobs(centres, 60, 1.0, 100u + static_cast<unsigned>(nbands)),
               std::vector<double>(180, 1.0), 10);
    int max;
    EXPECT_EQ(p.run(0, 1, 0.001, &max), 0);
    ASSERT_EQ(p.cls()->nsubclasses, 3);
    for (const auto &c : centres) {
      // Centres lie at least 20 apart, so a mean within 0.5 of one cannot also match another.
      // Exactly one match per centre, with three subclasses in all, pairs them one to one.
      int found = 0;
      for (int k = 0; k < 3; k++) {
        double d2 = 0;
        for (int i = 0; i < nbands; i++) {
          const double d = p.sub(k)->means[i] - c[static_cast<size_t>(i)];
          d2 += d * d;
        }
        // 60 samples of unit spread: the mean is within a few tenths of the centre.
        if (d2 < 0.5 * 0.5) found++;
      }
      EXPECT_EQ(found, 1);
    }
  }
}

TEST(Subcluster, ScalingWeightsByAPowerOfTwoScalesOnlyTheCounts) {
  const auto samples = uniform_samples(90, 3, 21);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(0.5, 3.0);
  std::vector<double> weights, scaled;
  for (size_t s = 0; s < samples.size(); s++) {
    weights.push_back(u(rng));
    // Multiplying by 8 changes only the exponent of a double, so weighted sums round the same way
    // and ratios such as means and pi come out with identical bits. A factor such as 10 would
    // introduce rounding of its own.
    scaled.push_back(weights.back() * 8);
  }
  for (int full : {1, 0}) {
    Prepared a(3, samples, weights, 4), b(3, samples, scaled, 4);
    int max;
    const std::string out_a = verbose_run(a, 0, full, 0.01, &max);
    const std::string out_b = verbose_run(b, 0, full, 0.01, &max);
    EXPECT_EQ(out_a, out_b);  // Rissanen values and merges identical
    ASSERT_EQ(a.cls()->nsubclasses, b.cls()->nsubclasses);
    for (int k = 0; k < a.cls()->nsubclasses; k++) {
      const SubSig *x = a.sub(k), *y = b.sub(k);
      // N is the one field that is not a ratio of weighted sums. Scaling it by 8 is exact, so it
      // can still be compared as text.
      EXPECT_EQ(hex(x->N * 8), hex(y->N));
      EXPECT_EQ(hex(x->pi), hex(y->pi));
      EXPECT_EQ(hex(x->log_const), hex(y->log_const));
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(hex(x->means[i]), hex(y->means[i]));
        for (int j = 0; j < 3; j++) {
          EXPECT_EQ(hex(x->covar[i][j]), hex(y->covar[i][j]));
          // In the diagonal model the off-diagonal entries must still be zero at the end, even
          // after merges that could have introduced them.
          if (!full && i != j) {
            EXPECT_EQ(x->covar[i][j], 0.0);
          }
        }
      }
    }
  }
}

TEST(Subcluster, ZeroWeightClusterEndsWithoutNotANumber) {
  // A far cluster of zero-weight samples gets a subclass whose count is exactly 0.
  auto samples = blobs({{0, 0}, {4, 4}}, 20, 1.0, 3);
  std::vector<double> weights(samples.size(), 1.0);
  for (int s = 0; s < 20; s++) {
    // These samples come last, and the last of the four evenly spaced seeds falls among them. One
    // subclass therefore starts there and attracts samples that add nothing to its count.
    samples.push_back({1e6 + s, -1e6});
    weights.push_back(0.0);
  }
  Prepared p(2, samples, weights, 4);
  int max;
  EXPECT_EQ(p.run(0, 1, 0.01, &max), 0);
  ASSERT_GE(p.cls()->nsubclasses, 1);
  for (int k = 0; k < p.cls()->nsubclasses; k++) {
    EXPECT_TRUE(std::isfinite(p.sub(k)->log_const));
    EXPECT_TRUE(std::isfinite(p.sub(k)->means[0]));
    EXPECT_TRUE(std::isfinite(p.sub(k)->covar[1][1]));
  }
}

TEST(Subcluster, RejectsCallsItCannotRun) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each row breaks one condition and keeps the other arguments valid, so a rejection can be
  // traced to the condition it names. The index column goes to the driver only; the prepared set
  // has a single class, number 0.
  struct {
    const char *what;
    int nbands, nsamples, index, desired;
    double weight_sum;
  } cases[] = {
      {"class index past the end", 2, 10, 1, 0, 10},
      {"negative class index", 2, 10, -1, 0, 10},
      {"no bands", 0, 10, 0, 0, 10},
      {"no samples", 2, 0, 0, 0, 10},
      {"negative desired count", 2, 10, 0, -1, 10},
      {"zero weight sum", 2, 10, 0, 0, 0},
      {"negative weight sum", 2, 10, 0, 0, -3},
      {"infinite weight sum", 2, 10, 0, 0, inf},
      {"not-a-number weight sum", 2, 10, 0, 0, std::nan("")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Prepared p(c.nbands, uniform_samples(c.nsamples, c.nbands, 1),
               std::vector<double>(static_cast<size_t>(c.nsamples), 1.0), 2);
    // Overwrites the sum set up by the constructor. The row without samples gets 10 here, so it is
    // not rejected merely for a zero sum.
    p.cls()->data.weight_sum = c.weight_sum;
    int max = 1234;
    CaptureStderr();
    EXPECT_EQ(subcluster(&p.set, c.index, c.desired, 1, 0.01, &max), SUBCLUSTER_REJECTED);
    EXPECT_NE(GetCapturedStderr().find("subcluster: "), std::string::npos);
    // A rejected call leaves its output and the class as they were: the marker 1234 and both
    // starting subclasses survive.
    EXPECT_EQ(max, 1234);
    EXPECT_EQ(p.cls()->nsubclasses, 2);
  }
  CaptureStderr();
  EXPECT_EQ(subcluster(nullptr, 0, 0, 1, 0.01, nullptr), SUBCLUSTER_REJECTED);
  // The text is discarded, but the call is needed: it ends the capture and gives standard error
  // back.
  GetCapturedStderr();
}

TEST(Subcluster, LargerBandCountThanAnEarlierCallGrowsTheWorkspaces) {
  // Each test runs in a fresh process: the first call here fixes the module's workspaces.
  Prepared small(1, uniform_samples(60, 1, 6), std::vector<double>(60, 1.0), 3);
  int max;
  small.run(0, 1, 0.01, &max);
  std::string first;
  for (int round = 0; round < 2; round++) {
    // The set is rebuilt in each round, so only the workspaces carry over. Round 0 runs just after
    // the one-band call, round 1 with workspaces already large enough.
    Prepared big(5, uniform_samples(200, 5, 7), std::vector<double>(200, 1.0), 4);
    big.run(0, 1, 0.01, &max);
    std::string text;
    for (int k = 0; k < big.cls()->nsubclasses; k++)
      for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) text += hex(big.sub(k)->covar_inv[i][j]) + " ";
    if (round == 0)
      first = text;
    else
      EXPECT_EQ(text, first);  // the grown workspaces give what fresh ones give
  }
}

// ---------------------------------------------------------------------------------------------
// Reference runs of an independent implementation, bit for bit

using gmmsig::test::read_file;

// One reference case, prepared as the case file says (see tests/data/estimation/README.md).
struct ReferenceCase {
  SigSet set;
  int nbands = 0, nsamples = 0, class_index = 0, start = 0, desired = 0, full = 0, verbose = 0;
  double cov_floor = 0, weight_sum = 0;
  std::string expected, out, err;  // result text without pass counts, the two streams
  long passes = -1;                // re-estimations in the whole call
  bool loaded = false;

  explicit ReferenceCase(const std::string &base) {
    // This comes before the file is opened because the constructor may return early, and the
    // destructor releases the set in that case too.
    I_InitSigSet(&set);
    std::ifstream in(base + ".case");
    if (!in) return;
    std::string key, word;
    while (in >> key && key != "samples") {
      if (key == "nbands")
        in >> nbands;
      else if (key == "nsamples")
        in >> nsamples;
      else if (key == "class_index")
        in >> class_index;
      else if (key == "start_nsubclasses")
        in >> start;
      else if (key == "desired_nsubclasses")
        in >> desired;
      else if (key == "full_covariance")
        in >> full;
      else if (key == "verbose")
        in >> verbose;
      else if (key == "cov_floor" || key == "weight_sum") {
        in >> word;
        (key == "cov_floor" ? cov_floor : weight_sum) = std::strtod(word.c_str(), nullptr);
      } else
        in >> word;
    }
    I_SigSetNBands(&set, nbands);
    for (int c = 0; c <= class_index; c++) I_NewClassSig(&set);
    for (int k = 0; k < start; k++) I_NewSubSig(&set, cls());
    ClassData *data = I_AllocClassData(&set, cls(), nsamples);
    for (int s = 0; s < nsamples; s++) {
      in >> word;
      // Read as a word and converted by strtod, which accepts hexadecimal floating-point text;
      // reading such text straight into a double with >> is not dependable.
      data->weights[s] = std::strtod(word.c_str(), nullptr);
      for (int i = 0; i < nbands; i++) {
        in >> word;
        data->samples[s][i] = std::strtod(word.c_str(), nullptr);
      }
    }
    // The closing word guards against a cut-off file or a wrong sample count. If it is not found,
    // loaded stays false and the test stops at its first assertion.
    if (!(in >> word && word == "end")) return;
    // Taken from the case file and not added up again, so that the driver receives exactly the
    // recorded bits.
    data->weight_sum = weight_sum;
    // Pass counts are informative only; every other line must match.
    std::istringstream expected_lines(read_file(base + ".expected"));
    std::string line;
    // A line "passes 12" is stored as the number 12 and left out of the text, "refine_passes"
    // lines are dropped, and the rest is kept with its newline for comparison as one string.
    while (std::getline(expected_lines, line))
      if (line.rfind("passes ", 0) == 0)
        passes = std::stol(line.substr(7));
      else if (line.rfind("refine_passes ", 0) != 0)
        expected += line + "\n";
    out = read_file(base + ".stdout");
    err = read_file(base + ".stderr");
    loaded = true;
  }
  ~ReferenceCase() { I_DeallocSigSet(&set); }
  ReferenceCase(const ReferenceCase &) = delete;
  ReferenceCase &operator=(const ReferenceCase &) = delete;

  ClassSig *cls() { return &set.classes[class_index]; }

  // The result in the form of the .expected file.
  std::string describe(int result, int max) {
    const ClassSig *C = cls();
    std::ostringstream got;
    // Labels, spaces and field order must match the .expected files character for character,
    // because the whole text is compared at once. A change here means changing those files as
    // well.
    got << "result " << result << "\nmax_nsubclasses " << max << "\nnsubclasses " << C->nsubclasses
        << "\n";
    for (int k = 0; k < C->nsubclasses; k++) {
      const SubSig &s = C->subsigs[k];
      got << "subclass " << k << "\nN " << hex(s.N) << "\npi " << hex(s.pi) << "\nlog_const "
          << hex(s.log_const) << "\nused " << s.used << "\nmeans";
      for (int i = 0; i < nbands; i++) got << " " << hex(s.means[i]);
      got << "\ncovar";
      for (int i = 0; i < nbands; i++)
        for (int j = 0; j < nbands; j++) got << " " << hex(s.covar[i][j]);
      got << "\ncovar_inv";
      for (int i = 0; i < nbands; i++)
        for (int j = 0; j < nbands; j++) got << " " << hex(s.covar_inv[i][j]);
      got << "\n";
    }
    got << "end\n";
    return got.str();
  }
};

class Reference : public testing::TestWithParam<const char *> {
 protected:
  std::string base() const { return std::string(GMMSIG_TEST_DATA) + "/estimation/" + GetParam(); }
};

TEST_P(Reference, ReproducesEveryBitAndMessage) {
  ReferenceCase r(base());
  ASSERT_TRUE(r.loaded) << base();
  clusterMessageVerboseLevel = r.verbose;
  // Stays -1 in the described result if the driver does not write the bound.
  int max = -1;
  CaptureStdout();
  CaptureStderr();
  const int result = subcluster(&r.set, r.class_index, r.desired, r.full, r.cov_floor, &max);
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
  clusterMessageVerboseLevel = 0;
  EXPECT_EQ(r.describe(result, max), r.expected);
  EXPECT_EQ(out, r.out);
  EXPECT_EQ(err, r.err);
}

// The user pointer is the string handed over at registration. The text is copied at once, so it
// need not outlive the call.
void append_text(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

// The same bits, texts and pass counts from an estimation context at every thread count, every
// step split among the threads however little data it has. Its texts arrive in print order: the
// lowered-count lines (standard error) come before any progress line (standard output).
TEST_P(Reference, EveryThreadCountGivesTheSameBitsTextsAndPasses) {
  for (int threads : {1, 2, 3, 8, 16}) {
    // Loaded afresh for each thread count, because an estimation overwrites the subclasses in the
    // set.
    ReferenceCase r(base());
    ASSERT_TRUE(r.loaded) << base();
    gmmsig_estimator *E = gmmsig_estimator_new();
    ASSERT_NE(E, nullptr);
    E->min_thread_work = 0;
    gmmsig_estimator_set_threads(E, threads);
    std::string texts;
    // The message level belongs to this context, so the global level is not touched here. The
    // string must live until the last estimation with E has finished.
    gmmsig_estimator_set_messages(E, r.verbose, append_text, &texts);
    int max = -1;
    const int result =
        gmmsig_estimate_class(E, &r.set, r.class_index, r.desired, r.full, r.cov_floor, &max);
    EXPECT_EQ(r.describe(result, max), r.expected) << threads << " threads";
    EXPECT_EQ(texts, r.err + r.out) << threads << " threads";
    // The field starts at -1, so a case whose .expected file has no "passes" line would fail here.
    EXPECT_EQ(E->passes, r.passes) << threads << " threads";
    gmmsig_estimator_free(E);
  }
}

// Each name stands for four files: .case, .expected, .stdout and .stderr. A new case needs all
// four and its name in this list, and both parameterised tests then run it.
INSTANTIATE_TEST_SUITE_P(Estimation, Reference,
                         testing::Values("ref_00", "ref_01", "ref_02", "ref_03", "ref_04", "ref_05",
                                         "ref_06", "ref_07", "ref_08", "ref_09"));

}  // namespace
