// Fast kernels of the EM refinement: the expectation step and the sums of the maximisation step,
// bit-identical to the plain loops they replace, on an estimation context's workspace and threads.
// Private to the estimation module and its tests (not installed). Several independent sums run
// side by side in SIMD lanes or on other threads; no sum changes its terms, their grouping or
// their order, and no multiply-add is fused.
#ifndef GMMSIG_ESTIMATE_EM_KERNELS_H
#define GMMSIG_ESTIMATE_EM_KERNELS_H

#include "estimate/covariance_models.h"
#include "estimate/estimator.h"
#include "sigset/sigset.h"

namespace gmmsig {
namespace em_kernels {

// Expectation step, the contract of subcluster_detail::regroup: for every sample in order, the
// log density under every subclass (quadratic form over the whole covar_inv, i outer, j inner,
// from 0), the row maximum (first value, then strictly greater ones), the weighted densities
// exp(l - max) * pi and their sum, L = L + (log(sum) + max), the posteriors l / sum. Returns L.
// The samples are split among the context's threads in chunks (the same chunks to the same
// thread from step to step, as far as no thread falls behind); L is added in sample order.
//
// With prepare, the step also forms the counts and mean sums of maximisation_sums on the
// memberships it writes (the same sums in the same order), for a maximisation_sums(..., prepared =
// true) that follows with nothing changed in between to take instead of walking the samples
// again. On one thread each chunk's memberships are added to them as soon as they are written; on
// threads each set of them is added chunk by chunk in sample order by whichever thread finds the
// next chunk done.
double expectation_step(gmmsig_estimator &E, ClassSig *C, int nbands, bool prepare);

// The counts and mean sums of the maximisation step from the memberships and weights, each summed
// from 0 in sample order: counts[k] = sum of membership * weight, mean_sums[k * nbands + i] = sum
// of (membership * sample_i) * weight. With prepared, those that the last expectation_step on E
// formed for this class (see expectation_step) are taken when there are any. With threads, the
// accumulators are shared out among them and every thread walks all samples, block by block, in
// order.
void count_mean_sums(gmmsig_estimator &E, ClassSig *C, int nbands, bool prepared, double *counts,
                     double *mean_sums);

// The covariance sums of the maximisation step about the subclasses' current means: for every
// subclass k whose counts[k] is not 0, element (i, j >= i) (the diagonal alone for
// CovarianceSums::kDiagonal) summed from 0 in sample order as
// (((x_i - mean_i) * (x_j - mean_j)) * membership) * weight, into
// out[k * covariance_sums_per_subclass(kind, nbands) + covariance_sum_index(kind, nbands, i, j)];
// the sums of subclasses whose count is 0 are 0. Threads as for count_mean_sums.
void covariance_sums(gmmsig_estimator &E, ClassSig *C, int nbands, CovarianceSums kind,
                     const double *counts, double *out);

}  // namespace em_kernels
}  // namespace gmmsig

#endif  // GMMSIG_ESTIMATE_EM_KERNELS_H
