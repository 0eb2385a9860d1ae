/* Gaussian-mixture estimation of one class of a signature set from its weighted sample vectors:
 * even seeding, EM refinement, repeated merging of the closest pair of subclasses, and a choice of
 * the kept model by the smallest Rissanen (description-length) value or by a fixed count.
 * subcluster() runs on one process-wide default estimation context (its best model, scratch
 * subclasses, inversion and kernel workspaces), so it is neither reentrant nor usable from two
 * threads at once; estimate/estimator.h gives callers contexts of their own.
 *
 * Threads (an extension): the default context's thread count is the default of gmmsig_threads
 * (numerics/parallel/threads.h: GMMSIG_NUM_THREADS when set and valid, otherwise every CPU the
 * process may use), read when the context is first used. The results, messages and bits are the
 * same for every thread count.
 */
#ifndef GMMSIG_ESTIMATE_SUBCLUSTER_H
#define GMMSIG_ESTIMATE_SUBCLUSTER_H

#include "sigset/sigset.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Progress lines ("Subclasses = ...", "Combining Subclasses ...") go to standard output only when
 * this is greater than 1. 0 at start; only callers assign it. */
extern int clusterMessageVerboseLevel;

/* Result of subcluster() for a call it refuses to run; distinct from the -2 of a lowered count. */
#define SUBCLUSTER_REJECTED (-1)

/* Estimates the mixture of class S->classes[class_index] with S->nbands bands.
 *
 * The caller prepares the class in this order: I_InitSigSet and I_SigSetNBands; I_NewClassSig;
 * I_NewSubSig once for each starting subclass (as many as the largest count to try; their contents
 * are overwritten); I_AllocClassData (membership gets one column per subclass present); the
 * samples, the weights and weight_sum = the sum of the weights (nothing computes it).
 *
 * desired_nsubclasses 0 keeps the model with the smallest Rissanen value (on equal values the one
 * with more subclasses); a positive value keeps the model with that many subclasses (or the
 * starting model when it has no more). full_covariance nonzero estimates full covariances, 0
 * diagonal ones. cov_floor is added to every covariance diagonal element at seeding and at every
 * re-estimation.
 *
 * *max_nsubclasses receives the data bound B = (nbands * nsamples + 1) / K - 1 (integer division,
 * K the parameters of one subclass), unless max_nsubclasses is null; at most B / 2 starting
 * subclasses are accepted.
 *
 * Results:
 *   0   the estimation ran with the starting count;
 *   -2  the starting count exceeded B / 2 and was lowered to it, with "Too many subclasses for
 *       class index %d" and "number of subclasses set to %d" on standard error; the estimation
 *       still ran, and the surplus subclass records have been released;
 *   SUBCLUSTER_REJECTED (-1)  nothing was done and nothing changed except one message on standard
 *       error: S is null, class_index is outside 0 .. nclasses - 1, the set has no bands
 *       (nbands <= 0), the class has no samples, desired_nsubclasses is negative, or weight_sum
 *       is not a positive finite number. *max_nsubclasses is not written.
 * Afterwards the class owns the kept subclasses (N, pi, means, covar, covar_inv, log_const, used as
 * saved); its header fields, samples, weights and weight_sum are unchanged, and membership holds
 * the posteriors of the last refinement (not necessarily of the kept model).
 *
 * A band count larger than an earlier call's is supported: the context's workspaces grow. A
 * subclass whose weighted count N becomes exactly 0 keeps its previous means and covariance with
 * weight 0, and a candidate merge of two such subclasses uses equal weights; neither produces
 * not-a-number. Storage: the kept subclass array belongs to the class afterwards; everything else a
 * call allocates (scratch, the best-model copies and their class record, the surplus subclass
 * records) is released before it returns, apart from the default context's workspaces, which live
 * for the process. Titles are never copied or released. Allocation failure ends the process ("Out
 * Of Memory", status 1). */
int subcluster(SigSet *S, int class_index, int desired_nsubclasses, int full_covariance,
               double cov_floor, int *max_nsubclasses);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ESTIMATE_SUBCLUSTER_H */
