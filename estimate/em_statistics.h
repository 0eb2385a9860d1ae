/* The sums of one EM pass over a range of samples, for a fit whose samples are spread over several
 * places (chunks of a distributed array, files, processes): each place forms the partial sums of
 * its own range, the partial sums are combined in one fixed order, and one step turns the combined
 * sums into the next parameters. The estimation of estimator.h runs its passes on these same
 * pieces with one range, so one range gives its bits exactly.
 *
 * A pass is two rounds over the samples, since its covariances are taken about that pass's new
 * means:
 *   1. gmmsig_em_expectation_sums: for the current parameters, each range's memberships,
 *      log-likelihood, counts and mean sums; combined over all ranges;
 *   2. gmmsig_em_covariance_sums: with the combined sums of round 1 (which give the new means),
 *      each range's covariance sums about the new means; these need the range's memberships again,
 *      kept from round 1 or recomputed from the same parameters (the same bits either way);
 *      combined over all ranges;
 *   3. gmmsig_em_step: the new parameters from both combined sums.
 * The log-likelihood of the current parameters is the first of the combined expectation sums; the
 * refinement stops when it gains no more than K * ln(nbands * nsamples) * 0.01 (K =
 * gmmsig_covariance_model_parameters) from one pass to the next.
 *
 * Determinism: every sum over the samples of a range is one accumulator, started at 0 and added
 * in sample order, whatever the context's thread count. Combining two ranges' sums adds two
 * partial sums, which groups the terms differently from one sum over both ranges: several ranges
 * give results that differ from one range in the last bits (floating-point addition is not
 * associative), and the bits depend on where the ranges are cut and on the order of combination.
 * For the same ranges combined in the same order the bits are always the same.
 *
 * Sums are plain arrays of doubles, owned by the caller, so that they can be moved between
 * processes as they are. Every entry returns GMMSIG_OK, GMMSIG_REJECTED (an argument it cannot
 * use; nothing written) or GMMSIG_OUT_OF_MEMORY (nothing useful written), never prints and never
 * ends the process. An entry uses E's workspaces and threads: one call at a time per context. The
 * row pointers of a range (two per sample) live in buffers of the calling thread, kept from call
 * to call like the recomputed memberships of gmmsig_em_covariance_sums.
 */
#ifndef GMMSIG_ESTIMATE_EM_STATISTICS_H
#define GMMSIG_ESTIMATE_EM_STATISTICS_H

#include "estimate/covariance_model.h"
#include "estimate/estimator.h"
#include "sigset/sigset.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Doubles of the expectation sums of K = nsubclasses subclasses of nbands bands:
 * 1 + K + K * nbands, laid out as [0] the log-likelihood, [1 + k] the count of subclass k (sum of
 * membership * weight), [1 + K + k * nbands + i] its mean sum of band i (sum of (membership *
 * sample_i) * weight). -1 when nbands <= 0 or nsubclasses < 0. */
long long gmmsig_em_expectation_sums_size(int nbands, int nsubclasses);

/* Doubles of the covariance sums: K * m with m = nbands * (nbands + 1) / 2 for
 * GMMSIG_COVARIANCE_FULL (subclass k's element (i, j >= i) at k * m + i * nbands - i * (i - 1) / 2
 * + (j - i)) and m = nbands for GMMSIG_COVARIANCE_DIAGONAL (element (i, i) at k * m + i); each the
 * sum of (((x_i - mean_i) * (x_j - mean_j)) * membership) * weight about the new means. -1 when
 * nbands <= 0, nsubclasses < 0 or the model is unknown. */
long long gmmsig_em_covariance_sums_size(int nbands, int nsubclasses, int covariance_model);

/* Round 1 over one range: for the parameters of C's nsubclasses subclasses (pi, means, covar_inv,
 * log_const, as the last step or the seeding left them; C's own sample data is not used), the
 * memberships of samples[0 .. nsamples) (row-major, nbands values a sample) with weights[0 ..
 * nsamples), and their expectation sums into sums (gmmsig_em_expectation_sums_size doubles,
 * overwritten). memberships, when not null, receives the posteriors (nsamples x nsubclasses,
 * row-major), the input of gmmsig_em_covariance_sums. The log-likelihood adds log(S) + max of each
 * sample, whatever its weight. A range without samples gives zeros. Rejected: a null E, C,
 * samples or weights (with nsamples > 0) or sums, nbands <= 0, nsamples < 0, a negative
 * subclass count. */
int gmmsig_em_expectation_sums(gmmsig_estimator *E, const ClassSig *C, int nbands,
                               const double *samples, const double *weights, int nsamples,
                               double *memberships, double *sums);

/* Round 2 over the same range: with expectation_sums combined over all ranges (the new means are
 * the mean sums divided by the counts; a subclass whose combined count is exactly 0 keeps C's mean
 * and gets zero sums), the covariance sums of the range under the covariance model into sums
 * (gmmsig_em_covariance_sums_size doubles, overwritten). memberships are the range's posteriors
 * under C from round 1; null recomputes them from C (the same bits) into nsamples x nsubclasses
 * doubles of scratch that the calling thread keeps for its next calls (grown, never shrunk, freed
 * when the thread ends), so that a fit that calls again and again does not pay for fresh pages
 * every time. C must hold the parameters that round 1 used. Rejected as round 1, and
 * for an unknown model. */
int gmmsig_em_covariance_sums(gmmsig_estimator *E, const ClassSig *C, int nbands,
                              int covariance_model, const double *expectation_sums,
                              const double *samples, const double *weights, int nsamples,
                              const double *memberships, double *sums);

/* sums[i] = sums[i] + more[i] for i in 0 .. count - 1: the partial sums of the next range added
 * to those of the ranges before it. Combine the ranges one after the other in one fixed order
 * (for example the order of the samples) to get the same bits every time. Null or count <= 0 does
 * nothing. */
void gmmsig_em_combine_sums(double *sums, const double *more, long long count);

/* The step from the combined sums of a pass to the next parameters of C's subclasses: N = pi =
 * count; means = mean sum / count; covariances = covariance sum / count, mirrored, cov_floor added
 * to the diagonal (0.0 off the diagonal for diagonal covariances); a subclass whose count is
 * exactly 0 keeps its means and covariance with weight 0. Then the weights are normalised, every
 * covar_inv and log_const computed, and the weights normalised again. Rejected: a null argument,
 * nbands <= 0, an unknown model. */
int gmmsig_em_step(gmmsig_estimator *E, ClassSig *C, int nbands, int covariance_model,
                   const double *expectation_sums, const double *covariance_sums, double cov_floor);

/* Doubles of the seeding's sums of nbands bands: nbands + nbands * nbands, laid out as [i] the sum
 * of sample_i * weight, then [nbands + i * nbands + j] the sum of (sample_i * sample_j) * weight
 * (both triangles). -1 when nbands <= 0. */
long long gmmsig_em_seed_sums_size(int nbands);

/* The seeding's sums of one range (samples and weights as for gmmsig_em_expectation_sums) into
 * sums (gmmsig_em_seed_sums_size doubles, overwritten); combined over the ranges like the pass
 * sums. Rejected: a null E or sums, null samples or weights with nsamples > 0, nbands <= 0,
 * nsamples < 0. */
int gmmsig_em_seed_sums(gmmsig_estimator *E, int nbands, const double *samples,
                        const double *weights, int nsamples, double *sums);

/* The samples of a class that its caller holds elsewhere (a distributed array, say), seen by the
 * estimation only through the sums of their ranges, combined by the caller in its fixed order.
 * Every function returns GMMSIG_OK, or another status, which ends the estimation with that
 * status. They are called on the estimating thread, one at a time. */
typedef struct gmmsig_em_source {
  long long nsamples; /* how many samples there are, at least 1 */
  double weight_sum;  /* the sum of their weights, positive and finite */
  /* The seeding's sums over all samples (gmmsig_em_seed_sums of every range, combined). */
  int (*seed_sums)(void *user, int nbands, double *sums);
  /* The samples at positions[0 .. count) (increasing, each in 0 .. nsamples - 1) into rows
   * (count x nbands, row-major). */
  int (*rows)(void *user, int nbands, const long long *positions, int count, double *rows);
  /* Round 1 of a pass for the parameters of C's subclasses: gmmsig_em_expectation_sums of every
   * range, combined. */
  int (*expectation_sums)(void *user, const ClassSig *C, int nbands, double *sums);
  /* Round 2 for the same parameters: gmmsig_em_covariance_sums of every range with the combined
   * expectation_sums of round 1, combined. */
  int (*covariance_sums)(void *user, const ClassSig *C, int nbands, int covariance_model,
                         const double *expectation_sums, double *sums);
  void *user;
} gmmsig_em_source;

/* gmmsig_estimate_class (estimator.h) on the samples of source instead of the class's own data:
 * the class S->classes[class_index] needs its starting subclasses (I_NewSubSig) but no sample
 * data, which is not read (its memberships are not written). The same seeding, refinement,
 * merging, order selection, texts and results; with sums of one range each, the same bits as
 * gmmsig_estimate_class on those samples. Rejected as gmmsig_estimate_class, and for a null
 * source or function, a sample count below 1 or a weight sum that is not positive and finite. A
 * status other than GMMSIG_OK from a function of source is returned as it is, the class keeping
 * its entry count of subclass records as on exhaustion; so is GMMSIG_STOPPED on a stop request
 * (gmmsig_estimator_request_stop). */
int gmmsig_estimate_from_source(gmmsig_estimator *E, SigSet *S, int class_index,
                                const gmmsig_em_source *source, int desired_nsubclasses,
                                int covariance_model, double cov_floor, int *max_nsubclasses);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ESTIMATE_EM_STATISTICS_H */
