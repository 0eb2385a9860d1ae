/* Class log-likelihood of a sample under every class of a signature set: a one-time preparation
 * of the set (inverse covariances and log normalising constants), then one call per sample. The
 * module keeps nothing between calls.
 */
#ifndef GMMSIG_CLASSIFY_SCORING_H
#define GMMSIG_CLASSIFY_SCORING_H

#include "sigset/sigset.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares every subclass of every class of S, in array order, used or not: covar_inv becomes the
 * inverse of covar (see invert in numerics/eigen_invert/eigen_invert.h) and log_const
 * (-nbands * 0.5) * ln(6.283185308) - 0.5 * (ln e_1 + ... + ln e_n), where e_1 ... e_n are the
 * eigenvalues of covar and each term is added to the running value in turn. Nothing else of the set
 * changes. Call it again whenever a covariance has changed; a second call gives the same result.
 *
 * Warnings on standard error (class and subclass are array positions counted from 1):
 *   "\nWarning: nonsymetric covariance for class %d Subclass %d\n" for every element that differs
 *     from its mirror (so twice per unequal pair; a not-a-number always differs);
 *   "Warning: nonpositive eigenvalues for class %dSubclass %d\n" once per eigenvalue <= 0.
 * The preparation carries on after them. What then follows, so that no broken subclass yields a
 * score that looks valid:
 *   - a non-symmetric or non-finite covariance has no eigenvalues here: log_const is not a number;
 *   - a zero eigenvalue makes log_const +infinity, a negative one not a number;
 *   - a covariance that is singular to working precision, or non-finite, gets a covar_inv of
 *     not-a-numbers;
 * and in each case the subclass's class gets no finite score (not a number, or +infinity for a
 * lone subclass with a zero eigenvalue). A non-symmetric covariance that is invertible still gets
 * its true inverse in covar_inv.
 *
 * A band count of 0 gives every subclass log_const 0; a negative one, which no subclass can have
 * been built with, leaves the set untouched.
 * The eigenvalues are those of eigen (numerics/eigen_invert/eigen_invert.h), each accurate relative
 * to itself for a positive-definite covariance, found from 64 bands on by its method for many bands
 * (about 0.5 s per subclass at 512 bands instead of 6 s). Serial, with its warnings
 * in order; gmmsig_prepare_sigset (classify/prepare.h) gives the same bits on several threads.
 * Exhaustion of memory ends the process ("Out Of Memory\n", status 1). */
void ClassLogLikelihood_init(SigSet *S);

/* Stores in result[c], for every class c of S (result has room for S->nclasses doubles), the
 * natural logarithm of the class's mixture density at the sample vector (S->nbands doubles):
 *   - one subclass: that subclass's log density log_const - 0.5 d'Ad (d = vector - means, A =
 *     covar_inv, only its diagonal and upper triangle read); its pi is not applied;
 *   - several: ln(sum of pi_k exp(s_k - M)) + M over the subclass log densities s_k, where M is
 *     s_0 replaced by each later s_k that is strictly greater; all weights 0 give -infinity;
 *   - no subclass: -infinity.
 * When every subclass log density is -infinity (say, a sample so far out that its squared
 * distance overflows) the class gets -infinity, as a single subclass would, not the not-a-number
 * that -inf - (-inf) would give. A subclass log density that the arithmetic above leaves not a
 * number for a finite sample under a subclass with finite prepared constants (log_const and the
 * read part of covar_inv) is taken as -infinity: such a subclass's inverse covariance is positive
 * definite, so only overflowing products (an infinite term meeting an exact zero of the inverse
 * covariance, or infinity minus infinity) give it, and the true density there is 0. Any other
 * subclass whose log density is not a number (a sample holding one, a subclass that cannot be
 * scored) makes its class's value not a number.
 *
 * S must have been prepared by ClassLogLikelihood_init since its covariances last changed; nothing
 * can tell otherwise. Neither the vector nor the set is changed, and nothing shared is written, so
 * several threads may score samples against one prepared set at the same time. Working storage is
 * taken and released within the call; exhaustion ends the process. A negative band count reads no
 * element of the vector. */
void ClassLogLikelihood(const double *vector, double *result, const SigSet *S);

/* Scores many samples in one call: for every v below nvectors, results[v * S->nclasses + c]
 * receives, bit for bit, the value ClassLogLikelihood would store in result[c] for the sample at
 * vectors + v * S->nbands (the samples lie one after another, S->nbands doubles each; results has
 * room for nvectors * S->nclasses doubles). Sixteen or 32 samples are scored side by side in SIMD
 * lanes, in the kernel family the processor has (portable, AVX2 or AVX-512, docs/kernels.md), each
 * lane computing exactly the single-sample sums.
 *
 * nthreads: at most that many threads share the work (each scores a contiguous run of samples),
 * as gmmsig_threads (numerics/parallel/threads.h) resolves it: 1 the calling thread only, 0 every
 * core, a negative count the default; never more than GMMSIG_MAX_STEP_THREADS. The results do not
 * depend on it. When a thread cannot be started its share is scored by the others, the calling
 * thread included.
 *
 * S must be prepared as for ClassLogLikelihood; neither the samples nor the set is changed, and
 * several calls may run at the same time on one set. Working storage is taken and released within
 * the call (exhaustion ends the process). Returns 0, or -1 with nothing written when S is null,
 * nvectors is negative, or vectors or results is null while nvectors is positive. */
int ClassLogLikelihood_batch(const double *vectors, int nvectors, double *results, const SigSet *S,
                             int nthreads);

/* The two steps of the class log-likelihood above, for callers that need a subclass's own log
 * density as well as its class's value (the decisions of application/decision), so that the
 * formula has one owner.
 *
 * gmmsig_subclass_log_density: log_const - 0.5 d'Ad of the prepared subclass K at x (nbands
 * doubles), in the operation order above, with the overflow rule above; diff (room for nbands
 * doubles) receives d. Allocates nothing.
 *
 * gmmsig_class_log_likelihood: the value of class C from the log densities of its subclasses
 * (C->nsubclasses doubles, in subclass order): the lone subclass's value, the weighted mixture
 * sum, or -infinity, as above. Allocates nothing. */
double gmmsig_subclass_log_density(const SubSig *K, int nbands, const double *x, double *diff);
double gmmsig_class_log_likelihood(const ClassSig *C, const double *subclass_log_densities);

#ifdef __cplusplus
}

namespace gmmsig {

class ThreadPool;

/* ClassLogLikelihood_batch with the samples shared among the workers of a pool the caller keeps
 * (numerics/parallel/thread_pool.h), so that repeated calls start no thread: the same results, bit
 * for bit, for every pool size. One call at a time per pool. */
int score_batch(const double *vectors, int nvectors, double *results, const SigSet *S,
                ThreadPool &pool);

}  // namespace gmmsig
#endif

#endif /* GMMSIG_CLASSIFY_SCORING_H */
