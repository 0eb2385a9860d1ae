/* Eigenvalues and in-place inverse of a square double matrix in the row-pointer layout of
 * storage/alloc_util.h, for the preparation of a signature set for classification. Both work on
 * the matrix's contiguous data block directly and keep no state between calls (safe to call from
 * several threads on different matrices). Exhaustion of memory inside the solvers follows the
 * storage helpers' rule (storage/alloc_util.h): it ends the process with "Out Of Memory\n" and
 * status 1, or, while the calling thread has a gmmsig::RecoverableExhaustion scope open, throws
 * gmmsig::OutOfMemory to the C++ caller that opened it. No other exception leaves either function.
 */
#ifndef GMMSIG_EIGEN_INVERT_EIGEN_INVERT_H
#define GMMSIG_EIGEN_INVERT_EIGEN_INVERT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of eigen and invert. A caller that ignores them is still safe: on every failure that
 * has an output (all but EIGEN_INVERT_BAD_ARGUMENT) that output is filled with not-a-number, so
 * nothing computed from it can pass for a valid value. */
enum eigen_invert_status {
  EIGEN_INVERT_OK = 0,
  /* n < 0, a null pointer while n > 0, or rows that are not the contiguous n x n layout
   * (row i starting at matrix[0] + i * n). Nothing is read or written. */
  EIGEN_INVERT_BAD_ARGUMENT = 1,
  /* An entry of the matrix is infinite or not a number. */
  EIGEN_INVERT_NOT_FINITE = 2,
  /* eigen only: an entry differs from its mirror entry, matrix[i][j] != matrix[j][i]. */
  EIGEN_INVERT_NONSYMMETRIC = 3,
  /* eigen only: the iteration did not converge (not seen in practice for finite input). */
  EIGEN_INVERT_NO_CONVERGENCE = 4,
  /* invert only: the matrix is singular to working precision, see invert. */
  EIGEN_INVERT_SINGULAR = 5,
  /* invert only: an entry of the inverse lies beyond the double range. */
  EIGEN_INVERT_OVERFLOW = 6
};

/* Eigenvalues of the symmetric n x n matrix, written to lambda[0..n-1] in ascending order. The
 * matrix is only read: it is left exactly as it was, whatever the result.
 *
 * How they are found:
 *   - a diagonal matrix (n == 1 included): its diagonal, exactly;
 *   - a positive-definite one (its Cholesky factorisation succeeds): the squared singular
 *     values of the Cholesky factor by Jacobi's method, which keeps every eigenvalue accurate
 *     relative to itself even when the bands' scales differ by orders of magnitude (so the sum of
 *     their logarithms, the log determinant, is accurate too). Below 64 bands: A = L L' and the
 *     two-sided Jacobi SVD of L. From 64 bands on: A = P R'R P' with diagonal pivoting and
 *     one-sided Jacobi rotations of the rows of R until every pair is orthogonal to within
 *     n x 2^-52 of the product of their norms (about a twentieth of the time at 512 bands, and
 *     at least as accurate); should the rotations not settle within 40 sweeps, the two-sided method
 *     is used instead. Either costs O(n^3) per sweep, several times a tridiagonal solver for large
 *     n: a set is prepared once, and its log densities depend on these digits;
 *   - any other symmetric matrix (indefinite or singular): the tridiagonal QR solver, accurate
 *     relative to the largest eigenvalue. Zero or negative eigenvalues are no failure and are
 *     returned as computed (a zero eigenvalue may come out as a tiny number of either sign).
 * Symmetry is exact: any pair of mirror entries that differ (by a single bit) gives
 * EIGEN_INVERT_NONSYMMETRIC. A non-symmetric matrix may have complex eigenvalues, which a vector
 * of doubles cannot hold, so none is guessed.
 *
 * Returns EIGEN_INVERT_OK; or EIGEN_INVERT_NOT_FINITE, EIGEN_INVERT_NONSYMMETRIC or
 * EIGEN_INVERT_NO_CONVERGENCE with every lambda entry not a number; or EIGEN_INVERT_BAD_ARGUMENT
 * with lambda untouched. n == 0 is an empty matrix: EIGEN_INVERT_OK, nothing read or written. */
int eigen(double **matrix, double *lambda, int n);

/* Replaces the n x n matrix, in place, by its inverse. Any square matrix may be given; symmetry is
 * not assumed.
 *
 * The inverse comes from an LU decomposition with full pivoting of the matrix after its rows and
 * then its columns have been scaled by powers of two (exact), each to a largest magnitude in
 * [0.5, 1). The matrix is singular when a row or a column is all zero, or when a pivot of the
 * scaled matrix is at most n x 2^-52 times the largest pivot: such a matrix has no inverse worth
 * the name in double precision. The scaling makes the verdict independent of the units of each row
 * and column, so diag(1e-12, 1e12) is inverted exactly while [[0.1, 0.3], [0.3, 0.9]] (singular but
 * for rounding) is refused.
 *
 * Returns EIGEN_INVERT_OK with the inverse in the matrix; or EIGEN_INVERT_NOT_FINITE,
 * EIGEN_INVERT_SINGULAR or EIGEN_INVERT_OVERFLOW with every entry of the matrix set to not a
 * number (the original is lost: keep a copy if it is needed); or EIGEN_INVERT_BAD_ARGUMENT with the
 * matrix untouched. n == 0 is an empty matrix: EIGEN_INVERT_OK, nothing read or written. */
int invert(double **matrix, int n);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_EIGEN_INVERT_EIGEN_INVERT_H */
