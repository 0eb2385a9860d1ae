// Preparation and class log-likelihood: closed forms and hand-worked mixtures as references, the
// warnings text for text, the treatment of degenerate subclasses, and calls from several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "classify/scoring.h"
#include "numerics/elementary/elementary.h"
#include "sig_test_util.h"
#include "sigset/sigset.h"

namespace {

const double log_two_pi = gmmsig_log(6.283185308);  // the stand-in for 2 pi, not M_PI

using gmmsig::test::Sub;

// A test set (not prepared) that scores one sample; entries the likelihood leaves alone stay 12345.
struct Set : gmmsig::test::Set {
  using gmmsig::test::Set::Set;
  std::vector<double> score(const std::vector<double> &x) const {
    std::vector<double> r(static_cast<size_t>(s.nclasses), 12345.0);
    ClassLogLikelihood(x.data(), r.data(), &s);
    return r;
  }
};

std::string prepare_capturing_stderr(Set &set) {
  testing::internal::CaptureStderr();
  ClassLogLikelihood_init(&set.s);
  return testing::internal::GetCapturedStderr();
}

// Log density of a 2-band Gaussian, from the closed-form inverse and determinant of a 2x2 matrix.
double log_density_2(const std::vector<double> &x, const Sub &d) {
  const double a = d.covar[0], b = d.covar[1], c = d.covar[3];
  const double det = a * c - b * b;
  const double d0 = x[0] - d.means[0], d1 = x[1] - d.means[1];
  const double q = (c * d0 * d0 - 2 * b * d0 * d1 + a * d1 * d1) / det;
  return -log_two_pi - 0.5 * gmmsig_log(det) - 0.5 * q;
}

TEST(Scoring, OneBandClosedForm) {
  const struct {
    double v, m, x;
  } cases[] = {{1.0, 0.0, 0.0}, {4.0, 1.0, 3.0}, {0.01, -2.0, -2.5}, {250.0, 100.0, 40.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE("v " + std::to_string(c.v));
    Set set(1, {{{1.0, {c.m}, {c.v}}}});
    EXPECT_EQ(prepare_capturing_stderr(set), "");
    EXPECT_EQ(set.sub(0, 0).log_const, -0.5 * log_two_pi - 0.5 * gmmsig_log(c.v));
    EXPECT_EQ(set.sub(0, 0).covar_inv[0][0], 1.0 / c.v);
    // 1e-13 is far below the 6.5e-11 by which 2 pi at full precision would shift the value.
    const double expected =
        -0.5 * log_two_pi - 0.5 * gmmsig_log(c.v) - 0.5 * (c.x - c.m) * (c.x - c.m) / c.v;
    EXPECT_NEAR(set.score({c.x})[0], expected, 1e-13 * (1.0 + std::fabs(expected)));
  }
}

TEST(Scoring, TwoBandMixtureAgainstClosedForm) {
  const Sub a{0.3, {0.0, 1.0}, {2.0, 0.5, 0.5, 1.0}};
  const Sub b{0.7, {3.0, -1.0}, {1.0, -0.3, -0.3, 0.5}};
  Set set(2, {{a, b}, {b}});
  EXPECT_EQ(prepare_capturing_stderr(set), "");
  EXPECT_EQ(set.sub(1, 0).log_const, set.sub(0, 1).log_const);
  for (const std::vector<double> &x :
       {std::vector<double>{0.0, 1.0}, {1.5, 0.0}, {3.0, -1.0}, {-4.0, 6.0}}) {
    const double expected =
        gmmsig_log(0.3 * gmmsig_exp(log_density_2(x, a)) + 0.7 * gmmsig_exp(log_density_2(x, b)));
    const std::vector<double> r = set.score(x);
    EXPECT_NEAR(r[0], expected, 1e-12 * (1.0 + std::fabs(expected)));
    EXPECT_NEAR(r[1], log_density_2(x, b), 1e-12 * (1.0 + std::fabs(r[1])));
  }
}

TEST(Scoring, ClassShapesAndWeights) {
  const Sub unit{0.5, {1.0, 2.0}, {1.0, 0.0, 0.0, 1.0}};
  Sub unweighted = unit;
  unweighted.pi = 0.0;
  Sub far = unit;
  far.means = {40.0, -30.0};
  far.pi = 0.0;
  Set set(2, {
                 {unit},             // one subclass, pi 0.5: no ln 0.5
                 {unit, unit},       // two identical halves: the density of either
                 {unweighted, far},  // every weight 0
                 {},                 // no subclasses
                 {unweighted},       // one subclass of weight 0: pi is not applied
             });
  set.s.classes[4].used = 0;  // classes not in use are scored like the others
  set.sub(4, 0).used = 0;
  ClassLogLikelihood_init(&set.s);
  EXPECT_EQ(set.sub(4, 0).log_const, -log_two_pi);

  const std::vector<double> x{2.0, 4.0};  // squared distance 5
  const double density = -log_two_pi - 2.5;
  const std::vector<double> r = set.score(x);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_DOUBLE_EQ(r[0], density);
  EXPECT_EQ(r[1], r[0]);
  EXPECT_EQ(r[2], -INFINITY);
  EXPECT_EQ(r[3], -INFINITY);
  EXPECT_EQ(r[4], r[0]);
}

TEST(Scoring, LogConstIsAccumulatedEigenvalueByEigenvalue) {
  // Powers of two have exact eigenvalues; for these three the running sum differs in its last bit
  // from subtracting half of one sum of logarithms.
  const double e[3] = {0.015625, 0.03125, 4.0};
  Set set(3, {{{1.0, {0, 0, 0}, {e[0], 0, 0, 0, e[1], 0, 0, 0, e[2]}}}});
  ClassLogLikelihood_init(&set.s);
  double running = (-3 * 0.5) * log_two_pi;
  for (double v : e) running = gmmsig_log(v) * (-0.5) + running;
  const double sum_first =
      (-3 * 0.5) * log_two_pi - 0.5 * (gmmsig_log(e[0]) + gmmsig_log(e[1]) + gmmsig_log(e[2]));
  ASSERT_NE(running, sum_first);
  EXPECT_EQ(set.sub(0, 0).log_const, running);
}

TEST(Scoring, NonsymmetricCovarianceWarnsTwiceAndKeepsBothValues) {
  const Sub good{1.0, {0, 0}, {1, 0, 0, 1}};
  const Sub skew{1.0, {0, 0}, {2, 1, 2, 3}};
  Set set(2, {{good}, {skew, good}});
  EXPECT_EQ(prepare_capturing_stderr(set),
            "\nWarning: nonsymetric covariance for class 2 Subclass 1\n"
            "\nWarning: nonsymetric covariance for class 2 Subclass 1\n");
  const SubSig &k = set.sub(1, 0);
  EXPECT_EQ(k.covar[0][1], 1.0);
  EXPECT_EQ(k.covar[1][0], 2.0);
  // covar_inv is the inverse of the matrix holding both values: 1/4 [[3, -1], [-2, 2]].
  EXPECT_DOUBLE_EQ(k.covar_inv[0][0], 0.75);
  EXPECT_DOUBLE_EQ(k.covar_inv[0][1], -0.25);
  EXPECT_DOUBLE_EQ(k.covar_inv[1][0], -0.5);
  EXPECT_DOUBLE_EQ(k.covar_inv[1][1], 0.5);
  // No eigenvalues exist for it here, so neither its constant nor its class looks valid.
  EXPECT_TRUE(std::isnan(k.log_const));
  const std::vector<double> r = set.score({0.5, 0.5});
  EXPECT_FALSE(std::isnan(r[0]));
  EXPECT_TRUE(std::isnan(r[1]));
}

TEST(Scoring, DegenerateCovariancesWarnAndScoreNotANumber) {
  const struct {
    const char *name;
    int nbands;
    std::vector<double> covar;
    const char *warnings;  // for a subclass at class 1, subclass 2
    double log_const;      // +inf, or not a number
  } cases[] = {
      {"two negative eigenvalues",
       3,
       {-1, 0, 0, 0, 3, 0, 0, 0, -2},
       "Warning: nonpositive eigenvalues for class 1Subclass 2\n"
       "Warning: nonpositive eigenvalues for class 1Subclass 2\n",
       std::nan("")},
      {"a zero eigenvalue",
       2,
       {0, 0, 0, 1},
       "Warning: nonpositive eigenvalues for class 1Subclass 2\n",
       INFINITY},
      {"not a number",
       2,
       {1, 0, 0, std::nan("")},
       "\nWarning: nonsymetric covariance for class 1 Subclass 2\n",
       std::nan("")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> zero(static_cast<size_t>(c.nbands), 0.0);
    std::vector<double> identity(static_cast<size_t>(c.nbands * c.nbands), 0.0);
    for (int i = 0; i < c.nbands; i++) identity[static_cast<size_t>(i * c.nbands + i)] = 1.0;
    Set set(c.nbands, {{{0.5, zero, identity}, {0.5, zero, c.covar}}});
    EXPECT_EQ(prepare_capturing_stderr(set), c.warnings);
    const double lc = set.sub(0, 1).log_const;
    if (std::isnan(c.log_const))
      EXPECT_TRUE(std::isnan(lc)) << lc;
    else
      EXPECT_EQ(lc, c.log_const);
    EXPECT_TRUE(std::isnan(set.score(zero)[0]));
  }
}

TEST(Scoring, SampleFarOutGivesMinusInfinityNotNotANumber) {
  const Sub a{0.5, {0}, {1}};
  const Sub b{0.5, {1}, {2}};
  Set set(1, {{a, b}, {a}});
  ClassLogLikelihood_init(&set.s);
  // The squared distance overflows, so both subclass log densities are -inf: the mixture's density
  // is 0 just as the single subclass's is.
  std::vector<double> r = set.score({1e200});
  EXPECT_EQ(r[0], -INFINITY);
  EXPECT_EQ(r[1], -INFINITY);
  // ...but a subclass that is not a number still spoils its class.
  set.sub(0, 1).log_const = std::nan("");
  EXPECT_TRUE(std::isnan(set.score({1e200})[0]));
}

TEST(Scoring, ZeroBands) {
  Set set(0, {{{1.0, {}, {}}}, {{0.25, {}, {}}, {0.25, {}, {}}}});
  EXPECT_EQ(prepare_capturing_stderr(set), "");
  EXPECT_EQ(set.sub(0, 0).log_const, 0.0);
  const std::vector<double> r = set.score({});
  EXPECT_EQ(r[0], 0.0);
  EXPECT_EQ(r[1], gmmsig_log(0.5));
}

TEST(Scoring, PreparingAgainGivesTheSameAndThreadsAgreeWithOneCall) {
  const Sub a{0.4, {0, 1, 2}, {2, 0.3, 0.1, 0.3, 1, 0.2, 0.1, 0.2, 3}};
  const Sub b{0.6, {2, 0, -1}, {1, -0.2, 0, -0.2, 2, 0.4, 0, 0.4, 1.5}};
  Set set(3, {{a, b}, {b}, {a, b, a}});
  ClassLogLikelihood_init(&set.s);
  const double first_const = set.sub(2, 1).log_const;
  const double first_inv = set.sub(2, 1).covar_inv[1][2];
  set.sub(2, 1).covar_inv[1][2] = 99.0;
  ClassLogLikelihood_init(&set.s);
  EXPECT_EQ(set.sub(2, 1).log_const, first_const);
  EXPECT_EQ(set.sub(2, 1).covar_inv[1][2], first_inv);

  std::vector<std::vector<double>> samples;
  for (int i = 0; i < 64; i++) samples.push_back({0.1 * i, 2.0 - 0.05 * i, std::sin(i)});
  std::vector<std::vector<double>> serial;
  for (const auto &x : samples) serial.push_back(set.score(x));

  std::vector<std::vector<std::vector<double>>> parallel(4);
  std::vector<std::thread> threads;
  for (auto &out : parallel)
    threads.emplace_back([&set, &samples, &out] {
      for (int round = 0; round < 20; round++)
        for (const auto &x : samples) out.push_back(set.score(x));
    });
  for (auto &t : threads) t.join();
  for (const auto &out : parallel)
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], serial[i % samples.size()]);
}

}  // namespace

// Defined in scoring_c_header.c, compiled as C.
extern "C" int scoring_c_header_check(void);

TEST(Scoring, HeaderCompilesAsC) { EXPECT_EQ(scoring_c_header_check(), 1); }
