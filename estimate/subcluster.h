/* The estimation's earlier interface: subcluster() estimates one class as gmmsig_estimate_class()
 * (estimate/estimator.h) does, on one process-wide default context that prints its texts, with
 * the process-wide verbosity clusterMessageVerboseLevel. It is therefore neither reentrant nor
 * usable from two threads at once; new callers use a context of their own.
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
 * this is greater than 1 at the start of a subcluster() call. 0 at start; only callers assign
 * it. */
extern int clusterMessageVerboseLevel;

/* Result of subcluster() for a call it refuses to run; distinct from the -2 of a lowered count. */
#define SUBCLUSTER_REJECTED (-1)

/* Estimates the mixture of class S->classes[class_index] with S->nbands bands: the preparation,
 * arguments, results, texts and bits of gmmsig_estimate_class() (estimate/estimator.h) with
 * full_covariance nonzero for full covariances and 0 for diagonal ones. Results: 0; -2 when the
 * starting count was lowered; SUBCLUSTER_REJECTED (-1) when nothing was done. The texts are
 * printed: the progress lines on standard output (see clusterMessageVerboseLevel), the
 * lowered-count and rejection lines on standard error. Allocation failure ends the process ("Out
 * Of Memory" on standard error, status 1). Everything a call allocates apart from the kept
 * subclasses is released before it returns, except the default context's workspaces, which live
 * for the process. */
int subcluster(SigSet *S, int class_index, int desired_nsubclasses, int full_covariance,
               double cov_floor, int *max_nsubclasses);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ESTIMATE_SUBCLUSTER_H */
