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
// The samples are split among the context's threads in blocks; L is added in sample order.
//
// With prepare, a step that runs on threads also forms the counts and mean sums of
// maximisation_sums on the memberships it writes (the same sums in the same order, each thread
// adding chunks as they are done), for a maximisation_sums(..., prepared = true) that follows with
// nothing changed in between to take instead of walking the samples again.
double expectation_step(gmmsig_estimator &E, ClassSig *C, int nbands, bool prepare);

// The sums of the maximisation step, the contract of subcluster_detail::reestimate before its
// normalisation and constants: N and pi of every subclass (sum of membership * weight in sample
// order); then, for every subclass whose N is not exactly 0, the means (sum of (membership *
// sample) * weight, divided by N) and the covariance (upper triangle summed about the new means as
// (((x_i - mean_i) * (x_j - mean_j)) * membership) * weight, divided by N, mirrored, cov_floor
// added to the diagonal, off-diagonal entries 0.0 with the diagonal sums). A subclass whose N
// is 0 keeps its means and covariance. With threads, the accumulators are shared out among them
// and every thread walks all samples, block by block, in order.
// With prepared, the counts and mean sums that the last expectation_step on E formed for this
// class (see expectation_step) are taken when there are any.
void maximisation_sums(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor,
                       CovarianceSums sums, bool prepared);

}  // namespace em_kernels
}  // namespace gmmsig

#endif  // GMMSIG_ESTIMATE_EM_KERNELS_H
