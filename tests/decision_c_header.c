/* Compiled as C: the public header of the decision module must be valid C and its functions
 * callable. */
#include "application/decision/decision.h"

int decision_c_header_check(void) {
  const double loglik[2] = {0.0, -1.0}, priors[2] = {1.0, 3.0};
  double posterior[2];
  int winner = -1;
  return gmmsig_posteriors(loglik, 2, priors, posterior, &winner) == GMMSIG_OK && winner == 1 &&
         gmmsig_chi_square_threshold(2, 1.0) == 0.0;
}
