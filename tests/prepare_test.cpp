// The host entry of the preparation: the same bits and the same warnings, in the same order, as
// ClassLogLikelihood_init at every thread count; refused arguments; exhaustion as a status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "address_limit.h"
#include "classify/prepare.h"
#include "classify/scoring.h"
#include "sigset/sigset.h"
#include "test_support.h"

extern "C" int prepare_c_header_check(void);

namespace {

void collect(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

// A set of 70 bands (the method for many bands) with one subclass of every kind the preparation
// meets, spread over four classes: random covariances with bands of different scales, a
// diagonal one, one with two unequal mirror pairs, one with two negative eigenvalues, one with a
// not-a-number, one all zero; and a class without subclasses. Built alike on every call.
void build_set(SigSet *S) {
  const int n = 70;
  I_InitSigSet(S);
  I_SigSetNBands(S, n);
  std::mt19937_64 rng(1234);
  std::normal_distribution<double> normal;
  auto random_covariance = [&](double **covar) {
    std::vector<double> x(static_cast<size_t>(n * 2 * n)), scale(static_cast<size_t>(n));
    for (double &v : x) v = normal(rng);
    for (double &v : scale) v = std::exp(3.0 * normal(rng));
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) {
        double sum = 0.0;
        for (int k = 0; k < 2 * n; k++)
          sum += x[static_cast<size_t>(i * 2 * n + k)] * x[static_cast<size_t>(j * 2 * n + k)];
        covar[i][j] = covar[j][i] =
            sum / (2 * n) * scale[static_cast<size_t>(i)] * scale[static_cast<size_t>(j)];
      }
  };
  for (int c = 0; c < 4; c++) {
    ClassSig *C = I_NewClassSig(S);
    if (c == 2) continue;  // no subclasses
    for (int k = 0; k < 4; k++) {
      SubSig *K = I_NewSubSig(S, &S->classes[c]);
      K->pi = 0.25;
      random_covariance(K->covar);
      (void)C;
    }
  }
  SubSig *odd = S->classes[1].subsigs;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) odd[0].covar[i][j] = i == j ? 1.0 + i : 0.0;  // diagonal
  odd[1].covar[3][5] += 1e-9;  // two unequal pairs: four warnings
  odd[1].covar[7][2] = -odd[1].covar[7][2];
  for (int i = 0; i < n; i++) odd[2].covar[i][i] = i < 2 ? -1.0 - i : 1.0 + i;  // two negative
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      if (i != j) odd[2].covar[i][j] = 0.0;
  odd[3].covar[10][10] = std::numeric_limits<double>::quiet_NaN();
  SubSig *zero = I_NewSubSig(S, &S->classes[3]);
  (void)zero;  // all zero: 70 nonpositive eigenvalues
}

// Every covar_inv and log_const of a and b, compared bit for bit; the number of differences.
int differences(const SigSet &a, const SigSet &b) {
  int count = 0;
  for (int c = 0; c < a.nclasses; c++)
    for (int k = 0; k < a.classes[c].nsubclasses; k++) {
      const SubSig &x = a.classes[c].subsigs[k], &y = b.classes[c].subsigs[k];
      count += std::memcmp(&x.log_const, &y.log_const, sizeof(double)) != 0;
      const size_t bytes = static_cast<size_t>(a.nbands) * a.nbands * sizeof(double);
      count += a.nbands > 0 && std::memcmp(x.covar_inv[0], y.covar_inv[0], bytes) != 0;
    }
  return count;
}

TEST(PrepareSigset, SameBitsAndWarningsAsTheSerialPreparationAtEveryThreadCount) {
  SigSet serial;
  build_set(&serial);
  testing::internal::CaptureStderr();
  ClassLogLikelihood_init(&serial);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // The cases above give warnings of both kinds (a sanity check of the fixture).
  EXPECT_NE(warnings.find("nonsymetric covariance for class 2 Subclass 2\n"), std::string::npos);
  EXPECT_NE(warnings.find("nonpositive eigenvalues for class 2Subclass 3\n"), std::string::npos);
  EXPECT_TRUE(std::isfinite(serial.classes[0].subsigs[0].log_const));

  for (const int threads : {1, 2, 3, 8, 16, 0, -4}) {
    SCOPED_TRACE(threads);
    SigSet host;
    build_set(&host);
    std::string messages;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(gmmsig_prepare_sigset(&host, threads, collect, &messages), GMMSIG_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(messages, warnings);
    EXPECT_EQ(differences(serial, host), 0);
    // A second preparation gives the same again; a null callback only drops the texts.
    EXPECT_EQ(gmmsig_prepare_sigset(&host, threads, nullptr, nullptr), GMMSIG_OK);
    EXPECT_EQ(differences(serial, host), 0);
    gmmsig_sigset_release(&host);
  }
  gmmsig_sigset_release(&serial);
}

// One warning per callback call, each the complete text that the serial preparation prints.
TEST(PrepareSigset, OneCallPerWarning) {
  SigSet S;
  I_InitSigSet(&S);
  I_SigSetNBands(&S, 2);
  I_NewClassSig(&S);
  SubSig *K = I_NewSubSig(&S, I_NewClassSig(&S));
  K->covar[0][0] = -1.0;
  K->covar[0][1] = 1.0;
  K->covar[1][0] = 2.0;
  K->covar[1][1] = 1.0;
  std::vector<std::string> texts;
  auto each = [](void *user, const char *text) {
    static_cast<std::vector<std::string> *>(user)->push_back(text);
  };
  ASSERT_EQ(gmmsig_prepare_sigset(&S, 1, each, &texts), GMMSIG_OK);
  EXPECT_EQ(texts, std::vector<std::string>(
                       2, "\nWarning: nonsymetric covariance for class 2 Subclass 1\n"));
  EXPECT_TRUE(std::isnan(K->log_const));  // no eigenvalues of a non-symmetric matrix
  gmmsig_sigset_release(&S);
}

TEST(PrepareSigset, EdgeSetsAndRefusedArguments) {
  EXPECT_EQ(gmmsig_prepare_sigset(nullptr, 1, nullptr, nullptr), GMMSIG_REJECTED);

  SigSet S;
  I_InitSigSet(&S);
  EXPECT_EQ(gmmsig_prepare_sigset(&S, 4, nullptr, nullptr), GMMSIG_OK);  // no classes
  SubSig *K = I_NewSubSig(&S, I_NewClassSig(&S));                        // zero bands
  K->log_const = 7.0;
  EXPECT_EQ(gmmsig_prepare_sigset(&S, 4, nullptr, nullptr), GMMSIG_OK);
  EXPECT_EQ(K->log_const, 0.0);

  K->log_const = 7.0;
  S.nbands = -1;
  EXPECT_EQ(gmmsig_prepare_sigset(&S, 1, nullptr, nullptr), GMMSIG_REJECTED);
  EXPECT_EQ(K->log_const, 7.0);
  S.nbands = 0;
  gmmsig_sigset_release(&S);
  EXPECT_EQ(prepare_c_header_check(), 1);
}

// Memory that runs out inside the solvers: the host entry returns its status and the set can
// still be released; ClassLogLikelihood_init ends the process as the storage helpers do. In a
// child with a lowered address-space limit, where the solvers' working copy of a 3000-band
// covariance (72 MB: more than the C library's per-thread heaps, which earlier tests' threads
// leave reserved, can hold) cannot be had. (AddressSanitizer reserves address space beyond any
// limit.)
TEST(PrepareSigset, ExhaustionIsAStatusForTheHostEntryOnly) {
  if (!GMMSIG_ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host);
    const gmmsig::test::Outcome outcome = gmmsig::test::run_in_child([host] {
      SigSet S;
      I_InitSigSet(&S);
      const int n = 3000;
      I_SigSetNBands(&S, n);
      SubSig *K = I_NewSubSig(&S, I_NewClassSig(&S));
      for (int i = 0; i < n; i++) K->covar[i][i] = 1.0;
      K->covar[0][1] = K->covar[1][0] = 0.5;  // not diagonal: the solvers need their copy
      if (!addresslimit::limit_to_current_plus(8UL << 20)) _exit(3);
      if (host) {
        std::string messages;
        const int status = gmmsig_prepare_sigset(&S, 1, collect, &messages);
        gmmsig_sigset_release(&S);
        std::printf("%d [%s]", status, messages.c_str());
      } else {
        ClassLogLikelihood_init(&S);
      }
      std::fflush(stdout);
      _exit(0);
    });
    ASSERT_TRUE(outcome.exited);
    if (host) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, std::to_string(GMMSIG_OUT_OF_MEMORY) + " []");
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err, "Out Of Memory\n");
    }
  }
}

}  // namespace
