/* Gaussian-mixture estimation of one class of a signature set from its weighted sample vectors,
 * on an estimation context: even seeding, EM refinement, repeated merging of the closest pair of
 * subclasses, and a choice of the kept model by the smallest Rissanen (description-length) value
 * or by a fixed count.
 *
 * A context holds everything one estimation needs between and during its steps (the inversion
 * workspace, the scratch subclasses, the best-model copy, the EM kernels' workspace and a thread
 * pool), owned by the caller. Each context runs one estimation at a time; two contexts may be used
 * from two threads at once, and each gives the bits that one alone gives. A context reads no
 * process-wide setting: its threads, verbosity and callbacks are what its caller set.
 *
 * Threads change no bit: the per-sample work is split by blocks of samples, while every sum over
 * the samples stays one accumulator added in sample order (the accumulators are shared out among
 * the threads, never one accumulator's samples). Results, messages and pass counts are those of
 * one thread. On more than one thread a context also holds a copy of the memberships by groups of
 * four subclasses (4 * ceil(K / 4) doubles per sample for K subclasses), which its maximisation
 * steps read instead of the class's rows.
 *
 * The entries below never print and never end the process: texts go to the message callback and
 * exhaustion returns GMMSIG_OUT_OF_MEMORY. (subcluster() in estimate/subcluster.h is the earlier
 * interface to the same estimation, kept for its callers.)
 */
#ifndef GMMSIG_ESTIMATE_ESTIMATOR_H
#define GMMSIG_ESTIMATE_ESTIMATOR_H

#include "estimate/covariance_model.h"
#include "sigset/sigset.h"
#include "storage/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gmmsig_estimator gmmsig_estimator;

/* A new context with no workspace yet: every CPU the process may use (gmmsig_threads(0) of
 * numerics/parallel/threads.h; no environment variable is read), no messages and no events. Null
 * when memory ran out. */
gmmsig_estimator *gmmsig_estimator_new(void);

/* Releases E and everything it owns; null does nothing. Must not be called during an estimation
 * on E. */
void gmmsig_estimator_free(gmmsig_estimator *E);

/* Threads of E's estimations, as gmmsig_threads resolves nthreads (> 0 that many, 0 every CPU in
 * the process's affinity mask, a negative count the default). May be called from any thread, also
 * while an estimation runs on E: the count takes effect at the start of the next EM pass, and
 * changes no result. Threads the system refuses to start are done without (their share runs on the
 * others). */
void gmmsig_estimator_set_threads(gmmsig_estimator *E, int nthreads);

/* Asks the estimation running on E to stop: it ends at the start of its next EM pass (or of its
 * next merge) with GMMSIG_STOPPED, leaving the class as GMMSIG_OUT_OF_MEMORY does. May be called
 * from any thread at any time (a signal handler excepted); a request made while no estimation runs
 * stops the next one at its first EM pass. The request is used up by the estimation it stops. */
void gmmsig_estimator_request_stop(gmmsig_estimator *E);

/* The texts of E's estimations, each exactly as subcluster() would print it (line breaks
 * included), go to fn(user, text) instead of the process streams: the progress lines
 * ("Subclasses = ...", "Combining Subclasses ...") when verbose_level is greater than 1, the
 * lowered-count lines and the rejection line whatever the level. A null fn discards them. The
 * texts are passed on the estimating thread, in the order subcluster() prints them. */
void gmmsig_estimator_set_messages(gmmsig_estimator *E, int verbose_level, gmmsig_message_fn fn,
                                   void *user);

/* Event kinds. */
#define GMMSIG_EVENT_REFINED 1 /* a model was refined: nsubclasses, rissanen */
#define GMMSIG_EVENT_MERGED 2  /* two subclasses were merged: merged_i, merged_j, nsubclasses */

/* One step of an estimation. REFINED: nsubclasses and rissanen are the values of the
 * "Subclasses = %d; Rissanen = %f" line (rissanen at full precision), merged_i = merged_j = -1.
 * MERGED: merged_i and merged_j those of "Combining Subclasses (%d,%d)", nsubclasses the count
 * after the merge, rissanen 0. */
typedef struct gmmsig_estimation_event {
  int kind;
  int nsubclasses;
  double rissanen;
  int merged_i;
  int merged_j;
} gmmsig_estimation_event;

/* Receives each event (valid only during the call) and the caller's pointer. */
typedef void (*gmmsig_event_fn)(void *user, const gmmsig_estimation_event *event);

/* Whatever the verbose level, fn(user, event) receives one event per refined model and one per
 * merge, in the order of the estimation, on the estimating thread. A null fn sends none. */
void gmmsig_estimator_set_events(gmmsig_estimator *E, gmmsig_event_fn fn, void *user);

/* Result of gmmsig_estimate_class when the starting count exceeded the data bound's half. */
#define GMMSIG_COUNT_LOWERED (-2)

/* Estimates the mixture of class S->classes[class_index] with S->nbands bands on E.
 *
 * The caller prepares the class in this order: I_InitSigSet and I_SigSetNBands; I_NewClassSig;
 * I_NewSubSig once for each starting subclass (as many as the largest count to try; their contents
 * are overwritten); I_AllocClassData (membership gets one column per subclass present); the
 * samples, the weights and weight_sum = the sum of the weights (nothing computes it).
 *
 * desired_nsubclasses 0 keeps the model with the smallest Rissanen value (on equal values the one
 * with more subclasses); a positive value keeps the model with that many subclasses (or the
 * starting model when it has no more). covariance_model is a gmmsig_covariance_model
 * (estimate/covariance_model.h: 0 diagonal, 1 full); any other value is refused. cov_floor is
 * added to every covariance diagonal element at seeding and at every re-estimation.
 *
 * *max_nsubclasses receives the data bound B = gmmsig_data_bound(nbands, nsamples,
 * covariance_model), unless max_nsubclasses is null; at most B / 2 starting subclasses are
 * accepted.
 *
 * Results:
 *   GMMSIG_OK (0)  the estimation ran with the starting count;
 *   GMMSIG_COUNT_LOWERED (-2)  the starting count exceeded B / 2 and was lowered to it, with the
 *       texts "Too many subclasses for class index %d\n" and "         number of subclasses set
 *       to %d\n\n"; the estimation still ran, and the surplus subclass records have been
 *       released;
 *   GMMSIG_REJECTED (-1)  nothing was done and nothing changed except one text "subcluster: <why>
 *       (class index %d); nothing estimated\n": E or S is null, class_index is outside 0 ..
 *       nclasses - 1, the set has no bands (nbands <= 0), the class has no samples,
 *       desired_nsubclasses is negative, weight_sum is not a positive finite number, or the
 *       covariance model is unknown (E null: no text). *max_nsubclasses is not written;
 *   GMMSIG_OUT_OF_MEMORY (-3)  memory ran out: what the call took is released, *max_nsubclasses
 *       may have been written, and the class keeps as many subclass records as it had on entry
 *       (their values unspecified) with its samples, weights and weight_sum unchanged, so it can
 *       be released or estimated again as usual;
 *   GMMSIG_STOPPED (-5)  a stop was requested (gmmsig_estimator_request_stop): the class is left
 *       as for GMMSIG_OUT_OF_MEMORY.
 * Otherwise the class owns the kept subclasses (N, pi, means, covar, covar_inv, log_const, used as
 * saved); its header fields, samples, weights and weight_sum are unchanged, and membership holds
 * the posteriors of the last refinement (not necessarily of the kept model).
 *
 * Progress texts ("Subclasses = %d; Rissanen = %f; \n" for each refined model, "Combining
 * Subclasses (%d,%d)\n" for each merge) go to the message callback when its verbose level is
 * greater than 1; the other texts whatever the level. The workspaces grow with the band and
 * subclass counts. A subclass whose weighted count N becomes exactly 0 keeps its previous means
 * and covariance with weight 0, and a candidate merge of two such subclasses uses equal weights;
 * neither produces not-a-number. Titles are never copied or released. */
int gmmsig_estimate_class(gmmsig_estimator *E, SigSet *S, int class_index, int desired_nsubclasses,
                          int covariance_model, double cov_floor, int *max_nsubclasses);

/* The data bound B of subcluster(): (nbands * nsamples + 1) / K - 1 in integer division, K the
 * parameters of one subclass of the covariance model (2 * nbands + 1 diagonal; (nbands + 1) +
 * (nbands + 1) * 0.5 * nbands truncated, full), formed in 64 bits. At most B / 2 starting
 * subclasses are estimated. A bound beyond the int range is clamped to it; nbands <= 0 or an
 * unknown covariance model gives -1. */
int gmmsig_data_bound(int nbands, long long nsamples, int covariance_model);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ESTIMATE_ESTIMATOR_H */
