/* eigen and invert over Eigen's Cholesky, Jacobi SVD, symmetric eigensolver and full-pivoting LU.
 * The row-pointer matrix is mapped, never copied for reading; the solvers keep their own working
 * copies.
 */
#include "numerics/eigen_invert/eigen_invert.h"

#include "storage/alloc_util.h"  // the exhaustion rule

#include <Eigen/Dense>

#include <algorithm>  // std::sort, std::max, std::swap
#include <cmath>      // std::isfinite, std::frexp, std::ldexp, std::sqrt
#include <cstdint>    // PTRDIFF_MAX
#include <cstdlib>    // std::abort
#include <limits>     // quiet_NaN
#include <vector>

namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMajorMatrix>;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Band count from which positive-definite matrices take the row-rotation method below instead of
// the two-sided Jacobi SVD, whose cost grows far faster. Below it, results stay those of the
// two-sided method to the bit.
constexpr int kRowJacobiFrom = 64;

// The data block may only be mapped when every row sits where the storage helpers put it;
// anything else would read past row 0's block.
bool is_contiguous_square(double **matrix, int n) {
  if (matrix == nullptr || matrix[0] == nullptr) return false;
  for (int i = 1; i < n; i++)
    if (matrix[i] != matrix[0] + static_cast<long>(i) * n) return false;
  return true;
}

bool all_finite(const MatrixMap &a) {
  for (Eigen::Index i = 0; i < a.rows(); i++)
    for (Eigen::Index j = 0; j < a.cols(); j++)
      if (!std::isfinite(a(i, j))) return false;
  return true;
}

bool is_symmetric(const MatrixMap &a) {
  for (Eigen::Index i = 0; i < a.rows(); i++)
    for (Eigen::Index j = i + 1; j < a.cols(); j++)
      if (a(i, j) != a(j, i)) return false;
  return true;
}

bool is_diagonal(const MatrixMap &a) {
  for (Eigen::Index i = 0; i < a.rows(); i++)
    for (Eigen::Index j = 0; j < a.cols(); j++)
      if (i != j && a(i, j) != 0.0) return false;
  return true;
}

// Binary exponent e with max |x| = m * 2^e, m in [0.5, 1); false when every x is 0.
template <typename Vector>
bool max_exponent(const Vector &x, int *e) {
  double largest = 0.0;
  for (Eigen::Index k = 0; k < x.size(); k++)
    if (std::fabs(x(k)) > largest) largest = std::fabs(x(k));
  if (largest == 0.0) return false;
  std::frexp(largest, e);
  return true;
}

// ---- Eigenvalues of a positive-definite matrix for many bands ----------------------------------
//
// A = P R'R P' by Cholesky factorisation with diagonal pivoting (R upper triangular, the largest
// remaining diagonal first), then one-sided Jacobi rotations of the rows of R until every pair is
// orthogonal to working precision: the squared row norms are then the squared singular values of
// R, the eigenvalues of A. The rotations keep every eigenvalue accurate relative to itself, as
// Jacobi's method on the Cholesky factor does; the pivoting makes R's rows nearly orthogonal from
// the start (their Gram matrix R R' is more diagonal than A), and each rotation touches two rows
// of contiguous storage, where the two-sided method works on rows and columns alike.

// x.y of two rows, in four interleaved partial sums: a fixed grouping (the result does not depend
// on where the rows lie in memory) that the compiler can keep in vector registers.
double dot(const double *x, const double *y, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += x[k] * y[k];
    s1 += x[k + 1] * y[k + 1];
    s2 += x[k + 2] * y[k + 2];
    s3 += x[k + 3] * y[k + 3];
  }
  for (; k < n; k++) s0 += x[k] * y[k];
  return (s0 + s1) + (s2 + s3);
}

double row_norm2(const std::vector<double> &r, int i, int n) {
  const double *x = &r[static_cast<size_t>(i) * n];
  return dot(x, x, n);
}

// The upper Cholesky factor of the symmetric n x n row-major w (overwritten: w becomes R, rows and
// columns in pivot order); false when a pivot is not positive, so A is not positive definite.
bool pivoted_cholesky(std::vector<double> &w, int n) {
  for (int k = 0; k < n; k++) {
    int p = k;
    for (int i = k + 1; i < n; i++)
      if (w[i * n + i] > w[p * n + p]) p = i;
    if (!(w[p * n + p] > 0.0)) return false;
    if (p != k) {
      for (int j = 0; j < n; j++) std::swap(w[k * n + j], w[p * n + j]);
      for (int i = 0; i < n; i++) std::swap(w[i * n + k], w[i * n + p]);
    }
    const double pivot = std::sqrt(w[k * n + k]);
    double *row = &w[static_cast<size_t>(k) * n];
    for (int j = 0; j < k; j++) row[j] = 0.0;
    row[k] = pivot;
    for (int j = k + 1; j < n; j++) row[j] /= pivot;
    // Trailing part, both triangles, so that rows stay contiguous for the next pivot's swap.
    for (int i = k + 1; i < n; i++) {
      double *target = &w[static_cast<size_t>(i) * n];
      const double ri = row[i];
      for (int j = k + 1; j < n; j++) target[j] -= ri * row[j];
    }
  }
  return true;
}

// Rotates pairs of rows of the n x n row-major r until every pair is orthogonal to within
// n x 2^-52 of the product of their norms, then writes the squared row norms to lambda in
// ascending order. false when that has not happened after kMaxSweeps sweeps.
bool row_jacobi(std::vector<double> &r, int n, double *lambda) {
  constexpr int kMaxSweeps = 40;
  const double tolerance = n * std::numeric_limits<double>::epsilon();
  std::vector<double> norm2(n);
  bool converged = false;
  for (int sweep = 0; sweep < kMaxSweeps && !converged; sweep++) {
    converged = true;
    // Exact norms at the start of every sweep; within it they are updated (see below).
    for (int i = 0; i < n; i++) norm2[i] = row_norm2(r, i, n);
    for (int i = 0; i + 1 < n; i++) {
      double *x = &r[static_cast<size_t>(i) * n];
      for (int j = i + 1; j < n; j++) {
        double *y = &r[static_cast<size_t>(j) * n];
        const double g = dot(x, y, n);
        if (!(std::fabs(g) > tolerance * std::sqrt(norm2[i]) * std::sqrt(norm2[j]))) continue;
        converged = false;
        // The rotation [c -s; s c] of rows x, y with t = s / c the smaller root of
        // t^2 + 2 zeta t - 1 = 0 makes them orthogonal.
        const double zeta = (norm2[j] - norm2[i]) / (2.0 * g);
        const double t =
            (zeta >= 0.0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = c * t;
        for (int k = 0; k < n; k++) {
          const double xk = x[k], yk = y[k];
          x[k] = c * xk - s * yk;
          y[k] = s * xk + c * yk;
        }
        // The rotation moves t g from one squared norm to the other. Where that takes away more
        // than half of a norm the update has cancelled, and the norm is computed afresh. The
        // norms only steer the rotations: the eigenvalues are computed from the rows at the end.
        const double ni = norm2[i] - t * g, nj = norm2[j] + t * g;
        norm2[i] = ni < 0.5 * norm2[i] ? dot(x, x, n) : ni;
        norm2[j] = nj < 0.5 * norm2[j] ? dot(y, y, n) : nj;
      }
    }
  }
  if (!converged) return false;
  for (int k = 0; k < n; k++) lambda[k] = row_norm2(r, k, n);
  std::sort(lambda, lambda + n);
  return true;
}

// Eigenvalues of a by the two steps above, after scaling a by a power of two (exact) to a largest
// magnitude in [0.5, 1), so that no square formed on the way overflows. false when a is not
// positive definite or the rotations did not converge; lambda is then not written.
bool positive_definite_eigenvalues(const MatrixMap &a, double *lambda, int n) {
  int e = 0;
  double largest = 0.0;
  for (Eigen::Index i = 0; i < a.size(); i++) largest = std::max(largest, std::fabs(a.data()[i]));
  std::frexp(largest, &e);
  std::vector<double> w(static_cast<size_t>(n) * n);
  for (size_t i = 0; i < w.size(); i++) w[i] = std::ldexp(a.data()[i], -e);
  std::vector<double> values(n);
  if (!pivoted_cholesky(w, n) || !row_jacobi(w, n, values.data())) return false;
  for (int k = 0; k < n; k++) lambda[k] = std::ldexp(values[k], e);
  return true;
}

int eigen_of_map(const MatrixMap &a, double *lambda, int n) {
  int status = EIGEN_INVERT_OK;
  if (!all_finite(a)) {
    status = EIGEN_INVERT_NOT_FINITE;
  } else if (!is_symmetric(a)) {
    status = EIGEN_INVERT_NONSYMMETRIC;
  } else if (is_diagonal(a)) {
    // Exact, and common: the estimation can keep diagonal covariances only.
    for (int k = 0; k < n; k++) lambda[k] = a(k, k);
    std::sort(lambda, lambda + n);
    return EIGEN_INVERT_OK;
  } else {
    if (n >= kRowJacobiFrom && positive_definite_eigenvalues(a, lambda, n)) return EIGEN_INVERT_OK;
    // A positive-definite matrix (the usual covariance) is A = L L', and its eigenvalues are the
    // squared singular values of L. Jacobi's method finds those to high relative accuracy even when
    // the bands' scales differ by orders of magnitude; the tridiagonal QR solver below is accurate
    // only relative to the largest eigenvalue, which can leave the smallest with no correct digit.
    const Eigen::LLT<RowMajorMatrix> cholesky(a);
    if (cholesky.info() == Eigen::Success) {
      const Eigen::JacobiSVD<Eigen::MatrixXd> svd(cholesky.matrixL().toDenseMatrix());
      if (svd.info() == Eigen::Success) {
        // Singular values come largest first.
        for (int k = 0; k < n; k++) {
          const double sigma = svd.singularValues()(n - 1 - k);
          lambda[k] = sigma * sigma;
        }
        return EIGEN_INVERT_OK;
      }
    } else {
      // Indefinite or singular: the signs matter more than the last digits of tiny eigenvalues.
      const Eigen::SelfAdjointEigenSolver<RowMajorMatrix> solver(a, Eigen::EigenvaluesOnly);
      if (solver.info() == Eigen::Success) {
        for (int k = 0; k < n; k++) lambda[k] = solver.eigenvalues()(k);
        return EIGEN_INVERT_OK;
      }
    }
    status = EIGEN_INVERT_NO_CONVERGENCE;
  }
  for (int k = 0; k < n; k++) lambda[k] = not_a_number;
  return status;
}

int invert_map(MatrixMap a, int n) {
  if (!all_finite(a)) {
    a.setConstant(not_a_number);
    return EIGEN_INVERT_NOT_FINITE;
  }
  // Powers of two scale exactly, so the scaled matrix is the original up to its units and the
  // pivot test below sees only how close to singular it is.
  std::vector<int> row_exponent(n), column_exponent(n);
  for (int i = 0; i < n; i++)
    if (!max_exponent(a.row(i), &row_exponent[i])) {
      a.setConstant(not_a_number);
      return EIGEN_INVERT_SINGULAR;
    }
  RowMajorMatrix scaled(n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) scaled(i, j) = std::ldexp(a(i, j), -row_exponent[i]);
  for (int j = 0; j < n; j++) {
    if (!max_exponent(scaled.col(j), &column_exponent[j])) {
      a.setConstant(not_a_number);
      return EIGEN_INVERT_SINGULAR;
    }
    for (int i = 0; i < n; i++) scaled(i, j) = std::ldexp(scaled(i, j), -column_exponent[j]);
  }

  Eigen::FullPivLU<RowMajorMatrix> lu(scaled);
  if (!lu.isInvertible()) {
    a.setConstant(not_a_number);
    return EIGEN_INVERT_SINGULAR;
  }
  // scaled = R a C with R, C diagonal powers of two, hence a^-1 = C scaled^-1 R.
  const RowMajorMatrix scaled_inverse = lu.inverse();
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      a(i, j) = std::ldexp(scaled_inverse(i, j), -column_exponent[i] - row_exponent[j]);
  if (!all_finite(a)) {
    a.setConstant(not_a_number);
    return EIGEN_INVERT_OVERFLOW;
  }
  return EIGEN_INVERT_OK;
}

// The only exception that Eigen and std::vector throw is std::bad_alloc. Exhaustion follows the
// storage helpers' rule: a request that no platform can meet takes their exhaustion path, which
// ends the process with "Out Of Memory\n" and status 1, or throws gmmsig::OutOfMemory inside a
// RecoverableExhaustion scope (where the caller turns it into a status at its C boundary).
[[noreturn]] void out_of_memory() {
  G_malloc(static_cast<size_t>(PTRDIFF_MAX) + 1);
  std::abort();  // not reached: that request never returns
}

}  // namespace

extern "C" int eigen(double **matrix, double *lambda, int n) {
  if (n < 0) return EIGEN_INVERT_BAD_ARGUMENT;
  if (n == 0) return EIGEN_INVERT_OK;
  if (lambda == nullptr || !is_contiguous_square(matrix, n)) return EIGEN_INVERT_BAD_ARGUMENT;
  try {
    return eigen_of_map(MatrixMap(matrix[0], n, n), lambda, n);
  } catch (...) {
    out_of_memory();
  }
}

extern "C" int invert(double **matrix, int n) {
  if (n < 0) return EIGEN_INVERT_BAD_ARGUMENT;
  if (n == 0) return EIGEN_INVERT_OK;
  if (!is_contiguous_square(matrix, n)) return EIGEN_INVERT_BAD_ARGUMENT;
  try {
    return invert_map(MatrixMap(matrix[0], n, n), n);
  } catch (...) {
    out_of_memory();
  }
}
