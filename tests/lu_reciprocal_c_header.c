/* Compiled as C: the public header of the inversion must be valid C and its function callable. */
#include "linalg/lu_reciprocal.h"
#include "storage/alloc_util.h"

int lu_reciprocal_c_header_check(void) {
  double **a = G_alloc_matrix(1, 1), **y = G_alloc_matrix(1, 1), *col = G_alloc_vector(1);
  int *indx = G_alloc_ivector(1);
  double mantissa = 0.0;
  int exponent = 1, ok;
  a[0][0] = 4.0;
  ok = lu_reciprocal(a, 1, &mantissa, &exponent, indx, y, col) == 1 && a[0][0] == 0.25 &&
       mantissa == 4.0 && exponent == 0;
  G_free_matrix(a);
  G_free_matrix(y);
  G_free_vector(col);
  G_free_ivector(indx);
  return ok;
}
