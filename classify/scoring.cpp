/* Preparation of a signature set for classification and the class log-likelihood of one sample.
 * The operation order below is the contract: constants, quadratic forms and mixture sums are
 * accumulated term by term exactly as written, so results are reproducible to the bit.
 */
#include "classify/scoring.h"

#include <cmath>   // std::log, std::exp, std::isnan, INFINITY
#include <cstdio>  // std::fprintf
#include <cstdlib> // std::free

#include "eigen_invert/eigen_invert.h"
#include "storage/alloc_util.h"

namespace {

// Ten-digit stand-in for 2 pi in every Gaussian normalising constant of gmmsig; the estimation
// uses the same number, so both modules agree on log_const.
constexpr double two_pi = 6.283185308;

}  // namespace

extern "C" void ClassLogLikelihood_init(SigSet *S) {
  const int n = S->nbands;
  if (n < 0) return;
  double *lambda = static_cast<double *>(G_malloc(static_cast<size_t>(n) * sizeof(double)));

  for (int c = 0; c < S->nclasses; c++) {
    ClassSig *C = &S->classes[c];
    for (int k = 0; k < C->nsubclasses; k++) {
      SubSig *K = &C->subsigs[k];

      // Both sides of every pair are visited, so an unequal pair is reported twice.
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
          if (!(K->covar[i][j] == K->covar[j][i])) {
            std::fprintf(stderr, "\nWarning: nonsymetric covariance for class %d ", c + 1);
            std::fprintf(stderr, "Subclass %d\n", k + 1);
          }
          K->covar_inv[i][j] = K->covar[i][j];
        }

      // The status is not needed: every failure leaves not-a-numbers in lambda and covar_inv,
      // which carry into log_const and the class value.
      eigen(K->covar_inv, lambda, n);

      for (int i = 0; i < n; i++)
        if (lambda[i] <= 0.0) {
          std::fprintf(stderr, "Warning: nonpositive eigenvalues for class %d", c + 1);
          std::fprintf(stderr, "Subclass %d\n", k + 1);
        }

      // Built up eigenvalue by eigenvalue, not as one sum of logarithms: the rounding of this
      // order is part of the result. Nothing is skipped after a warning.
      K->log_const = (-n * 0.5) * std::log(two_pi);
      for (int i = 0; i < n; i++) K->log_const = std::log(lambda[i]) * (-0.5) + K->log_const;

      invert(K->covar_inv, n);
    }
  }

  std::free(lambda);
}

extern "C" void ClassLogLikelihood(const double *vector, double *result, const SigSet *S) {
  const int n = S->nbands < 0 ? 0 : S->nbands;
  int max_subclasses = 0;
  for (int c = 0; c < S->nclasses; c++)
    if (S->classes[c].nsubclasses > max_subclasses) max_subclasses = S->classes[c].nsubclasses;

  // Per call, never static: several threads may score against one set at once.
  double *diff = static_cast<double *>(G_malloc(static_cast<size_t>(n) * sizeof(double)));
  double *subll =
      static_cast<double *>(G_malloc(static_cast<size_t>(max_subclasses) * sizeof(double)));

  for (int c = 0; c < S->nclasses; c++) {
    const ClassSig *C = &S->classes[c];

    for (int k = 0; k < C->nsubclasses; k++) {
      const SubSig *K = &C->subsigs[k];
      double **A = K->covar_inv;
      // Each term is subtracted from the running value in turn: diagonal first, band by band,
      // then the upper triangle row by row (the lower triangle is never read).
      subll[k] = K->log_const;
      for (int b = 0; b < n; b++) {
        diff[b] = vector[b] - K->means[b];
        subll[k] = subll[k] - 0.5 * diff[b] * diff[b] * A[b][b];
      }
      for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) subll[k] = subll[k] - diff[i] * diff[j] * A[i][j];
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
        // Every density is 0 (or some is not a number): exp(-inf - -inf) would turn a plain -inf
        // into not a number.
        result[c] = -INFINITY;
        for (int k = 0; k < C->nsubclasses; k++)
          if (std::isnan(subll[k])) result[c] = subll[k];
      } else {
        double sum = 0.0;
        for (int k = 0; k < C->nsubclasses; k++)
          sum = sum + std::exp(subll[k] - max) * C->subsigs[k].pi;
        result[c] = std::log(sum) + max;
      }
    }
  }

  std::free(subll);
  std::free(diff);
}
