/* Compiled as C: the public header of scoring must be valid C and its functions callable. */
#include "classify/scoring.h"

int scoring_c_header_check(void) {
  SigSet S;
  SubSig *K;
  double x = 3.0, result = 0.0;
  int ok;
  I_InitSigSet(&S);
  I_SigSetNBands(&S, 1);
  K = I_NewSubSig(&S, I_NewClassSig(&S));
  K->pi = 1.0;
  K->means[0] = 3.0;
  K->covar[0][0] = 1.0;
  ClassLogLikelihood_init(&S);
  ClassLogLikelihood(&x, &result, &S);
  ok = result == K->log_const && K->covar_inv[0][0] == 1.0;
  I_DeallocSigSet(&S);
  return ok;
}
