// Scoring together with the estimation and the file reader and writer: the two ways of forming
// log_const agree, and a set estimated, written, read back and prepared classifies its own data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>  // free: titles outlive their classes
#include <random>
#include <vector>

#include "classify/scoring.h"
#include "estimate/estimator.h"
#include "estimate/subcluster.h"
#include "estimate/subcluster_detail.h"
#include "sigset/sigfile.h"
#include "sigset/sigset.h"

namespace {

// Random symmetric positive-definite n x n matrix: D (B'B + 0.1 I) D, with D spreading the band
// scales over four orders of magnitude so that units differ as they do between real bands.
std::vector<double> random_spd(int n, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0), scale_exponent(-2.0, 2.0);
  std::vector<double> b(static_cast<size_t>(n * n)), d(static_cast<size_t>(n)),
      s(static_cast<size_t>(n * n));
  for (double &x : b) x = u(rng);
  for (double &x : d) x = std::pow(10.0, scale_exponent(rng));
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      double v = i == j ? 0.1 : 0.0;
      for (int k = 0; k < n; k++) v += b[k * n + i] * b[k * n + j];
      s[i * n + j] = s[j * n + i] = d[i] * v * d[j];
    }
  return s;
}

TEST(ScoringCross, LogConstAgreesWithTheEstimationsScaledDeterminant) {
  std::mt19937 rng(2024);
  for (int n = 1; n <= 10; n++) {
    SigSet S;
    I_InitSigSet(&S);
    I_SigSetNBands(&S, n);
    ClassSig *C = I_NewClassSig(&S);
    for (int k = 0; k < 5; k++) {
      SubSig *K = I_NewSubSig(&S, C);
      const std::vector<double> s = random_spd(n, rng);
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) K->covar[i][j] = s[i * n + j];
    }
    gmmsig_estimator *E = gmmsig_estimator_new();
    gmmsig::subcluster_detail::compute_constants(*E, C, n);
    gmmsig_estimator_free(E);
    std::vector<double> from_determinant, inverse_entries;
    for (int k = 0; k < C->nsubclasses; k++) {
      from_determinant.push_back(C->subsigs[k].log_const);
      for (int i = 0; i < n * n; i++) inverse_entries.push_back(C->subsigs[k].covar_inv[0][i]);
    }

    ClassLogLikelihood_init(&S);
    for (int k = 0; k < C->nsubclasses; k++) {
      const SubSig &K = C->subsigs[k];
      EXPECT_NEAR(K.log_const, from_determinant[k], 1e-12 * std::fabs(from_determinant[k]))
          << "n " << n << " subclass " << k;
      // The inverses come from different decompositions; they agree to a few digits short of full
      // precision for these condition numbers.
      double largest = 0.0;
      for (int i = 0; i < n * n; i++)
        largest = std::fmax(largest, std::fabs(inverse_entries[k * n * n + i]));
      for (int i = 0; i < n * n; i++)
        EXPECT_NEAR(K.covar_inv[0][i], inverse_entries[k * n * n + i], 1e-8 * largest)
            << "n " << n << " subclass " << k << " entry " << i;
    }
    I_DeallocSigSet(&S);
  }
}

// Three classes of 2-band samples, each a mixture of two round clusters, ten units apart.
const double centres[3][2][2] = {
    {{0, 0}, {1.5, 1.0}}, {{12, 0}, {13, -1.5}}, {{0, 12}, {-1.5, 13}}};

std::vector<std::vector<double>> draw(int cls, int count, std::mt19937 &rng) {
  std::normal_distribution<double> g(0.0, 0.5);
  std::vector<std::vector<double>> out;
  for (int i = 0; i < count; i++) {
    const double *c = centres[cls][i % 2];
    out.push_back({c[0] + g(rng), c[1] + g(rng)});
  }
  return out;
}

TEST(ScoringCross, EstimatedWrittenAndReadSetScoresEachClassHighestOnItsOwnSamples) {
  std::mt19937 rng(99);
  SigSet S;
  I_InitSigSet(&S);
  I_SigSetNBands(&S, 2);
  I_SetSigTitle(&S, "three classes");
  for (int cls = 0; cls < 3; cls++) {
    ClassSig *C = I_NewClassSig(&S);
    C->classnum = cls + 1;
    for (int k = 0; k < 4; k++) I_NewSubSig(&S, C);
    const std::vector<std::vector<double>> samples = draw(cls, 400, rng);
    ClassData *D = I_AllocClassData(&S, C, static_cast<int>(samples.size()));
    for (size_t n = 0; n < samples.size(); n++) {
      D->samples[n][0] = samples[n][0];
      D->samples[n][1] = samples[n][1];
      D->weights[n] = 1.0;
    }
    D->weight_sum = static_cast<double>(samples.size());
    ASSERT_EQ(subcluster(&S, cls, 0, 1, 0.0, nullptr), 0) << "class " << cls;
    I_DeallocClassData(&S, &S.classes[cls]);
  }

  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  I_WriteSigSet(file, &S);
  ASSERT_EQ(std::fflush(file), 0);
  std::rewind(file);
  SigSet R;
  testing::internal::CaptureStdout();
  I_ReadSigSet(file, &R);
  testing::internal::GetCapturedStdout();
  std::fclose(file);
  ASSERT_EQ(R.nclasses, 3);
  ASSERT_EQ(R.nbands, 2);

  testing::internal::CaptureStderr();
  ClassLogLikelihood_init(&R);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::vector<double> scores(3);
  for (int cls = 0; cls < 3; cls++)
    for (const std::vector<double> &x : draw(cls, 200, rng)) {
      ClassLogLikelihood(x.data(), scores.data(), &R);
      for (int other = 0; other < 3; other++) {
        if (other == cls) continue;
        EXPECT_GT(scores[cls], scores[other])
            << "class " << cls << " sample (" << x[0] << ", " << x[1] << ")";
      }
      EXPECT_TRUE(std::isfinite(scores[cls]));
    }

  gmmsig_sigset_release(&R);
  gmmsig_sigset_release(&S);
}

}  // namespace
