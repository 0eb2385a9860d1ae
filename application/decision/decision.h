/* Classification decisions on top of the class log-likelihoods of a prepared signature set:
 * posterior probabilities with class priors, the most probable mixture component (segmentation),
 * rejection by distance and by posterior (the class,prior table is in
 * application/decision/priors.h, which this header includes). Nothing here prints, exits or lets an
 * exception out: entries return a status of storage/status.h and hand texts to a callback.
 *
 * Conventions of every entry below:
 *   - a class's log-likelihood is the value ClassLogLikelihood stores for it (classify/scoring.h);
 *   - priors are relative weights, one per class in array order, each finite and >= 0 with at least
 *     one above 0; they need not sum to 1 (only their ratios matter). A null priors pointer means
 *     equal priors, which leave the log-likelihoods exactly as they are (no log of 1/n is added),
 *     so the winner is then bit for bit the class with the largest log-likelihood. The sum of the
 *     priors is taken in class order; when it overflows (priors near the largest double), every
 *     prior is first divided by the largest, so ln(prior / sum of priors) stays the log of the
 *     share;
 *   - ties go to the first class (or subclass) in array order.
 */
#ifndef GMMSIG_DECISION_DECISION_H
#define GMMSIG_DECISION_DECISION_H

#include <stddef.h> /* size_t */
#include <stdio.h>  /* FILE */

#include "application/decision/priors.h" /* the class,prior table */
#include "sigset/sigset.h"
#include "storage/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Checks a priors array of nclasses entries: GMMSIG_OK when every entry is finite and >= 0 and at
 * least one is above 0, else GMMSIG_REJECTED (also for a null array or nclasses < 1). */
int gmmsig_check_priors(const double *priors, int nclasses);

/* Posterior probability of every class given its log-likelihood:
 *   t_c = loglik[c] + ln(priors[c] / sum of priors)   (t_c = loglik[c] when priors is null)
 *   posterior[c] = exp(t_c - M) / sum_k exp(t_k - M),  M the largest t_c,
 * the sum taken over classes in array order. Classes that cannot take part are handled exactly:
 *   - loglik not a number (a class that cannot be scored) or prior 0: posterior 0;
 *   - loglik -infinity: posterior 0;
 *   - loglik +infinity (a degenerate lone subclass): the classes at +infinity share the whole
 *     probability in proportion to their priors, every other class gets 0.
 * When no class takes part (all not a number, -infinity or prior 0) every posterior is 0 and
 * *winner is -1; otherwise the posteriors of the classes sum to 1 (to rounding) and *winner is the
 * position of the largest t_c. posterior may be null (only the winner is wanted); winner may be
 * null. Returns GMMSIG_OK, or GMMSIG_REJECTED with nothing written for nclasses < 1, a null
 * loglik or priors that gmmsig_check_priors refuses. Allocates nothing. */
int gmmsig_posteriors(const double *loglik, int nclasses, const double *priors, double *posterior,
                      int *winner);

/* Squared Mahalanobis distance of x (nbands values) to subclass k of class c of a prepared set:
 *   D2 = sum over b of d_b * d_b * A[b][b]  +  sum over i < j of 2 * (d_i * d_j * A[i][j])
 * with d = x - means and A = covar_inv (its diagonal and upper triangle only, as the likelihood
 * reads it), each term added to the running value in that order, bands in order, rows outer.
 * This is the quadratic form d'Ad of the subclass's log density (log_const - 0.5 * d'Ad).
 * Returns it, or not a number for a bad class or subclass position or a null argument. */
double gmmsig_mahalanobis2(const SigSet *S, int class_index, int subclass_index, const double *x);

/* Log density of subclass k of class c at x, log_const - 0.5 d'Ad: gmmsig_subclass_log_density of
 * classify/scoring.h, the class likelihood's own step (so that a lone subclass's value equals its
 * class's, bit for bit).
 * Not a number for a bad position or a null argument. */
double gmmsig_subclass_loglik(const SigSet *S, int class_index, int subclass_index,
                              const double *x);

/* The most probable component of a set's mixture at x: the subclass (c, k) with the largest
 *   ln(prior_c / sum of priors) + ln(pi_k) + s_k     (s_k its log density at x)
 * where the prior term is left out when priors is null, and ln(pi_k) is left out for a class with
 * one subclass (as the class likelihood ignores a lone subclass's weight). A pi of 0 gives
 * -infinity and is never chosen; terms that are not numbers are skipped. For a set of one class
 * this is the mixture's most probable component with its weight included.
 * Returns the component's global position (subclasses counted through the classes in array order,
 * from 0), and stores the class and subclass positions when the pointers are not null; returns -1
 * (and stores -1) when no component has a term above -infinity, or for bad arguments. */
int gmmsig_most_probable_component(const SigSet *S, const double *x, const double *priors,
                                   int *class_index, int *subclass_index);

/* gmmsig_most_probable_component for nsamples samples at once (samples: one after another,
 * S->nbands doubles each): components[i] receives, bit for bit, what that entry returns for
 * sample i with these priors, and class_index[i] / subclass_index[i] (when those arrays are not
 * null) what it stores. The log densities of the components are scored by the batch scoring of
 * classify/scoring.h (each component as a lone subclass, whose value is its log density, bit for
 * bit that of gmmsig_subclass_loglik); the weighted terms and their comparison follow the
 * single-sample entry exactly.
 *
 * loglik, when not null, has room for nsamples * S->nclasses doubles and receives the class
 * log-likelihoods formed from those same densities, bit for bit the values ClassLogLikelihood
 * gives (so that a caller that needs both scores every sample once).
 *
 * S must be prepared for scoring. Serial; several threads may call it on one set at the same
 * time. Working storage is taken per call (a bounded run of samples at a time).
 * Returns GMMSIG_OK; GMMSIG_REJECTED with nothing written for a null S, a set without classes,
 * priors that gmmsig_check_priors refuses, or a null samples or components while nsamples > 0;
 * GMMSIG_OUT_OF_MEMORY (outputs then partly written). */
int gmmsig_most_probable_components(const SigSet *S, const double *samples, size_t nsamples,
                                    const double *priors, int *components, int *class_index,
                                    int *subclass_index, double *loglik);

/* The squared-distance threshold of the rejection test: the chi-square quantile at
 * 1 - reject_fraction with nbands degrees of freedom, computed on the library's exp and log (the
 * same bits on every processor; docs/decision.md gives the method and its accuracy).
 * reject_fraction 0 gives +infinity (nothing is rejected), 1 gives 0. Not a number for nbands < 1
 * or a fraction outside [0, 1]. */
double gmmsig_chi_square_threshold(int nbands, double reject_fraction);

/* Why a sample was rejected (bits of gmmsig_decision.rejected). */
#define GMMSIG_REJECT_DISTANCE 1  /* squared distance beyond the chi-square threshold */
#define GMMSIG_REJECT_POSTERIOR 2 /* winner's posterior below the minimum */

/* The rule that turns log-likelihoods into a decision. Created once per set; read-only after,
 * so any number of threads may call gmmsig_decide with one rule at the same time. */
typedef struct gmmsig_decision_rule gmmsig_decision_rule;

/* Creates a rule for the prepared set S (which must outlive the rule and not change while it is
 * used): priors as above (copied; null for equal), reject_fraction F in [0, 1) (0: no distance
 * test) and min_posterior P in [0, 1] (0: no posterior test). *rule receives the new rule or null.
 * Returns GMMSIG_OK; GMMSIG_REJECTED for a null S or rule, a set without classes or bands, priors
 * that gmmsig_check_priors refuses, or F or P out of range (not a number included), with a text
 * to fn that names the argument; GMMSIG_OUT_OF_MEMORY. */
int gmmsig_decision_rule_new(const SigSet *S, const double *priors, double reject_fraction,
                             double min_posterior, gmmsig_decision_rule **rule,
                             gmmsig_message_fn fn, void *user);

/* Releases a rule; null does nothing. */
void gmmsig_decision_rule_free(gmmsig_decision_rule *rule);

/* The threshold of the distance test (+infinity without one). */
double gmmsig_decision_rule_threshold(const gmmsig_decision_rule *rule);

/* The decision for one sample. */
typedef struct gmmsig_decision {
  int class_index;    /* winning class position, -1 when no class takes part (unclassified) */
  int subclass_index; /* the winner's most likely subclass, weight included (see
                         gmmsig_most_probable_component restricted to the winner), -1 if none */
  double posterior;   /* the winner's posterior, 0 when unclassified */
  double distance2;   /* squared Mahalanobis distance to that subclass; not a number if none */
  int rejected;       /* 0, or GMMSIG_REJECT_DISTANCE and/or GMMSIG_REJECT_POSTERIOR */
} gmmsig_decision;

/* Decides for sample x (nbands values) whose class log-likelihoods are loglik (nclasses values):
 * the winner and posteriors of gmmsig_posteriors with the rule's priors, the winner's most likely
 * subclass and its distance, and the rejection tests: distance2 > threshold (a distance that is
 * not a number is rejected too), posterior < min_posterior. An unclassified sample is never marked
 * rejected. posterior (nclasses values) may be null. Returns GMMSIG_OK, or GMMSIG_REJECTED for a
 * null rule, x, loglik or out. Allocates nothing up to 512 bands. */
int gmmsig_decide(const gmmsig_decision_rule *rule, const double *x, const double *loglik,
                  double *posterior, gmmsig_decision *out);

/* Parts of a decision that gmmsig_decide_parts computes (bits of its parts argument). */
#define GMMSIG_DECIDE_POSTERIOR 1 /* the normaliser: the winner's posterior (and posterior[]) */
#define GMMSIG_DECIDE_DISTANCE 2  /* the winner's most likely subclass and its distance */

/* gmmsig_decide computing only the parts asked for, so that a caller that needs the winner alone
 * pays for no normaliser and no distance. The winner is always found, as gmmsig_decide finds it
 * (the largest term of gmmsig_posteriors: the same position, bit for bit). The parts the rule's
 * own tests read are always computed (the distance when it has a threshold, the posterior when
 * it has a minimum), as is the posterior when posterior is not null, so a rejection is never
 * missed. Fields of out whose part was not computed hold -1 (subclass_index) or not a number
 * (posterior, distance2). x may be null when the distance is not computed. Returns GMMSIG_OK, or
 * GMMSIG_REJECTED for a null rule, loglik or out, or a null x when the distance is needed.
 * Allocates nothing up to 512 bands. */
int gmmsig_decide_parts(const gmmsig_decision_rule *rule, const double *x, const double *loglik,
                        unsigned parts, double *posterior, gmmsig_decision *out);

/* The terms whose largest wins, one per class: loglik[c] + ln(prior_c / sum of priors) with the
 * rule's priors (loglik[c] itself for equal priors; -infinity for a prior of 0), the log
 * posterior up to a constant. Returns GMMSIG_OK, or GMMSIG_REJECTED for a null argument. */
int gmmsig_decision_scores(const gmmsig_decision_rule *rule, const double *loglik, double *scores);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_DECISION_DECISION_H */
