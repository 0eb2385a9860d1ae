// Private steps of the mixture estimation, exposed to the project's tests only (not installed).
// Callers of the library use the context entries of estimate/estimator.h (or subcluster() from
// estimate/subcluster.h); nothing here is part of the public interface. Every step works on the
// records of sigset/sigset.h with an explicit band count, on an estimation context (its
// workspaces and threads).
#ifndef GMMSIG_ESTIMATE_SUBCLUSTER_DETAIL_H
#define GMMSIG_ESTIMATE_SUBCLUSTER_DETAIL_H

#include "estimate/covariance_models.h"
#include "estimate/estimator.h"
#include "sigset/sigset.h"

namespace gmmsig {
namespace subcluster_detail {

// For every subclass: covar_inv = inverse of covar (through lu_reciprocal) and
// log_const = ((-nbands) * 0.5) * ln(6.283185308) - 0.5 * ln(det_mantissa)
//             - (0.5 * det_exponent) * ln(10).
// The inversion workspace belongs to the context: created on the first call (even for a class
// without subclasses) and grown, never shrunk, when a later call brings a larger band count. A
// singular or non-positive-definite covariance is not reported; its log_const is simply not
// finite. Subclasses are inverted in parallel when that pays (each on its own: no value changes).
void compute_constants(gmmsig_estimator &E, ClassSig *C, int nbands);

// Divides every pi by their sum when the sum is > 0; otherwise (zero, negative, not a number) every
// pi becomes 0. A class without subclasses is unchanged.
void normalize_pi(ClassSig *C);

// Starting parameters of every subclass: the pooled weighted covariance of all samples, projected
// by the model, plus cov_floor on the diagonal; means taken from samples evenly spaced through the
// sample list; equal weights; then constants and normalised weights. Needs nsamples >= 1 when the
// class has subclasses, and weight_sum > 0. N is not touched.
void seed(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor,
          const CovarianceModel &model);

// EM until the gain of the total log-likelihood is no longer greater than
// K * ln(nbands * nsamples) * 0.01, K the model's parameters of one subclass; returns the Rissanen
// value (0 without subclasses). Needs nbands * nsamples >= 1, otherwise the loop would not end.
// The context's thread count is taken up at the start of every pass.
double refine_clusters(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor,
                       const CovarianceModel &model);

// Maximisation step: N, pi, means and covar of every subclass from the memberships and weights
// (the model's covariance sums, cov_floor added, the model's projection), then constants. A
// subclass whose N is exactly 0 keeps its means and covariance (they would be 0 / 0); its pi
// becomes 0, so it takes no part in the following expectation step.
// With prepared, the counts and mean sums that a regroup(E, C, nbands, true) just before formed
// are taken instead of being summed again (see em_kernels.h); the result is the same.
void reestimate(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor,
                const CovarianceModel &model, bool prepared = false);

// The maximisation step's counts, weights and means from its sums (see em_kernels.h): N = pi =
// counts[k]; means = mean_sums[k * nbands + i] / N for every subclass whose count is not exactly 0
// (the others keep theirs). Every count is set before any mean.
void step_means(ClassSig *C, int nbands, const double *counts, const double *mean_sums);

// The maximisation step's covariances from the covariance sums of the model (about the means of
// step_means): each element divided by N and mirrored, then cov_floor added to the diagonal; with
// diagonal sums every entry off the diagonal is 0.0. Subclasses whose count is exactly 0 keep
// theirs. Then the model's projection. Constants and weights are left to the caller.
void step_covariances(ClassSig *C, int nbands, const CovarianceModel &model, const double *counts,
                      const double *covariance_sums, double cov_floor);

// The end of every maximisation step: normalize_pi, compute_constants, normalize_pi (after the
// first normalisation pi_k = N_k divided by the sum of all N).
void finish_step(gmmsig_estimator &E, ClassSig *C, int nbands);

// Expectation step: memberships become posteriors; returns the total log-likelihood (the sample
// weights take no part in it): for every sample, in order, the log density under every subclass
// (log_const minus half the quadratic form over the whole covar_inv, symmetry not assumed), the
// weighted densities, their sum S and L = L + (log(S) + max). Without subclasses every sample adds
// minus infinity. With prepare, the step also forms the counts and mean sums for a
// reestimate(..., true) that follows with nothing changed in between (the refinement's passes do
// so).
double regroup(gmmsig_estimator &E, ClassSig *C, int nbands, bool prepare = false);

// Merges the pair of subclasses with the smallest merge distance
// (N_a * log_const_a + N_b * log_const_b) - N_m * log_const_m, m the merge of a and b (earliest
// pair on ties; a distance that is not a number never wins) into position *min_i, removes the last
// record, and recomputes constants and weights. With fewer than two subclasses nothing changes and
// the outputs are not written. The distances may be formed in parallel; the search keeps its
// order.
void reduce_order(gmmsig_estimator &E, ClassSig *C, int nbands, int *min_i, int *min_j);

// m = merge of a and b: weights w_a = N_a / (N_a + N_b) and w_b = 1 - w_a, pooled means and
// covariance (upper triangles read, result mirrored), pi and N the sums. covar_inv, log_const and
// used of m are not touched. When N_a + N_b is exactly 0 the pair is merged with w_a = 0.5 (the
// quotient would be 0 / 0).
void add_SubSigs(const SubSig *a, const SubSig *b, SubSig *m, int nbands);

// Copies N, pi, log_const, used, means, covar and covar_inv into dst's existing arrays.
void copy_SubSig(const SubSig *src, SubSig *dst, int nbands);

}  // namespace subcluster_detail
}  // namespace gmmsig

#endif  // GMMSIG_ESTIMATE_SUBCLUSTER_DETAIL_H
