/* Compiled as C: the public header of eigen_invert must be valid C and its functions callable. */
#include "numerics/eigen_invert/eigen_invert.h"
#include "storage/alloc_util.h"

int eigen_invert_c_header_check(void) {
  double **m = G_alloc_matrix(1, 1);
  double lambda = 0.0;
  int ok;
  m[0][0] = 2.0;
  ok = eigen(m, &lambda, 1) == EIGEN_INVERT_OK && lambda == 2.0 &&
       invert(m, 1) == EIGEN_INVERT_OK && m[0][0] == 0.5;
  G_free_matrix(m);
  return ok;
}
