/* In-place matrix inversion by Crout LU decomposition with a scaled determinant.
 * (Contract comments are completed by the module's implementation.) */
#ifndef GMMSIG_LINALG_LU_RECIPROCAL_H
#define GMMSIG_LINALG_LU_RECIPROCAL_H

#ifdef __cplusplus
extern "C" {
#endif

int lu_reciprocal(double **matrix, int n, double *det_mantissa, int *det_exponent, int *indx,
                  double **y, double *col);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_LINALG_LU_RECIPROCAL_H */
