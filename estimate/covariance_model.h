/* Covariance models of the mixture estimation: the form every subclass covariance is given.
 * The values are those of the earlier full_covariance flag (0 diagonal, 1 full), so a caller that
 * passes that flag passes a model. */
#ifndef GMMSIG_ESTIMATE_COVARIANCE_MODEL_H
#define GMMSIG_ESTIMATE_COVARIANCE_MODEL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum gmmsig_covariance_model {
  /* Variances only: every entry off the diagonal is 0.0 (2 * nbands + 1 parameters a subclass). */
  GMMSIG_COVARIANCE_DIAGONAL = 0,
  /* Full symmetric matrices ((nbands + 1) * (nbands + 2) / 2 parameters a subclass). */
  GMMSIG_COVARIANCE_FULL = 1
} gmmsig_covariance_model;

/* Free parameters of one subclass of nbands >= 0 bands under the model (mean, weight and the
 * covariance's free entries), which the estimation's stopping threshold, Rissanen value and data
 * bound take; -1 for an unknown model or a negative band count. */
long long gmmsig_covariance_model_parameters(int nbands, int covariance_model);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ESTIMATE_COVARIANCE_MODEL_H */
