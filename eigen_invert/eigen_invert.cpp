/* eigen and invert over Eigen's Cholesky, Jacobi SVD, symmetric eigensolver and full-pivoting LU.
 * The row-pointer matrix is mapped, never copied for reading; the solvers keep their own working
 * copies.
 */
#include "eigen_invert/eigen_invert.h"

#include <Eigen/Dense>

#include <algorithm>  // std::sort
#include <cmath>      // std::isfinite, std::frexp, std::ldexp
#include <cstdio>     // std::fputs
#include <cstdlib>    // std::exit
#include <limits>     // quiet_NaN
#include <vector>

namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMajorMatrix>;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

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

// No exception may leave through the C interface. The only one that Eigen and std::vector throw is
// std::bad_alloc, and exhaustion ends the process as everywhere else in gmmsig.
[[noreturn]] void out_of_memory() {
  std::fputs("Out Of Memory\n", stderr);
  std::exit(1);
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
