// The preparation of one subclass, shared by ClassLogLikelihood_init and gmmsig_prepare_sigset so
// that both give the same bits. Not installed.
#ifndef GMMSIG_CLASSIFY_PREPARE_DETAIL_H
#define GMMSIG_CLASSIFY_PREPARE_DETAIL_H

#include "sigset/sigset.h"

namespace gmmsig {
namespace prepare_detail {

// How many of each warning one subclass gives.
struct SubclassWarnings {
  long nonsymmetric = 0;  // elements that differ from their mirror (each unequal pair twice)
  int nonpositive = 0;    // eigenvalues <= 0
};

// Copies K's covariance into covar_inv, finds its eigenvalues (into lambda, n entries), sets
// log_const from them and inverts covar_inv in place, in the order of the preparation's contract
// (classify/scoring.h). Exhaustion inside follows the storage helpers' rule.
SubclassWarnings prepare_subclass(SubSig *K, int n, double *lambda);

}  // namespace prepare_detail
}  // namespace gmmsig

#endif  // GMMSIG_CLASSIFY_PREPARE_DETAIL_H
