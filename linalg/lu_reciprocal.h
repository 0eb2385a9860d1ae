/* In-place inversion of a square double matrix by Crout LU decomposition with implicit (row-scaled)
 * partial pivoting, returning the determinant in scaled form: det = det_mantissa x 10^det_exponent.
 * The module keeps no state between calls; the caller owns every argument.
 */
#ifndef GMMSIG_LINALG_LU_RECIPROCAL_H
#define GMMSIG_LINALG_LU_RECIPROCAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Inverts the n x n matrix (layout of storage/alloc_util.h, addressed matrix[row][column]) in
 * place.
 *
 * Workspaces, owned by the caller so that many inversions of one order allocate nothing for them;
 * their contents on entry are never read and only their first n entries (n x n for y) are used:
 *   indx  at least n ints: entry j is the row exchanged with row j at elimination step j;
 *   y     at least n x n doubles: receives a copy of the inverse;
 *   col   at least n doubles: receives the last column of the inverse.
 * A pivot of magnitude below 1e-20 is clamped to +-1e-20 (an exactly zero pivot becomes +1e-20), so
 * a singular matrix without a zero row is inverted to very large entries with a tiny determinant.
 *
 * Result 1 (success): the matrix holds its inverse; 0.1 <= |det_mantissa| <= 10 with both bounds
 * inclusive (100 gives 10.0 and 1); n == 0 gives 1.0 and 0 and touches nothing. A factor that is
 * not a number leaves the mantissa not a number and the exponent as it stood; the result is
 * still 1.
 *
 * Result 0 (failure), one of:
 *   - a row of the matrix is all zero: det_mantissa 0.0, det_exponent 0, and the matrix, indx, y
 *     and col are left exactly as they were;
 *   - the scaled determinant overflows (an infinite pivot, or a finite one beyond the double range
 *     once multiplied into the mantissa): the scaling stops at the first infinite mantissa instead
 *     of dividing it by ten forever; det_mantissa is that signed infinity, det_exponent the
 * exponent reached so far, and the matrix still receives the inverse as the substitution computes
 * it. Exhaustion while obtaining the private row-scale vector ends the process ("Out Of Memory").
 */
int lu_reciprocal(double **matrix, int n, double *det_mantissa, int *det_exponent, int *indx,
                  double **y, double *col);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_LINALG_LU_RECIPROCAL_H */
