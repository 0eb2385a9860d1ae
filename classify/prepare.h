/* Preparation of a signature set for classification, for host processes: the work of
 * ClassLogLikelihood_init (classify/scoring.h) with the subclasses shared out among threads, its
 * warnings handed to a callback, and exhaustion of memory returned as a status.
 */
#ifndef GMMSIG_CLASSIFY_PREPARE_H
#define GMMSIG_CLASSIFY_PREPARE_H

#include "sigset/sigset.h"
#include "storage/status.h" /* status codes, gmmsig_message_fn */

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares every subclass of every class of S exactly as ClassLogLikelihood_init does: the same
 * covar_inv and log_const, bit for bit, whatever the thread count. Up to nthreads threads
 * (as gmmsig_threads in numerics/parallel/threads.h resolves it: 0 every core the process may use,
 * a negative count the default; never more than there are subclasses) each take the next unprepared subclass until none is left; the calling thread is
 * one of them.
 *
 * Warnings: the texts ClassLogLikelihood_init prints on standard error, in its order (classes in
 * array order, subclasses in array order, for each subclass its non-symmetry warnings and then its
 * eigenvalue warnings), one call of fn(user, text) per warning, all on the calling thread after
 * the work is done:
 *   "\nWarning: nonsymetric covariance for class %d Subclass %d\n"
 *   "Warning: nonpositive eigenvalues for class %dSubclass %d\n"
 * A null fn discards them. Nothing is printed and the process never ends.
 *
 * Returns:
 *   GMMSIG_OK: S is prepared;
 *   GMMSIG_OUT_OF_MEMORY: memory ran out; no warning has been delivered, the covar_inv and
 *     log_const of the subclasses are unspecified (S is otherwise unchanged and stays releasable;
 *     prepare it again before scoring), and everything the call took has been released;
 *   GMMSIG_REJECTED: S is null or its band count is negative; nothing is changed. */
int gmmsig_prepare_sigset(SigSet *S, int nthreads, gmmsig_message_fn fn, void *user);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_CLASSIFY_PREPARE_H */
