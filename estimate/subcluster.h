/* Gaussian-mixture estimation of one class from weighted samples.
 * (Contract comments are completed by the module's implementation.) */
#ifndef GMMSIG_ESTIMATE_SUBCLUSTER_H
#define GMMSIG_ESTIMATE_SUBCLUSTER_H

#include "sigset/sigset.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int clusterMessageVerboseLevel;

int subcluster(SigSet *S, int class_index, int desired_nsubclasses, int full_covariance,
               double cov_floor, int *max_nsubclasses);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ESTIMATE_SUBCLUSTER_H */
