// Classification decisions: posteriors against hand-worked values (priors, not-a-number, infinite
// classes), the weighted most probable component, distances and chi-square points of the rejection
// test, and the class,prior table read and written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "classify/scoring.h"
#include "application/decision/decision.h"
#include "sig_test_util.h"
#include "sigset/sigfile.h"
#include "sigset/sigset.h"

// The function is defined in a file compiled as C, so it needs C linkage here; with a C++ mangled
// name the program would not link. It returns nonzero when both of its calls give the expected
// values.
extern "C" int decision_c_header_check(void);

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using gmmsig::test::Sub;

// A test set prepared for scoring; class c has number 10 * (c + 1).
struct Set : gmmsig::test::Set {
  // The base constructor fills the set first, then ClassLogLikelihood_init prepares it for
  // scoring. The order matters, because the tests read derived values such as log_const, which
  // depend on the finished covariances.
  Set(int nbands, const std::vector<std::vector<Sub>> &classes,
      const std::vector<std::string> &titles = {})
      : gmmsig::test::Set(nbands, classes, titles) {
    ClassLogLikelihood_init(&s);
  }
  std::vector<double> score(const std::vector<double> &x) const {
    // ClassLogLikelihood writes one value per class, so the array is sized by the set's class
    // count and not by its bands or subclasses.
    std::vector<double> r(static_cast<size_t>(s.nclasses));
    ClassLogLikelihood(x.data(), r.data(), &s);
    return r;
  }
};

// Message callback for the library calls; user must point to a std::string. It appends and does
// not replace, so a string passed to two failing calls holds both messages one after the other.
void collect(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

TEST(Posteriors, HandWorkedCases) {
  const double e1 = std::exp(-1.0);
  const struct {
    const char *name;
    std::vector<double> loglik, priors;  // empty priors: equal
    int winner;
    std::vector<double> expected;
  } cases[] = {
      {"equal priors", {0.0, std::log(3.0)}, {}, 1, {0.25, 0.75}},
      {"priors alone decide", {-2.0, -2.0}, {3.0, 1.0}, 0, {0.75, 0.25}},
      {"priors overturn the likelihood",
       {0.0, -1.0},
       {1.0, 5.0},
       1,
       {1.0 / (1.0 + 5.0 * e1), 5.0 * e1 / (1.0 + 5.0 * e1)}},
      {"unnormalised priors",
       {0.0, -1.0},
       {0.1, 0.5},
       1,
       {1.0 / (1.0 + 5.0 * e1), 5.0 * e1 / (1.0 + 5.0 * e1)}},
      {"far below zero", {-1000.0, -1001.0}, {}, 0, {1.0 / (1.0 + e1), e1 / (1.0 + e1)}},
      {"not a number takes no share", {kNaN, 0.0, 0.0}, {}, 1, {0.0, 0.5, 0.5}},
      {"-inf takes no share", {-kInf, -3.0}, {}, 1, {0.0, 1.0}},
      {"prior 0 never wins", {5.0, 0.0}, {0.0, 1.0}, 1, {0.0, 1.0}},
      {"+inf classes share by prior", {kInf, 0.0, kInf}, {1.0, 1.0, 3.0}, 0, {0.25, 0.0, 0.75}},
      {"+inf with prior 0 is out", {kInf, 0.0}, {0.0, 1.0}, 1, {0.0, 1.0}},
      {"nothing takes part", {-kInf, kNaN}, {}, -1, {0.0, 0.0}},
      {"tie goes to the first", {-1.0, -1.0}, {}, 0, {0.5, 0.5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.loglik.size());
    std::vector<double> post(c.loglik.size(), 99.0);
    int winner = 99;
    ASSERT_EQ(gmmsig_posteriors(c.loglik.data(), n, c.priors.empty() ? nullptr : c.priors.data(),
                                post.data(), &winner),
              GMMSIG_OK);
    EXPECT_EQ(winner, c.winner);
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(post[k], c.expected[k], 1e-15) << "class " << k;
      sum += post[k];
    }
    if (c.winner >= 0) {
      EXPECT_NEAR(sum, 1.0, 1e-15);
    }
  }
}

TEST(Posteriors, RefusesBadArguments) {
  const double ll[2] = {0.0, 0.0};
  // One pair for each kind of refusal: a negative prior, not-a-number, infinity, and priors that
  // are all 0 and so cannot be normalised.
  const std::vector<std::vector<double>> bad_priors = {
      {-1.0, 2.0}, {kNaN, 1.0}, {kInf, 1.0}, {0.0, 0.0}};
  // The 7s must survive every call below: a refused call leaves the caller's outputs as they were.
  double post[2] = {7.0, 7.0};
  int winner = 7;
  for (const auto &p : bad_priors) {
    EXPECT_EQ(gmmsig_check_priors(p.data(), 2), GMMSIG_REJECTED);
    EXPECT_EQ(gmmsig_posteriors(ll, 2, p.data(), post, &winner), GMMSIG_REJECTED);
  }
  EXPECT_EQ(gmmsig_posteriors(nullptr, 2, nullptr, post, &winner), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_posteriors(ll, 0, nullptr, post, &winner), GMMSIG_REJECTED);
  EXPECT_EQ(post[0], 7.0);
  EXPECT_EQ(winner, 7);
}

TEST(Distance, QuadraticFormAndLogDensity) {
  // covar [[2,1],[1,2]] has inverse [[2,-1],[-1,2]] / 3; d = (1,1) gives d'Ad = 2/3.
  Set set(2, {{{1.0, {1.0, 2.0}, {2.0, 1.0, 1.0, 2.0}}},
              {{0.5, {0.0, 0.0}, {4.0, 0.0, 0.0, 1.0}}, {0.5, {9.0, 9.0}, {1.0, 0.0, 0.0, 1.0}}}});
  const std::vector<double> x = {2.0, 3.0};
  EXPECT_NEAR(gmmsig_mahalanobis2(&set.s, 0, 0, x.data()), 2.0 / 3.0, 1e-15);
  // Diagonal (4, 1), offset (2, 3): 4/4 + 9/1.
  EXPECT_NEAR(gmmsig_mahalanobis2(&set.s, 1, 0, x.data()), 10.0, 1e-14);
  // A lone subclass's log density is its class's log-likelihood, bit for bit.
  EXPECT_EQ(gmmsig_subclass_loglik(&set.s, 0, 0, x.data()), set.score(x)[0]);
  // The log density is log_const minus half the squared distance: the distance is 2/3, hence the
  // 1/3 here.
  EXPECT_NEAR(gmmsig_subclass_loglik(&set.s, 0, 0, x.data()),
              set.s.classes[0].subsigs[0].log_const - 1.0 / 3.0, 1e-14);
  // Class 1 has subclasses 0 and 1 and the set has classes 0 and 1, so index 2 is one past the end
  // in both calls. The answer is not-a-number, which cannot be taken for a distance.
  EXPECT_TRUE(std::isnan(gmmsig_mahalanobis2(&set.s, 1, 2, x.data())));
  EXPECT_TRUE(std::isnan(gmmsig_mahalanobis2(&set.s, 2, 0, x.data())));
  EXPECT_TRUE(std::isnan(gmmsig_subclass_loglik(&set.s, 0, 0, nullptr)));
}

TEST(Component, WeightsDecideAndPositionsCountThroughClasses) {
  // One band, unit variances, means 0 and 4, weights 0.9 and 0.1. At 2.2 the second component is
  // denser, but with the weights the first is more probable: ln .9 - 2.42 > ln .1 - 1.62.
  Set set(
      1, {{{0.9, {0.0}, {1.0}}, {0.1, {4.0}, {1.0}}}, {{0.0, {2.2}, {1.0}}, {1.0, {30.0}, {1.0}}}});
  int c = 9, k = 9;
  EXPECT_EQ(
      gmmsig_most_probable_component(&set.s, std::vector<double>{2.2}.data(), nullptr, &c, &k), 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(k, 0);
  // The second class's first component sits on 2.2 but has weight 0: never chosen.
  EXPECT_EQ(
      gmmsig_most_probable_component(&set.s, std::vector<double>{3.5}.data(), nullptr, &c, &k), 1);
  EXPECT_EQ(
      gmmsig_most_probable_component(&set.s, std::vector<double>{29.0}.data(), nullptr, &c, &k), 3);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(k, 1);
  // Priors weigh the classes: with class 1's prior 0 its components drop out.
  const double priors[2] = {1.0, 0.0};
  EXPECT_EQ(
      gmmsig_most_probable_component(&set.s, std::vector<double>{29.0}.data(), priors, &c, &k), 1);
  EXPECT_EQ(
      gmmsig_most_probable_component(nullptr, std::vector<double>{29.0}.data(), nullptr, &c, &k),
      -1);
  EXPECT_EQ(c, -1);
}

// Bit for bit, the batch entry against the single-sample one (and its class log-likelihoods
// against ClassLogLikelihood) for every sample of x (n samples of the set's bands).
void expect_batch_matches(const SigSet &S, const std::vector<double> &x, const double *priors,
                          const std::string &what) {
  const std::size_t nb = static_cast<std::size_t>(S.nbands),
                    nc = static_cast<std::size_t>(S.nclasses);
  const std::size_t n = x.size() / nb;
  std::vector<int> comp(n, -7), cls(n, -7), sub(n, -7);
  std::vector<double> ll(n * nc), expected_ll(nc);
  ASSERT_EQ(gmmsig_most_probable_components(&S, x.data(), n, priors, comp.data(), cls.data(),
                                            sub.data(), ll.data()),
            GMMSIG_OK)
      << what;
  std::vector<int> bare(n, -7);  // without the optional outputs (prior-0 classes not scored)
  ASSERT_EQ(gmmsig_most_probable_components(&S, x.data(), n, priors, bare.data(), nullptr, nullptr,
                                            nullptr),
            GMMSIG_OK);
  for (std::size_t i = 0; i < n; ++i) {
    int c = -7, k = -7;
    const int w = gmmsig_most_probable_component(&S, x.data() + i * nb, priors, &c, &k);
    ASSERT_EQ(comp[i], w) << what << ", sample " << i;
    ASSERT_EQ(bare[i], w) << what << ", sample " << i;
    ASSERT_EQ(cls[i], c) << what << ", sample " << i;
    ASSERT_EQ(sub[i], k) << what << ", sample " << i;
    ClassLogLikelihood(x.data() + i * nb, expected_ll.data(), &S);
    for (std::size_t j = 0; j < nc; ++j) {
      const double a = ll[i * nc + j], b = expected_ll[j];
      ASSERT_TRUE((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
          << what << ", sample " << i << ", class " << j << ": " << a << " vs " << b;
    }
  }
}

TEST(Component, BatchMatchesSingleSampleOnRandomSets) {
  // A fixed seed, so that a failing trial can be repeated. The trial number in the message
  // identifies the set, provided the order of the draws below stays the same.
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int bands[] = {1, 2, 3, 4, 7, 8, 13, 20};
  int trial = 0;
  for (const int nb : bands) {
    for (int rep = 0; rep < 3; ++rep, ++trial) {
      // The class count runs through 1, 2, 3, 4 as the trials advance, independently of the band
      // count.
      const int nclasses = 1 + trial % 4;
      std::vector<std::vector<Sub>> classes(static_cast<std::size_t>(nclasses));
      for (int c = 0; c < nclasses; ++c) {
        const int nsub = (trial + c) % 5;  // 0 to 4 subclasses, a class without any included
        for (int k = 0; k < nsub; ++k) {
          Sub sub;
          // Maps a draw from -1..1 to a weight from 0.1 to 1; a draw of 0 gives 0.55. The weights
          // of a class are not made to sum to 1. In the second repetition subclass 1 gets weight
          // 0, which must never win.
          sub.pi = (k == 1 && rep == 1) ? 0.0 : 0.1 + 0.9 * (u(rng) + 1.0) / 2.0;
          for (int b = 0; b < nb; ++b) sub.means.push_back(10.0 * u(rng));
          // L L' plus a diagonal; every third subclass diagonal (the kernels' shortcut).
          std::vector<double> L(static_cast<std::size_t>(nb * nb));
          for (auto &v : L) v = u(rng);
          // Repetition 0 makes subclasses 0 and 3 diagonal, repetition 1 subclass 2, and
          // repetition 2 subclasses 1 and 4, so the full and the diagonal form meet within one
          // class.
          const bool diagonal = (k + rep) % 3 == 0;
          sub.covar.assign(static_cast<std::size_t>(nb * nb), 0.0);
          for (int i = 0; i < nb; ++i)
            for (int j = 0; j < nb; ++j) {
              // Skipped elements keep the 0 that assign put there. The diagonal elements still get
              // their sum of squares.
              if (diagonal && i != j) continue;
              // L L' alone can come close to singular. The added diagonal, 0.8 for subclass 0 and
              // 0.3 more for each one after it, keeps the covariance positive definite and its
              // inverse usable.
              double v = i == j ? 0.5 + (k + 1) * 0.3 : 0.0;
              for (int m = 0; m < nb; ++m) v += L[i * nb + m] * L[j * nb + m];
              sub.covar[static_cast<std::size_t>(i * nb + j)] = v;
            }
          classes[static_cast<std::size_t>(c)].push_back(sub);
        }
      }
      // Exact ties: the last class repeats the first (the first of equal terms wins).
      if (rep == 2 && nclasses > 1) classes.back() = classes.front();
      // Built only after the last class has been replaced, because the constructor copies the
      // classes into a SigSet and prepares it for scoring.
      Set set(nb, classes);
      // Samples near the means, far out, and holding values that are not finite; more than one
      // run of the batch entry.
      const std::size_t n = trial == 0 ? 2100 : 300;
      std::vector<double> x(n * static_cast<std::size_t>(nb));
      for (std::size_t i = 0; i < n; ++i)
        for (int b = 0; b < nb; ++b) {
          double v = 12.0 * u(rng);
          // Values of this size overflow when squared, since 1e160 squared is beyond the double
          // range near 1.8e308. The batch must then give the same infinities or not-a-numbers as
          // the single-sample call.
          if (i % 50 == 7) v *= 1e160;
          // Only the last band is hit here and only the first band below, so with several bands a
          // bad value meets finite ones in the same sample. Sample 5 gets +inf and sample 46 gets
          // -inf.
          if (i % 37 == 3 && b == nb - 1) v = kNaN;
          if (i % 41 == 5 && b == 0) v = (i % 2 != 0) ? kInf : -kInf;
          x[i * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)] = v;
        }
      std::vector<double> priors;
      // Four classes get priors 0, 1.5, 2.5 and 3.5. A lone class keeps 0.5, because priors that
      // are all 0 would be refused.
      for (int c = 0; c < nclasses; ++c) priors.push_back(c == 0 && nclasses > 1 ? 0.0 : 0.5 + c);
      const std::string what = std::to_string(nb) + " bands, trial " + std::to_string(trial);
      expect_batch_matches(set.s, x, nullptr, what + ", equal priors");
      expect_batch_matches(set.s, x, priors.data(), what + ", priors with a zero");
    }
  }
}

TEST(Component, BatchMatchesSingleSampleOnTheExampleScene) {
  const std::string path = std::string(GMMSIG_SOURCE_DIR) + "/examples/data/example.sig";
  FILE *fd = std::fopen(path.c_str(), "r");
  ASSERT_NE(fd, nullptr) << path;
  SigSet S;
  I_InitSigSet(&S);
  I_ReadSigSet(fd, &S);
  std::fclose(fd);
  // Reading fills in the parameters only; the set must be prepared before either entry can score
  // with it.
  ClassLogLikelihood_init(&S);
  ASSERT_GT(S.nclasses, 1);
  // A grid over the range of the scene's digital numbers, every band.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dn(0.0, 255.0);
  std::vector<double> x(4000 * static_cast<std::size_t>(S.nbands));
  // Whole numbers from 0 to 254, as the distribution leaves out its upper end. The fixed seed
  // gives the same samples on each run with the same library.
  for (auto &v : x) v = std::floor(dn(rng));
  expect_batch_matches(S, x, nullptr, "example scene");
  std::vector<double> priors(static_cast<std::size_t>(S.nclasses), 1.0);
  // Priors need not sum to 1; here class 0 counts three times as much as each other class.
  priors[0] = 3.0;
  expect_batch_matches(S, x, priors.data(), "example scene, priors");
  // This is a plain SigSet and not the test's Set wrapper, so it has to be released by hand.
  gmmsig_sigset_release(&S);
}

TEST(Component, BatchRefusesBadArguments) {
  const Set set(1, {{{1.0, {0.0}, {1.0}}}});
  const double x[] = {0.5};
  int comp = -7;
  const double bad_priors[] = {0.0};
  EXPECT_EQ(
      gmmsig_most_probable_components(nullptr, x, 1, nullptr, &comp, nullptr, nullptr, nullptr),
      GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_most_probable_components(&set.s, nullptr, 1, nullptr, &comp, nullptr, nullptr,
                                            nullptr),
            GMMSIG_REJECTED);
  EXPECT_EQ(
      gmmsig_most_probable_components(&set.s, x, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
      GMMSIG_REJECTED);
  EXPECT_EQ(
      gmmsig_most_probable_components(&set.s, x, 1, bad_priors, &comp, nullptr, nullptr, nullptr),
      GMMSIG_REJECTED);
  EXPECT_EQ(comp, -7);
  EXPECT_EQ(gmmsig_most_probable_components(&set.s, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
            GMMSIG_OK);
}

TEST(Rejection, ChiSquareQuantiles) {
  const struct {
    int nbands;
    double fraction, expected;
  } cases[] = {
      {1, 0.05, 3.841458820694124},
      {2, 0.05, 5.991464547107979},
      {3, 0.01, 11.344866730144373},
      {2, 1e-12, -2.0 * std::log(1e-12)},  // two degrees of freedom: -2 ln F exactly
      {6, 0.5, 5.348120627447122},
      // Both sides of the series and the continued fraction, fractions near 1, many bands.
      {1, 0.999999, 1.5707963268860575e-12},
      {7, 0.9, 2.8331069178153441},
      {33, 0.999, 13.430889018349527},
      {100, 1e-300, 1756.7875331838768},
      {200, 0.5, 199.33372983863097},
      {1000, 1e-6, 1227.1524211875756},
  };
  for (const auto &c : cases)
    EXPECT_NEAR(gmmsig_chi_square_threshold(c.nbands, c.fraction), c.expected, 1e-12 * c.expected)
        << c.nbands << " bands, fraction " << c.fraction;
  EXPECT_EQ(gmmsig_chi_square_threshold(4, 0.0), kInf);
  EXPECT_EQ(gmmsig_chi_square_threshold(4, 1.0), 0.0);
  for (const double bad : {-0.1, 1.5, kNaN})
    EXPECT_TRUE(std::isnan(gmmsig_chi_square_threshold(2, bad))) << bad;
  EXPECT_TRUE(std::isnan(gmmsig_chi_square_threshold(0, 0.05)));
}

TEST(Rejection, DistanceAndPosteriorTests) {
  // Two bands, identity covariances, means (0,0) and (10,0). With F = 0.05 the threshold is
  // 5.9915: (2.4, 0) lies at 5.76 (kept), (2.5, 0) at 6.25 (rejected). The midpoint (5, 0) has
  // posterior 0.5 for each class, below a minimum of 0.6.
  Set set(2,
          {{{1.0, {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}}}, {{1.0, {10.0, 0.0}, {1.0, 0.0, 0.0, 1.0}}}});
  gmmsig_decision_rule *rule = nullptr;
  ASSERT_EQ(gmmsig_decision_rule_new(&set.s, nullptr, 0.05, 0.6, &rule, nullptr, nullptr),
            GMMSIG_OK);
  EXPECT_NEAR(gmmsig_decision_rule_threshold(rule), 5.991464547107979, 1e-12);
  const struct {
    std::vector<double> x;
    int winner, rejected;
    double distance2;
  } cases[] = {
      {{2.4, 0.0}, 0, 0, 5.76},
      {{2.5, 0.0}, 0, GMMSIG_REJECT_DISTANCE, 6.25},
      {{5.0, 0.0}, 0, GMMSIG_REJECT_DISTANCE | GMMSIG_REJECT_POSTERIOR, 25.0},
      {{10.0, 2.4}, 1, 0, 5.76},
  };
  for (const auto &c : cases) {
    const std::vector<double> ll = set.score(c.x);
    std::vector<double> post(2);
    gmmsig_decision d;
    ASSERT_EQ(gmmsig_decide(rule, c.x.data(), ll.data(), post.data(), &d), GMMSIG_OK);
    EXPECT_EQ(d.class_index, c.winner) << c.x[0] << "," << c.x[1];
    EXPECT_EQ(d.subclass_index, 0);
    EXPECT_EQ(d.rejected, c.rejected) << c.x[0] << "," << c.x[1];
    EXPECT_NEAR(d.distance2, c.distance2, 1e-12);
    EXPECT_EQ(d.posterior, post[static_cast<size_t>(c.winner)]);
    // Without a posterior array the winner's posterior is the same, bit for bit.
    gmmsig_decision d2;
    ASSERT_EQ(gmmsig_decide(rule, c.x.data(), ll.data(), nullptr, &d2), GMMSIG_OK);
    EXPECT_EQ(d2.posterior, d.posterior);
    EXPECT_EQ(d2.rejected, d.rejected);
  }
  // With priors the rule's posteriors are those of gmmsig_posteriors, bit for bit.
  const double priors[2] = {1.0, 3.0};
  gmmsig_decision_rule *weighted = nullptr;
  ASSERT_EQ(gmmsig_decision_rule_new(&set.s, priors, 0.0, 0.0, &weighted, nullptr, nullptr),
            GMMSIG_OK);
  for (const double at : {3.0, 5.0, 5.2, 7.0}) {
    const std::vector<double> x = {at, 0.0}, ll = set.score(x);
    std::vector<double> expected(2), got(2);
    int winner = -1;
    ASSERT_EQ(gmmsig_posteriors(ll.data(), 2, priors, expected.data(), &winner), GMMSIG_OK);
    gmmsig_decision d;
    ASSERT_EQ(gmmsig_decide(weighted, x.data(), ll.data(), got.data(), &d), GMMSIG_OK);
    EXPECT_EQ(got, expected) << at;
    EXPECT_EQ(d.class_index, winner) << at;
    EXPECT_EQ(d.rejected, 0);  // no test asked for
  }
  gmmsig_decision_rule_free(weighted);
  // A sample no class can take is unclassified, not rejected.
  const double x[2] = {0.0, 0.0}, ll[2] = {-kInf, kNaN};
  gmmsig_decision d;
  ASSERT_EQ(gmmsig_decide(rule, x, ll, nullptr, &d), GMMSIG_OK);
  EXPECT_EQ(d.class_index, -1);
  EXPECT_EQ(d.rejected, 0);
  EXPECT_EQ(d.posterior, 0.0);
  gmmsig_decision_rule_free(rule);
}

TEST(Rejection, RuleRefusesBadSettings) {
  Set set(1, {{{1.0, {0.0}, {1.0}}}, {{1.0, {3.0}, {1.0}}}});
  const double bad_priors[2] = {1.0, -1.0};
  const struct {
    const double *priors;
    double fraction, min_posterior;
    const char *says;
  } cases[] = {
      {bad_priors, 0.0, 0.0, "priors"},         {nullptr, 1.0, 0.0, "reject fraction"},
      {nullptr, -0.1, 0.0, "reject fraction"},  {nullptr, kNaN, 0.0, "reject fraction"},
      {nullptr, 0.0, 1.5, "minimum posterior"}, {nullptr, 0.0, kNaN, "minimum posterior"},
  };
  for (const auto &c : cases) {
    std::string text;
    gmmsig_decision_rule *rule = reinterpret_cast<gmmsig_decision_rule *>(&text);
    EXPECT_EQ(gmmsig_decision_rule_new(&set.s, c.priors, c.fraction, c.min_posterior, &rule,
                                       collect, &text),
              GMMSIG_REJECTED);
    EXPECT_EQ(rule, nullptr);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

// A temporary file holding text, removed at the end of the test.
class TextFile {
 public:
  explicit TextFile(const std::string &text) {
    char name[] = "/tmp/gmmsig_priors_XXXXXX";
    // mkstemp creates the file and writes the unique name over the X's, so the path can be copied
    // only after this call.
    const int fd = mkstemp(name);
    path_ = name;
    // The stream takes over the descriptor, so fclose closes both. It also flushes the text, which
    // must be in the file before a test opens it by path.
    FILE *f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~TextFile() { std::remove(path_.c_str()); }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

std::string written(const SigSet *S, const double *priors, int *status) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buffer, &size);
  *status = gmmsig_write_priors(f, S, priors);
  // The buffer and its size are settled only once the stream is flushed or closed, so the string
  // is built after this. The buffer comes from malloc and is freed here, once copied.
  std::fclose(f);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// The writer names classes by number, else by title, else by position, and every form reads back
// to the same doubles.
TEST(PriorsTable, WrittenAndReadBack) {
  Set set(1, {{{1.0, {0.0}, {1.0}}}, {{1.0, {1.0}, {1.0}}}, {{1.0, {2.0}, {1.0}}}},
          {"water", "forest, dense", "crops"});
  const double priors[3] = {0.1, 1.0 / 3.0, 0.5666666666666667};
  const struct {
    long numbers[3];
    const char *third_title;
    const char *text;
  } cases[] = {
      {{10, 20, 30},
       "crops",
       "class,prior\n10,0.1\n20,0.3333333333333333\n30,0.5666666666666667\n"},
      {{10, 10, 30},
       "crops",
       "title,prior\nwater,0.1\n\"forest, dense\",0.3333333333333333\ncrops,0.5666666666666667\n"},
      // Neither numbers nor titles distinct: only positions tell the classes apart.
      {{10, 10, 30},
       "water",
       "position,prior\n1,0.1\n2,0.3333333333333333\n3,0.5666666666666667\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    for (int k = 0; k < 3; ++k) set.s.classes[k].classnum = c.numbers[k];
    I_SetClassTitle(&set.s.classes[2], c.third_title);
    int status;
    const std::string text = written(&set.s, priors, &status);
    ASSERT_EQ(status, GMMSIG_OK);
    EXPECT_EQ(text, c.text);
    TextFile file(text);
    double back[3] = {0, 0, 0};
    ASSERT_EQ(gmmsig_read_priors(file.path(), &set.s, back, nullptr, nullptr), GMMSIG_OK);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(back[k], priors[k]);
  }
  int status;
  const double zeros[3] = {0, 0, 0};
  EXPECT_EQ(written(&set.s, zeros, &status), "");
  EXPECT_EQ(status, GMMSIG_REJECTED);
}

// Classes that share their number and title, as every class of mixsep's output does: only
// positions reach them, and the other addresses say so instead of picking the first class.
TEST(PriorsTable, PositionsReachClassesThatShareNumberAndTitle) {
  Set set(1, {{{1.0, {0.0}, {1.0}}}, {{1.0, {1.0}, {1.0}}}, {{1.0, {2.0}, {1.0}}}},
          {"mix", "mix", "mix"});
  for (int k = 0; k < 3; ++k) set.s.classes[k].classnum = 0;
  const char by_position[] = "position,prior\n3,0.5\n1,0.2\n2,0.3\n";
  double priors[3] = {0, 0, 0};
  ASSERT_EQ(gmmsig_parse_priors(by_position, sizeof by_position - 1, "p.csv", &set.s, priors,
                                nullptr, nullptr),
            GMMSIG_OK);
  EXPECT_EQ(priors[0], 0.2);
  EXPECT_EQ(priors[1], 0.3);
  EXPECT_EQ(priors[2], 0.5);
  for (const char *text : {"0,1\n0,1\n0,1\n", "mix,1\nmix,1\nmix,1\n", "number,prior\n0,1\n"}) {
    SCOPED_TRACE(text);
    std::string said;
    EXPECT_EQ(gmmsig_parse_priors(text, std::strlen(text), "p.csv", &set.s, priors, collect, &said),
              GMMSIG_REJECTED);
    EXPECT_NE(said.find("is shared by the classes at positions 1, 2 and 3; address them by "
                        "position (a header line position,prior)"),
              std::string::npos)
        << said;
  }
}

TEST(PriorsTable, ReadsLooseTablesAndRefusesFaults) {
  Set set(1, {{{1.0, {0.0}, {1.0}}}, {{1.0, {1.0}, {1.0}}}}, {"water", "7"});
  const struct {
    const char *text;
    int status;
    std::vector<double> priors;  // on success
    const char *says;            // part of the message on failure
  } cases[] = {
      {"# proportions\n\n 20 , 3\n10,1\n", GMMSIG_OK, {1.0, 3.0}, ""},
      {"Class,Prior\r\n\"water\",0.25\r\n7,0.75\r\n", GMMSIG_OK, {0.25, 0.75}, ""},
      // What the sample reader takes: a byte order mark, a '+' sign, a class written 10.0 or 2e1,
      // comments after the fields, blanks and tabs around fields.
      {"\xEF\xBB\xBF"
       "class,prior\n10,+0.4\n20,0.6\n",
       GMMSIG_OK,
       {0.4, 0.6},
       ""},
      {"10.0,1 # water\n2e1\t,\t3\n", GMMSIG_OK, {1.0, 3.0}, ""},
      {"title,prior\n7,2\nwater,1\n", GMMSIG_OK, {1.0, 2.0}, ""},
      {"POSITION,prior\n2 , 3\n1,1\n", GMMSIG_OK, {1.0, 3.0}, ""},
      {"number,prior\n7,1\n10,1\n", GMMSIG_REJECTED, {}, ":2: field 1: no class number '7'"},
      {"position,prior\n3,1\n", GMMSIG_REJECTED, {}, ":2: field 1: position '3' is not a whole"},
      {"name,weight\nwater,1\n", GMMSIG_REJECTED, {}, ":1: the first line holds no number"},
      {"10,0\n20,0\n", GMMSIG_REJECTED, {}, "every prior is 0"},
      {"10,1e308\n20,1e308\n", GMMSIG_OK, {1e308, 1e308}, ""},  // a sum that overflows
      {"10,1\n", GMMSIG_REJECTED, {}, ": no prior for class 20 ('7')"},
      {"10,1\n20,1\n30,1\n",
       GMMSIG_REJECTED,
       {},
       ":3: field 1: no class '30' in the signature set; its classes are 10 ('water'), 20 ('7')"},
      {"10,1\nwater,2\n20,1\n",
       GMMSIG_REJECTED,
       {},
       ":2: field 1: class 10 ('water') already has a prior (line 1)"},
      {"10,-1\n20,1\n", GMMSIG_REJECTED, {}, ":1: field 2: prior '-1'"},
      {"10,nan\n20,1\n", GMMSIG_REJECTED, {}, "field 2: prior 'nan'"},
      {"10,1e999\n20,1\n", GMMSIG_REJECTED, {}, "field 2: prior '1e999'"},
      {"10,1,2\n20,1\n", GMMSIG_REJECTED, {}, ":1: expected 2 fields (class,prior), found 3"},
      {"10,1\n20,1,2\n", GMMSIG_REJECTED, {}, ":2: field 3: expected 2 fields, found 3"},
      {"\"water,1\n", GMMSIG_REJECTED, {}, ":1: field 1: the quote does not close"},
      // A byte order mark inside the text is no part of the format: shown, never invisible.
      {"10,1\n\xEF\xBB\xBF"
       "20,1\n",
       GMMSIG_REJECTED,
       {},
       ":2: field 1: no class '\\xef\\xbb\\xbf20'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    TextFile file(c.text);
    double priors[2] = {-5.0, -5.0};
    std::string text;
    EXPECT_EQ(gmmsig_read_priors(file.path(), &set.s, priors, collect, &text), c.status);
    if (c.status == GMMSIG_OK) {
      EXPECT_EQ(priors[0], c.priors[0]);
      EXPECT_EQ(priors[1], c.priors[1]);
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(priors[0], -5.0);
      EXPECT_EQ(text.rfind(file.path(), 0), 0u) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
  }
  // The same parser on text in memory, NUL bytes included; a last line without a line end.
  const char nul[] = "10,1\n20\0,1\n";
  std::string said;
  double priors[2] = {-5.0, -5.0};
  EXPECT_EQ(gmmsig_parse_priors(nul, sizeof nul - 1, "mem", &set.s, priors, collect, &said),
            GMMSIG_REJECTED);
  EXPECT_EQ(said.rfind("mem:2: field 1: no class '20\\x00' in the signature set", 0), 0u) << said;
  const char good[] = "20,2\n10,1";
  ASSERT_EQ(gmmsig_parse_priors(good, sizeof good - 1, nullptr, &set.s, priors, nullptr, nullptr),
            GMMSIG_OK);
  EXPECT_EQ(priors[0], 1.0);
  EXPECT_EQ(priors[1], 2.0);
  std::string text;
  EXPECT_EQ(gmmsig_read_priors("/nonexistent/priors.csv", &set.s, priors, collect, &text),
            GMMSIG_IO_ERROR);
  EXPECT_EQ(text, "/nonexistent/priors.csv: cannot open: No such file or directory");
  text.clear();
  EXPECT_EQ(gmmsig_read_priors("/tmp", &set.s, priors, collect, &text), GMMSIG_IO_ERROR);
  EXPECT_EQ(text, "/tmp: cannot read: Is a directory");
  // A text without line ends stops at the line cap with a message, not when memory runs out.
  text.clear();
  EXPECT_EQ(gmmsig_read_priors("/dev/zero", &set.s, priors, collect, &text), GMMSIG_REJECTED);
  EXPECT_EQ(text,
            "/dev/zero:1: line longer than 16777216 bytes, the longest a line may be (is it a text "
            "table?)");
}

// The C function is called from this C++ program, so the test covers linking and the returned
// values as well as compiling the header.
TEST(DecisionHeader, CompilesAndWorksAsC) { EXPECT_TRUE(decision_c_header_check()); }

}  // namespace
