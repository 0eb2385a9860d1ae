/* Class log-likelihood of a sample under every class of a signature set.
 * (Contract comments are completed by the module's implementation.) */
#ifndef GMMSIG_CLASSIFY_SCORING_H
#define GMMSIG_CLASSIFY_SCORING_H

#include "sigset/sigset.h"

#ifdef __cplusplus
extern "C" {
#endif

void ClassLogLikelihood_init(SigSet *S);
void ClassLogLikelihood(const double *vector, double *result, const SigSet *S);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_CLASSIFY_SCORING_H */
