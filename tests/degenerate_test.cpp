// The estimation and the class likelihood on degenerate data: constant bands without a covariance
// floor, duplicated samples, one sample per subclass, all weights but one zero, and magnitudes near
// the ends of the double range. Every case must end, give the documented result, and either yield
// a usable model or one that no caller can mistake for one (its scores are not finite numbers).
// Run under the sanitizer build, the cases also show that nothing is written out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "classify/scoring.h"
#include "estimate/subcluster.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

using Samples = std::vector<std::vector<double>>;

const double kLn2Pi = std::log(6.283185308);

// Two well separated groups in every band except `constant_band` (-1: none), scaled by `scale`.
Samples two_groups(int n, int nbands, double scale, int constant_band) {
  std::mt19937 rng(12345);
  std::normal_distribution<double> noise(0.0, 1.0);
  Samples x(n, std::vector<double>(nbands));
  for (int s = 0; s < n; ++s)
    for (int b = 0; b < nbands; ++b)
      x[s][b] = b == constant_band ? 5.0 * scale : scale * (10.0 + 8.0 * (s % 2) + noise(rng));
  return x;
}

std::vector<double> unit_weights(int n) { return std::vector<double>(n, 1.0); }

std::vector<double> one_weight(int n, int at) {
  std::vector<double> w(n, 0.0);
  w[at] = 1.0;
  return w;
}

// A set of one class prepared for estimation as the record module's header describes.
struct Estimation {
  SigSet S;
  int result = 0;
  int max_nsubclasses = -1;
  std::string out, err;

  Estimation(const Samples &x, const std::vector<double> &w, int nsubclasses, int desired, int full,
             double cov_floor) {
    const int nbands = static_cast<int>(x[0].size());
    I_InitSigSet(&S);
    I_SigSetNBands(&S, nbands);
    ClassSig *C = I_NewClassSig(&S);
    for (int k = 0; k < nsubclasses; ++k) I_NewSubSig(&S, C);
    ClassData *D = I_AllocClassData(&S, C, static_cast<int>(x.size()));
    double sum = 0.0;
    for (size_t s = 0; s < x.size(); ++s) {
      std::copy(x[s].begin(), x[s].end(), D->samples[s]);
      D->weights[s] = w[s];
      sum += w[s];
    }
    D->weight_sum = sum;
    CaptureStdout();
    CaptureStderr();
    result = subcluster(&S, 0, desired, full, cov_floor, &max_nsubclasses);
    err = GetCapturedStderr();
    out = GetCapturedStdout();
  }
  ~Estimation() { I_DeallocSigSet(&S); }
  Estimation(const Estimation &) = delete;
  Estimation &operator=(const Estimation &) = delete;
  const ClassSig &cls() const { return S.classes[0]; }
};

// Scores x under every class of a prepared set; the result array is exactly nclasses long, so a
// write past it shows under AddressSanitizer.
std::vector<double> score(const SigSet &S, const std::vector<double> &x) {
  std::vector<double> result(S.nclasses, 12345.0);
  ClassLogLikelihood(x.data(), result.data(), &S);
  return result;
}

// Sets of one class whose subclasses are given as (pi, means, covariance rows).
struct Component {
  double pi;
  std::vector<double> means;
  std::vector<std::vector<double>> covar;
};

struct Mixture {
  SigSet S;
  explicit Mixture(int nbands, const std::vector<Component> &components) {
    I_InitSigSet(&S);
    I_SigSetNBands(&S, nbands);
    ClassSig *C = I_NewClassSig(&S);
    for (const Component &c : components) {
      SubSig *sub = I_NewSubSig(&S, C);
      sub->pi = c.pi;
      for (int i = 0; i < nbands; ++i) {
        sub->means[i] = c.means[i];
        for (int j = 0; j < nbands; ++j) sub->covar[i][j] = c.covar[i][j];
      }
    }
  }
  ~Mixture() { I_DeallocSigSet(&S); }
  Mixture(const Mixture &) = delete;
  Mixture &operator=(const Mixture &) = delete;
};

struct EstimationCase {
  const char *name;
  std::function<Samples()> samples;
  std::function<std::vector<double>(int)> weights;
  int nsubclasses, desired, full;
  double cov_floor;
  int result;           // expected result of subcluster
  int final_count;      // expected subclasses afterwards (-1: anything from 1 to nsubclasses)
  bool usable;          // finite model whose scores are finite; otherwise no score may be finite
  const char *message;  // expected on standard error (empty: nothing)
};

TEST(DegenerateEstimation, EndsWithTheDocumentedResult) {
  const Samples duplicates(40, std::vector<double>{3.0, -4.0, 5.0});
  // clang-format off
  const EstimationCase cases[] = {
      // A constant band makes every covariance singular unless the floor lifts it.
      {"constant band, floor 0, full", [] { return two_groups(60, 2, 1.0, 1); }, unit_weights, 4,
       0, 1, 0.0, 0, -1, false, ""},
      {"constant band, floor 0, diagonal", [] { return two_groups(60, 2, 1.0, 1); }, unit_weights,
       4, 0, 0, 0.0, 0, -1, false, ""},
      {"constant band, floor 1e-3", [] { return two_groups(60, 2, 1.0, 1); }, unit_weights, 4, 0,
       1, 1e-3, 0, -1, true, ""},
      {"duplicated samples, floor 0", [&] { return duplicates; }, unit_weights, 3, 0, 1, 0.0, 0,
       -1, false, ""},
      {"duplicated samples, floor 0.5", [&] { return duplicates; }, unit_weights, 3, 0, 1, 0.5, 0,
       1, true, ""},
      // The data bound leaves no room for one sample per subclass: the count is lowered.
      {"one sample, one subclass", [] { return Samples{{2.0}}; }, unit_weights, 1, 0, 0, 0.0, -2,
       0, true, "number of subclasses set to 0"},
      {"twelve samples, twelve subclasses", [] { return two_groups(12, 1, 1.0, -1); },
       unit_weights, 12, 12, 0, 0.1, -2, 1, true, "number of subclasses set to 1"},
      // Subclasses that lose every weighted sample keep their parameters with weight 0.
      {"all weights but one zero, floor 0.01", [] { return two_groups(50, 2, 1.0, -1); },
       [](int n) { return one_weight(n, 17); }, 4, 0, 1, 0.01, 0, -1, true, ""},
      {"all weights but one zero, floor 0", [] { return two_groups(50, 2, 1.0, -1); },
       [](int n) { return one_weight(n, 17); }, 4, 0, 1, 0.0, 0, -1, false, ""},
      {"magnitudes 1e150, full", [] { return two_groups(80, 2, 1e150, -1); }, unit_weights, 4, 0,
       1, 0.0, 0, -1, true, ""},
      {"magnitudes 1e150, diagonal, fixed order", [] { return two_groups(80, 2, 1e150, -1); },
       unit_weights, 4, 2, 0, 0.0, 0, 2, true, ""},
      {"magnitudes 1e-150, full", [] { return two_groups(80, 2, 1e-150, -1); }, unit_weights, 4,
       0, 1, 0.0, 0, -1, true, ""},
  };
  // clang-format on
  for (const EstimationCase &c : cases) {
    SCOPED_TRACE(c.name);
    const Samples x = c.samples();
    const std::vector<double> w = c.weights(static_cast<int>(x.size()));
    Estimation e(x, w, c.nsubclasses, c.desired, c.full, c.cov_floor);
    const ClassSig &C = e.cls();
    const int nbands = e.S.nbands;

    EXPECT_EQ(e.result, c.result);
    EXPECT_EQ(e.out, "");
    if (*c.message == '\0') {
      EXPECT_EQ(e.err, "");
    } else {
      EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
    }
    if (c.final_count >= 0) {
      EXPECT_EQ(C.nsubclasses, c.final_count);
    } else {
      EXPECT_TRUE(C.nsubclasses >= 1 && C.nsubclasses <= c.nsubclasses) << C.nsubclasses;
    }

    CaptureStderr();
    ClassLogLikelihood_init(&e.S);
    const std::string warnings = GetCapturedStderr();

    if (c.usable) {
      // Means of weighted samples lie within the samples' range; weights form a distribution.
      double pi_sum = 0.0;
      for (int k = 0; k < C.nsubclasses; ++k) {
        const SubSig &sub = C.subsigs[k];
        EXPECT_TRUE(sub.pi >= 0.0 && sub.pi <= 1.0) << sub.pi;
        EXPECT_TRUE(std::isfinite(sub.log_const)) << sub.log_const;
        pi_sum += sub.pi;
        for (int i = 0; i < nbands; ++i) {
          double lo = x[0][i], hi = x[0][i];
          for (const auto &row : x) lo = std::min(lo, row[i]), hi = std::max(hi, row[i]);
          // The weighted sums round: allow a few units in the last place of the range's ends.
          const double slack = 1e-14 * std::max(std::fabs(lo), std::fabs(hi));
          EXPECT_TRUE(sub.means[i] >= lo - slack && sub.means[i] <= hi + slack)
              << sub.means[i] << " outside " << lo << " .. " << hi;
          for (int j = 0; j < nbands; ++j) EXPECT_TRUE(std::isfinite(sub.covar[i][j]));
        }
      }
      if (C.nsubclasses > 0) {
        EXPECT_NEAR(pi_sum, 1.0, 1e-12);
      }
      EXPECT_EQ(warnings, "");
      for (size_t s = 0; s < x.size(); ++s) {
        if (w[s] == 0.0) continue;
        const double v = score(e.S, x[s])[0];
        if (C.nsubclasses > 0) {
          EXPECT_TRUE(std::isfinite(v)) << "sample " << s << ": " << v;
        } else {
          EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
        }
      }
    } else {
      // A singular model must not pass for a usable one: no sample gets a finite score.
      for (const auto &row : x) EXPECT_FALSE(std::isfinite(score(e.S, row)[0]));
    }
  }
}

TEST(DegenerateEstimation, DuplicatedSamplesGiveThatSampleAndTheFloor) {
  const Samples x(40, std::vector<double>{3.0, -4.0, 5.0});
  Estimation e(x, unit_weights(40), 3, 0, 1, 0.5);
  ASSERT_EQ(e.cls().nsubclasses, 1);
  const SubSig &sub = e.cls().subsigs[0];
  EXPECT_EQ(sub.pi, 1.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sub.means[i], x[0][i]);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(sub.covar[i][j], i == j ? 0.5 : 0.0);
  }
}

TEST(DegenerateClassification, ScoresFollowTheDocumentedRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> unit = {{1, 0}, {0, 1}};
  const double unit_at_mean = -kLn2Pi;  // two bands, identity covariance, at the mean

  struct Case {
    const char *name;
    int nbands;
    std::vector<Component> components;
    std::vector<double> sample;
    double expected;  // NaN: not a number expected
    double tolerance;
    const char *warning;
  };
  // clang-format off
  const Case cases[] = {
      {"constant band: zero variance", 2, {{1.0, {0, 0}, {{1, 0}, {0, 0}}}}, {0, 0}, nan, 0,
       "Warning: nonpositive eigenvalues for class 1Subclass 1\n"},
      {"not-a-number in the covariance", 2, {{1.0, {0, 0}, {{1, nan}, {nan, 1}}}}, {0, 0}, nan, 0,
       "Warning: nonsymetric covariance for class 1 "},
      {"duplicated subclasses", 2, {{0.5, {1, 2}, unit}, {0.5, {1, 2}, unit}}, {1, 2},
       unit_at_mean, 0, ""},
      {"all weights but one zero", 2,
       {{0.0, {5, 5}, unit}, {0.0, {-5, 5}, unit}, {1.0, {0, 0}, unit}}, {0, 0}, unit_at_mean, 0,
       ""},
      {"all weights zero", 2, {{0.0, {5, 5}, unit}, {0.0, {0, 0}, unit}}, {0, 0}, -inf, 0, ""},
      {"magnitudes 1e150", 2, {{1.0, {1e150, 1e150}, {{1e300, 0}, {0, 1e300}}}},
       {1.5e150, 1.5e150}, -kLn2Pi - std::log(1e300) - 0.25, 1e-12, ""},
      {"magnitudes 1e-150", 2, {{1.0, {1e-150, 1e-150}, {{1e-300, 0}, {0, 1e-300}}}},
       {1e-150, 1e-150}, -kLn2Pi + std::log(1e300), 1e-12, ""},
      // Squared offsets overflow: every subclass density is -inf, and so is the class's.
      {"a sample too far for the quadratic form", 1, {{0.5, {0}, {{1}}}, {0.5, {1}, {{1}}}},
       {1e200}, -inf, 0, ""},
      // With two bands the product of the two offsets overflows too, and meets the zero
      // off-diagonal element of the inverse: inf times 0 is not a number in the arithmetic, but
      // under finite constants only overflow gives one, and the density there is 0.
      {"a sample too far, two bands", 2, {{0.5, {0, 0}, unit}, {0.5, {1, 1}, unit}},
       {1e200, -1e200}, -inf, 0, ""},
      {"a sample too far, three bands", 3, {{1.0, {0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
       {1e200, 1e200, 1e200}, -inf, 0, ""},
      // Only the overflowing subclass drops out: the other keeps its share of the mixture.
      {"one subclass too far", 2, {{0.5, {0, 0}, unit}, {0.5, {1e200, 1e200}, unit}},
       {1e200, 1e200}, unit_at_mean + std::log(0.5), 1e-15, ""},
      // A sample that holds a value that is not a number has none.
      {"a sample that is not a number", 2, {{1.0, {0, 0}, unit}}, {nan, 0}, nan, 0, ""},
      {"no bands", 0, {{1.0, {}, {}}}, {}, 0.0, 0, ""},
  };
  // clang-format on
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Mixture m(c.nbands, c.components);
    CaptureStderr();
    ClassLogLikelihood_init(&m.S);
    const std::string warnings = GetCapturedStderr();
    if (*c.warning == '\0') {
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
    std::vector<double> sample = c.sample;
    sample.push_back(0.0);  // a zero-band sample still needs a valid pointer
    const double v = score(m.S, sample)[0];
    // The batch kernels give the same value, the overflow rule included.
    double batch = 12345.0;
    ASSERT_EQ(ClassLogLikelihood_batch(sample.data(), 1, &batch, &m.S, 1), 0);
    EXPECT_TRUE(std::isnan(v) ? std::isnan(batch) : batch == v) << batch << " vs " << v;
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(v)) << v;
    } else if (c.tolerance == 0.0 || std::isinf(c.expected)) {
      EXPECT_EQ(v, c.expected);
    } else {
      EXPECT_NEAR(v, c.expected, c.tolerance * std::fabs(c.expected));
    }
  }
}

}  // namespace
