// Batch scoring (ClassLogLikelihood_batch) against a plain transcription of the class
// log-likelihood and against the single-sample entry, bit for bit, in every kernel family the
// processor has.
#include "classify/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernel_builds.h"
#include "numerics/elementary/elementary.h"
#include "sigset/sigset.h"

namespace {

using gmmsig::test::same_bits;

// The oracle: a deliberate plain transcription of ClassLogLikelihood in classify/scoring.cpp,
// term for term in the same order, kept here on purpose rather than shared. It fixes the expected
// bits independently of the library, so a change to the single-sample entry that moves a bit
// fails here even where the batch kernels moved along with it.
void plain_class_log_likelihood(const double *vector, double *result, const SigSet *S) {
  const int n = S->nbands;
  std::vector<double> diff(static_cast<size_t>(n)), subll;
  for (int c = 0; c < S->nclasses; c++) {
    const ClassSig *C = &S->classes[c];
    subll.assign(static_cast<size_t>(C->nsubclasses), 0.0);
    for (int k = 0; k < C->nsubclasses; k++) {
      const SubSig *K = &C->subsigs[k];
      double **A = K->covar_inv;
      subll[k] = K->log_const;
      for (int b = 0; b < n; b++) {
        diff[b] = vector[b] - K->means[b];
        subll[k] = subll[k] - 0.5 * diff[b] * diff[b] * A[b][b];
      }
      for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) subll[k] = subll[k] - diff[i] * diff[j] * A[i][j];
      // Overflowing products of a finite sample under finite constants: the density is 0.
      bool finite = std::isfinite(K->log_const);
      for (int i = 0; i < n; i++) {
        finite = finite && std::isfinite(vector[i]);
        for (int j = i; j < n; j++) finite = finite && std::isfinite(A[i][j]);
      }
      if (std::isnan(subll[k]) && finite) subll[k] = -INFINITY;
    }
    if (C->nsubclasses == 0) {
      result[c] = -INFINITY;
    } else if (C->nsubclasses == 1) {
      result[c] = subll[0];
    } else {
      double max = subll[0];
      for (int k = 1; k < C->nsubclasses; k++)
        if (subll[k] > max) max = subll[k];
      if (max == -INFINITY) {
        result[c] = -INFINITY;
        for (int k = 0; k < C->nsubclasses; k++)
          if (std::isnan(subll[k])) result[c] = subll[k];
      } else {
        double sum = 0.0;
        for (int k = 0; k < C->nsubclasses; k++)
          sum = sum + gmmsig_exp(subll[k] - max) * C->subsigs[k].pi;
        result[c] = gmmsig_log(sum) + max;
      }
    }
  }
}

// A set of classes with 0, 1, 2, 5 and 20 subclasses and random prepared fields; one class has
// only zero weights, one subclass a log_const that is not a number.
struct RandomSet {
  SigSet set;
  RandomSet(int nbands, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    I_InitSigSet(&set);
    I_SigSetNBands(&set, nbands);
    const int counts[] = {2, 0, 1, 5, 20, 3};
    for (int c = 0; c < 6; c++) {
      ClassSig *C = I_NewClassSig(&set);
      for (int k = 0; k < counts[c]; k++) {
        SubSig *sp = I_NewSubSig(&set, C);
        for (int i = 0; i < nbands; i++) sp->means[i] = 3.0 * normal(rng);
        const double scale = k % 4 == 0 ? 30.0 : 1.0;
        for (int i = 0; i < nbands; i++)
          for (int j = 0; j < nbands; j++)
            sp->covar_inv[i][j] =
                scale * (i == j ? 1.0 + uniform(rng) : 0.3 * normal(rng) / nbands);
        sp->log_const = normal(rng);
        sp->pi = c == 5 ? 0.0 : uniform(rng);
      }
    }
    set.classes[3].subsigs[2].log_const = std::nan("");
  }
  ~RandomSet() { I_DeallocSigSet(&set); }
  RandomSet(const RandomSet &) = delete;
  RandomSet &operator=(const RandomSet &) = delete;
};

class BatchScoringTest : public gmmsig::test::KernelFamilies {};

INSTANTIATE_TEST_SUITE_P(Families, BatchScoringTest, testing::Range(0, gmmsig::test::kFamilyCount),
                         gmmsig::test::family_name);

TEST_P(BatchScoringTest, MatchesPlainLoopAndSingleSampleEntry) {
  const struct {
    int nbands, nvectors, nthreads;
  } cases[] = {{1, 1, 1},  {2, 17, 1},  {3, 33, 4},  {4, 101, 3}, {5, 47, 2},
               {7, 15, 1}, {8, 257, 8}, {13, 31, 2}, {32, 45, 1}, {200, 19, 2}};
  // Up to 4 bands (AVX-512) or 1 (AVX2) the kernel keeps the differences in registers: 1, 2, 4
  // and 5 bands are on either side of those limits. Whole blocks and tails of every size occur.
  unsigned seed = 500;
  // Diagonal inverses (off-diagonal zeros of both signs) let the kernel leave out the upper terms
  // where that changes nothing; the huge samples are where it would.
  for (int diagonal = 0; diagonal <= 1; diagonal++)
    for (const auto &tc : cases) {
      SCOPED_TRACE(std::to_string(tc.nbands) + " bands, " + std::to_string(tc.nvectors) +
                   " samples, " + std::to_string(tc.nthreads) + " threads" +
                   (diagonal ? ", diagonal" : ""));
      RandomSet rs(tc.nbands, seed++);
      if (diagonal) {
        for (int c = 0; c < rs.set.nclasses; c++)
          for (int k = 0; k < rs.set.classes[c].nsubclasses; k++)
            for (int i = 0; i < tc.nbands; i++)
              for (int j = 0; j < tc.nbands; j++)
                if (i != j) rs.set.classes[c].subsigs[k].covar_inv[i][j] = (i + j) % 2 ? 0.0 : -0.0;
        // A subclass sitting on the huge sample: finite there, while its neighbours' values are
        // -inf without the upper terms and not a number with them.
        for (int i = 0; i < tc.nbands; i++) rs.set.classes[3].subsigs[1].means[i] = 1.5e154;
      }
      std::mt19937_64 rng(seed++);
      std::normal_distribution<double> normal(0.0, 3.0);
      std::vector<double> samples(static_cast<size_t>(tc.nbands) * tc.nvectors);
      for (double &v : samples) v = normal(rng);
      // A sample far from everything (every density underflows) and one that is not a number.
      if (tc.nvectors > 2) {
        for (int i = 0; i < tc.nbands; i++)
          samples[static_cast<size_t>(tc.nbands) + i] = diagonal ? 1.5e154 : 1e155;
        samples[2 * static_cast<size_t>(tc.nbands)] = std::nan("");
      }
      const int nc = rs.set.nclasses;
      std::vector<double> batch(static_cast<size_t>(nc) * tc.nvectors, 7.0);
      ASSERT_EQ(
          ClassLogLikelihood_batch(samples.data(), tc.nvectors, batch.data(), &rs.set, tc.nthreads),
          0);
      std::vector<double> plain(static_cast<size_t>(nc)), single(static_cast<size_t>(nc));
      for (int v = 0; v < tc.nvectors; v++) {
        const double *x = &samples[static_cast<size_t>(v) * tc.nbands];
        plain_class_log_likelihood(x, plain.data(), &rs.set);
        ClassLogLikelihood(x, single.data(), &rs.set);
        for (int c = 0; c < nc; c++) {
          const double b = batch[static_cast<size_t>(v) * nc + c];
          ASSERT_TRUE(same_bits(b, plain[c]))
              << "sample " << v << ", class " << c << ": " << b << " vs " << plain[c];
          ASSERT_TRUE(same_bits(b, single[c])) << "sample " << v << ", class " << c;
        }
      }
    }
}

// Mixture terms far below the maximum's, with weights large enough that some of them still move
// the last bit of the sum and others do not: the kernel may leave out only the latter. Every
// subclass sits on the sample, so its value is its log_const exactly.
TEST_P(BatchScoringTest, NegligibleMixtureTermsKeepEveryBit) {
  SigSet set;
  I_InitSigSet(&set);
  I_SigSetNBands(&set, 1);
  int changed = 0;
  for (int c = 0; c < 400; c++) {
    ClassSig *C = I_NewClassSig(&set);
    const double offsets[] = {-20.0, 0.0, -63.0 - 0.02 * c, -64.5 - 0.01 * c, -80.0};
    const double pis[] = {0.25, std::ldexp(1.0, c % 7 - 3), std::ldexp(1.3, 30 + c % 17),
                          std::ldexp(1.7, 31 + c % 13), std::ldexp(1.0, 50)};
    double with_far = 0.0, without_far = 0.0;
    for (int k = 0; k < 5; k++) {
      SubSig *sp = I_NewSubSig(&set, C);
      sp->means[0] = 0.0;
      sp->covar_inv[0][0] = 1.0;
      sp->log_const = offsets[k];
      sp->pi = c == 399 && k == 4 ? -1e-30 : pis[k];  // a negative weight: no term left out
      const double term = gmmsig_exp(offsets[k]) * sp->pi;
      with_far = with_far + term;
      if (k != 2 && k != 3) without_far = without_far + term;
    }
    changed += with_far != without_far;
  }
  // Both kinds occur: far terms that move the sum and far terms that do not.
  ASSERT_GT(changed, 20);
  ASSERT_LT(changed, 380);
  const std::vector<double> sample(20, 0.0);
  std::vector<double> batch(static_cast<size_t>(set.nclasses) * sample.size());
  ASSERT_EQ(ClassLogLikelihood_batch(sample.data(), static_cast<int>(sample.size()), batch.data(),
                                     &set, 1),
            0);
  std::vector<double> plain(static_cast<size_t>(set.nclasses));
  plain_class_log_likelihood(sample.data(), plain.data(), &set);
  for (size_t v = 0; v < sample.size(); v++)
    for (int c = 0; c < set.nclasses; c++)
      ASSERT_TRUE(same_bits(batch[v * set.nclasses + c], plain[c])) << "class " << c;
  I_DeallocSigSet(&set);
}

TEST(BatchScoring, RejectsBadArgumentsWithoutWriting) {
  RandomSet rs(2, 9);
  double sample[2] = {0, 0}, out[6] = {7, 7, 7, 7, 7, 7};
  EXPECT_EQ(ClassLogLikelihood_batch(sample, 1, out, nullptr, 1), -1);
  EXPECT_EQ(ClassLogLikelihood_batch(sample, -1, out, &rs.set, 1), -1);
  EXPECT_EQ(ClassLogLikelihood_batch(nullptr, 1, out, &rs.set, 1), -1);
  EXPECT_EQ(ClassLogLikelihood_batch(sample, 1, nullptr, &rs.set, 1), -1);
  EXPECT_EQ(ClassLogLikelihood_batch(nullptr, 0, nullptr, &rs.set, 4), 0);
  for (double v : out) EXPECT_EQ(v, 7.0);
}

}  // namespace
